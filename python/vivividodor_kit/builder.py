"""Builds the five resource files of `vivividodor.Jieba` from data.

Two kinds of source:

- a segmented corpus (one sentence a line, words separated by white space, or
  CoNLL-U): word counts give the dictionary, the B/E/M/S position of every
  character gives the HMM, and the sentences or documents give the IDF table;
- a word-frequency list ("word frequency [tag]" a line): the dictionary
  directly, an HMM estimated from the frequency-weighted words themselves, and
  IDF values from the words' shares of the total frequency.

Stop words come from a file or from the built-in list. All five files are
written to a scratch directory, read back with the loaders' rules, loaded into
`vivividodor.Jieba`, and only then moved into the output directory together
with their checksum list, as one unit (see resource_dir): a failed or
interrupted build leaves the output directory as it was.
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
import os
import re
import sys
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Set, Tuple, Union
from typing import Counter as CounterOf

from . import formats, pruning, resource_dir
from ._native import open_jieba
from ._progress import progress_bar
from ._types import PathLike
from .errors import BuildError, InputError, ResourceCheckError
from .formats import B, E, HmmParameters, M, S
from .paths import RESOURCE_FILE_NAMES, ResourcePaths, resource_paths
from .stopwords import builtin_stop_words

Sources = Union[PathLike, Sequence[PathLike]]
Reporter = Callable[[str], None]

# Inputs at least this large get a progress bar (when stderr is a terminal).
PROGRESS_THRESHOLD_BYTES = 1 << 20

# Word shapes allow only these moves: a word starts in B or S, B is followed
# by M or E, M by M or E, and a word end (E or S) by the start of the next.
ALLOWED_START = (B, S)
ALLOWED_NEXT = {B: (E, M), E: (B, S), M: (E, M), S: (B, S)}

# Sentences the load check cuts; every cut must give the sentence back.
CHECK_SENTENCES = (
    "今天天气很好，我们去公园散步。",
    "Python 3.11 和 C++17 都能调用这个模块。",
    "",
)


@dataclass(frozen=True)
class LineProblem:
    path: str
    line: int
    message: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.message}"


@dataclass
class BuildReport:
    """What a build wrote. `paths` can be passed to ``Jieba(*paths)``."""

    paths: ResourcePaths
    words: int
    left_out_words: int
    min_frequency: float
    characters: int
    idf_units: int
    idf_unit: str
    stop_words: int
    user_words: int
    skipped: List[LineProblem] = field(default_factory=list)
    checked: bool = False
    pruned: Optional[pruning.PruningReport] = None

    def summary(self) -> str:
        parts = [f"{self.words} words"]
        if self.left_out_words:
            rule = (
                f"below frequency {formats.format_frequency(self.min_frequency)}"
                if self.min_frequency > 0
                else "with frequency 0"
            )
            parts[0] += f" ({self.left_out_words} {rule} left out)"
        parts.append(f"{self.characters} characters in the HMM")
        parts.append(f"IDF from {self.idf_units} {self.idf_unit}{'' if self.idf_units == 1 else 's'}")
        parts.append(f"{self.stop_words} stop words")
        if self.user_words:
            parts.append(f"{self.user_words} user words")
        if self.pruned is not None:
            parts.append(self.pruned.summary())
        if self.skipped:
            parts.append(f"{len(self.skipped)} bad lines left out")
        checked = "loaded into vivividodor.Jieba" if self.checked else "NOT checked with vivividodor.Jieba"
        directory = os.path.dirname(self.paths.dict_path)
        return f"wrote {directory}: " + ", ".join(parts) + f"; {checked}"


# --------------------------------------------------------------------------
# Reading input lines


class Problems:
    """Collects bad input lines; in skipping mode reports each one as it goes.
    The readers below (`read_frequency_list` and the others) take one."""

    def __init__(self, skip: bool, report: Reporter):
        self.skip = skip
        self.report = report
        self.items: List[LineProblem] = []

    def add(self, path: PathLike, line: int, message: str, what: str = "line") -> None:
        problem = LineProblem(str(path), line, message)
        self.items.append(problem)
        if self.skip:
            self.report(f"warning: {problem}; {what} left out")

    def raise_if_fatal(self) -> None:
        if self.items and not self.skip:
            raise InputError(self.items)


def _stderr_report(message: str) -> None:
    print(message, file=sys.stderr)


def _as_list(sources: Sources) -> List[str]:
    if isinstance(sources, (str, os.PathLike)):
        return [os.fspath(sources)]
    result = [os.fspath(s) for s in sources]
    if not result:
        raise BuildError("no input file given")
    return result


def numbered_lines(
    path: PathLike, progress: Optional[bool] = None
) -> Iterator[Tuple[int, Optional[str], Optional[str]]]:
    """(line number, text, problem) for every line of a UTF-8 file. The text
    has its line end (LF or CRLF) and a leading byte-order mark removed; a
    line that is not UTF-8 comes with text None and the problem."""
    try:
        size = os.path.getsize(path)
    except OSError as exc:
        raise BuildError(f"cannot read {path}: {exc.strerror or exc}") from None
    if progress is None and size < PROGRESS_THRESHOLD_BYTES:
        progress = False
    bar = progress_bar(size, os.path.basename(os.fspath(path)), "B", progress, unit_scale=True, leave=False)
    try:
        yield from formats.text_lines(path, max_line_bytes=None, on_bytes=bar.update)
    except formats.ResourceFormatError as exc:
        raise BuildError(str(exc)) from None
    finally:
        bar.close()


# A sentence: its words with their tags (None when the source gives none),
# and whether it starts a new document.
Sentence = Tuple[List[Tuple[str, Optional[str]]], bool]


def read_text_corpus(path: PathLike, problems: Problems, progress: Optional[bool]) -> Iterator[Sentence]:
    """One sentence a line, words separated by white space; an empty line
    separates documents."""
    new_document = True
    for number, text, problem in numbered_lines(path, progress):
        if problem is None and text is not None and not text.strip():
            new_document = True
            continue
        words = [] if text is None else text.split()
        if problem is None:
            problem = next(filter(None, (formats.word_problem(w) for w in words)), None)
        if problem is not None:
            problems.add(path, number, problem)
            continue
        yield [(w, None) for w in words], new_document
        new_document = False


# Words of Chinese text in a segmented corpus average under two characters;
# unsegmented lines, read as one word each, run to ten and more.
_HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0003134f]")
_SEGMENTED_MEAN_LENGTH = 4.0


class SegmentationCheck:
    """Counts the length of the corpus's Chinese words, to warn about a
    corpus that was never cut into words."""

    def __init__(self) -> None:
        self.words = 0
        self.characters = 0

    def add(self, words: Sequence[str]) -> None:
        for word in words:
            if _HAN.search(word):
                self.words += 1
                self.characters += len(word)

    def warning(self) -> Optional[str]:
        if not self.words or self.characters <= _SEGMENTED_MEAN_LENGTH * self.words:
            return None
        return (
            f"warning: the corpus does not look segmented: its Chinese words average "
            f"{self.characters / self.words:.1f} characters; expected one sentence a line with its "
            f"words separated by white space (今天 天气 很 好), where they average under 2"
        )


_CONLLU_RANGE = re.compile(r"[0-9]+-[0-9]+\Z")
_CONLLU_EMPTY_NODE = re.compile(r"[0-9]+\.[0-9]+\Z")
_CONLLU_NEWDOC = re.compile(r"#\s*newdoc(?:\s|\Z)")


def read_conllu_corpus(path: PathLike, problems: Problems, progress: Optional[bool]) -> Iterator[Sentence]:
    """CoNLL-U: words from the FORM column of the word lines, tags from UPOS;
    "# newdoc" comments start documents. A sentence with a bad line is left
    out whole, since its character positions would no longer be right."""
    words: List[Tuple[str, Optional[str]]] = []
    bad = False
    new_document = True
    for number, text, problem in numbered_lines(path, progress):
        if problem is None and text is not None:
            if not text.strip():
                if words and not bad:
                    yield words, new_document
                    new_document = False
                words, bad = [], False
                continue
            if text.startswith("#"):
                if _CONLLU_NEWDOC.match(text):
                    new_document = True
                continue
            columns = text.split("\t")
            if len(columns) != 10:
                problem = f"expected 10 tab-separated columns, got {len(columns)}"
            elif _CONLLU_RANGE.match(columns[0]) or _CONLLU_EMPTY_NODE.match(columns[0]):
                continue
            elif not (columns[0].isascii() and columns[0].isdigit()):
                problem = f"bad word ID {columns[0]!r}"
            else:
                form, upos = columns[1], columns[3]
                problem = formats.word_problem(form)
                tag = None if upos == "_" else upos
                if problem is None and tag is not None:
                    problem = formats.tag_problem(tag)
                if problem is None:
                    words.append((form, tag))
                    continue
        assert problem is not None  # every way here has set one
        problems.add(path, number, problem, what="its sentence")
        bad = True
    if words and not bad:
        yield words, new_document


def read_frequency_list(
    path: PathLike, problems: Problems, progress: Optional[bool]
) -> Iterator[Tuple[str, float, Optional[str]]]:
    """(word, frequency, tag or None) for each line "word frequency [tag]",
    fields separated by tabs or spaces; empty lines are skipped."""
    for number, text, problem in numbered_lines(path, progress):
        if problem is None and text is not None:
            if not text.strip(" \t"):
                continue
            fields = [f for f in re.split(r"[ \t]+", text.strip(" \t"))]
            if len(fields) not in (2, 3):
                problem = f"expected 'word frequency [tag]', got {len(fields)} fields"
            else:
                word, freq_text = fields[0], fields[1]
                tag = fields[2] if len(fields) == 3 else None
                freq = formats.parse_frequency(freq_text)
                problem = formats.word_problem(word)
                if problem is None and freq is None:
                    problem = f"frequency {freq_text!r} is not a non-negative number"
                if problem is None and tag is not None:
                    problem = formats.tag_problem(tag)
                if problem is None and freq is not None:
                    yield word, freq, tag
                    continue
        assert problem is not None  # every way here has set one
        problems.add(path, number, problem)


def read_stop_word_file(path: PathLike, problems: Problems) -> List[str]:
    """One stop word a line; surrounding white space and empty lines ignored."""
    words: List[str] = []
    for number, text, problem in numbered_lines(path, progress=False):
        if problem is None and text is not None:
            word = text.strip()
            if not word:
                continue
            problem = formats.word_problem(word)
            if problem is None:
                words.append(word)
                continue
        assert problem is not None  # every way here has set one
        problems.add(path, number, problem)
    return list(dict.fromkeys(words))


def read_user_words(path: PathLike, problems: Problems) -> List[Tuple[str, Optional[int], Optional[str]]]:
    """User dictionary lines: "word", "word tag" or "word frequency tag"."""
    entries: List[Tuple[str, Optional[int], Optional[str]]] = []
    for number, text, problem in numbered_lines(path, progress=False):
        if problem is None and text is not None:
            if not text.strip(" \t"):
                continue
            fields = re.split(r"[ \t]+", text.strip(" \t"))
            freq: Optional[int] = None
            tag: Optional[str] = None
            if len(fields) > 3:
                problem = f"expected 'word [frequency] [tag]', got {len(fields)} fields"
            else:
                problem = formats.word_problem(fields[0])
                if problem is None and len(fields) == 3:
                    if fields[1].isascii() and fields[1].isdigit() and 0 < int(fields[1]) < 2**31:
                        freq = int(fields[1])
                    else:
                        problem = f"frequency {fields[1]!r} is not a positive whole number"
                if problem is None and len(fields) >= 2:
                    tag = fields[-1]
                    problem = formats.tag_problem(tag)
            if problem is None:
                entries.append((fields[0], freq, tag))
                continue
        assert problem is not None  # every way here has set one
        problems.add(path, number, problem)
    return entries


# --------------------------------------------------------------------------
# Estimating the model


def labels(length: int) -> List[int]:
    """The states of a word's characters: S alone, else B, M..., E."""
    if length == 1:
        return [S]
    return [B] + [M] * (length - 2) + [E]


class HmmCounts:
    """Weighted counts of starts, transitions and emissions."""

    def __init__(self) -> None:
        self.start = [0.0] * 4
        self.transitions = [[0.0] * 4 for _ in range(4)]
        self.emissions: List[Dict[str, float]] = [defaultdict(float) for _ in range(4)]
        # A last touch to the estimated model (see pruning.with_full_width_emissions).
        self.adjust: Optional[Callable[[HmmParameters], HmmParameters]] = None

    def _emit(self, word: str, states: List[int], weight: float) -> None:
        for char, state in zip(word, states):
            # ASCII never reaches the model: the segmenter groups it by rule.
            if ord(char) >= 0x80:
                self.emissions[state][char] += weight

    def add_word(self, word: str, weight: float = 1.0) -> None:
        """A word on its own: its emissions and the moves inside it."""
        states = labels(len(word))
        self._emit(word, states, weight)
        for a, b in zip(states, states[1:]):
            self.transitions[a][b] += weight

    def add_sentence(self, words: Sequence[str], weight: float = 1.0) -> None:
        """A segmented sentence: also its first state and the moves between words."""
        states: List[int] = []
        for word in words:
            word_states = labels(len(word))
            self._emit(word, word_states, weight)
            states.extend(word_states)
        if not states:
            return
        self.start[states[0]] += weight
        for a, b in zip(states, states[1:]):
            self.transitions[a][b] += weight

    def add_word_boundaries(self, single: float, longer: float) -> None:
        """Starts and word-to-word moves from the length distribution: the next
        word is one character long with the share `single` of the weight."""
        for row in (self.start, self.transitions[E], self.transitions[S]):
            row[S] += single
            row[B] += longer

    def characters(self) -> List[str]:
        chars: Set[str] = set()
        for emission in self.emissions:
            chars.update(emission)
        return sorted(chars)

    def parameters(self, smoothing: float) -> HmmParameters:
        """Log probabilities with additive smoothing: every move a word shape
        allows gets some probability, and every character seen in any state
        gets an emission in all four states."""
        if not smoothing > 0:
            raise BuildError("the smoothing constant must be positive")
        start = _log_distribution(self.start, ALLOWED_START, smoothing)
        transitions = [_log_distribution(self.transitions[s], ALLOWED_NEXT[s], smoothing) for s in range(4)]
        chars = self.characters()
        if not chars:
            raise BuildError("the input holds no non-ASCII character, so the HMM would have no emissions")
        emissions: List[Dict[str, float]] = []
        for counts in self.emissions:
            total = math.fsum(counts.values()) + smoothing * len(chars)
            emissions.append({c: math.log((counts.get(c, 0.0) + smoothing) / total) for c in chars})
        model = HmmParameters(start, transitions, emissions)
        return self.adjust(model) if self.adjust is not None else model


def _log_distribution(counts: Sequence[float], allowed: Sequence[int], smoothing: float) -> List[float]:
    total = math.fsum(counts[i] for i in allowed) + smoothing * len(allowed)
    return [math.log((counts[i] + smoothing) / total) if i in allowed else formats.IMPOSSIBLE for i in range(4)]


def _tag_of(tags: Mapping[str, float], default_tag: str) -> str:
    if not tags:
        return default_tag
    best = max(tags.values())
    return min(t for t, n in tags.items() if n == best)


# --------------------------------------------------------------------------
# The build options and the two builders


@dataclass(frozen=True)
class BuildOptions:
    """What both builders take beside their input and output.

    `stop_words`: a file, one word a line (default: the built-in list).
    `user_words`: user dictionary lines to ship (default: none).
    `min_frequency`: rarer words stay out of the dictionary; None means the
    builder's own default (1 for a corpus, 0 for frequency lists).
    `smoothing`: additive smoothing of the HMM. `default_tag`: the tag of
    words given without one. `skip_bad_lines`: report bad input lines through
    `report` and go on without them, instead of raising `InputError`.
    `check`: load the result into `vivividodor.Jieba` before anything is
    moved into the output directory. `progress`: show a progress bar (None:
    for large inputs when stderr is a terminal).
    """

    stop_words: Optional[PathLike] = None
    user_words: Optional[PathLike] = None
    min_frequency: Optional[float] = None
    smoothing: float = 1.0
    default_tag: str = formats.DEFAULT_TAG
    skip_bad_lines: bool = False
    check: bool = True
    progress: Optional[bool] = None
    report: Reporter = _stderr_report

    def __post_init__(self) -> None:
        mf = self.min_frequency
        if mf is not None and not (
            isinstance(mf, (int, float)) and not isinstance(mf, bool) and math.isfinite(mf) and mf >= 0
        ):
            raise BuildError(f"the minimum frequency must be a non-negative number, not {mf!r}")
        sm = self.smoothing
        if not (isinstance(sm, (int, float)) and not isinstance(sm, bool) and math.isfinite(sm) and sm > 0):
            raise BuildError(f"the smoothing constant must be a positive number, not {sm!r}")
        problem = formats.tag_problem(self.default_tag)
        if problem:
            raise BuildError(f"bad default tag: {problem}")


_OPTION_NAMES = frozenset(f.name for f in dataclasses.fields(BuildOptions))


def _options(function: str, options: Optional[BuildOptions], settings: Dict[str, Any]) -> BuildOptions:
    """`options` with the keyword settings of a builder call applied."""
    unknown = sorted(set(settings) - _OPTION_NAMES)
    if unknown:
        raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
    return dataclasses.replace(options or BuildOptions(), **settings)


def build_from_corpus(
    corpus: Sources,
    output_dir: PathLike,
    options: Optional[BuildOptions] = None,
    *,
    corpus_format: str = "auto",
    idf_unit: str = "sentence",
    **settings: Any,
) -> BuildReport:
    """Build the five resources from segmented text or CoNLL-U files.

    `corpus_format` is "text", "conllu" or "auto" (by the ".conllu" suffix).
    `idf_unit` is "sentence" or "document" (documents: paragraphs separated by
    empty lines in text, "# newdoc" in CoNLL-U). Words seen fewer than
    `min_frequency` times (default 1) stay out of the dictionary (they still
    train the HMM). The other options are those of `BuildOptions`, given as
    one object or as keyword arguments (which override the object's).
    """
    opts = _options("build_from_corpus", options, settings)
    if idf_unit not in ("sentence", "document"):
        raise BuildError(f"unknown IDF unit {idf_unit!r}: use 'sentence' or 'document'")
    if corpus_format not in ("auto", "text", "conllu"):
        raise BuildError(f"unknown corpus format {corpus_format!r}: use 'auto', 'text' or 'conllu'")
    min_frequency = 1.0 if opts.min_frequency is None else opts.min_frequency
    problems = Problems(opts.skip_bad_lines, opts.report)
    seen = _CorpusCounts()
    for path in _as_list(corpus):
        fmt = corpus_format
        if fmt == "auto":
            fmt = "conllu" if str(path).lower().endswith(".conllu") else "text"
        reader = read_conllu_corpus if fmt == "conllu" else read_text_corpus
        seen.close_unit()  # a file never continues the previous file's document
        for sentence, new_document in reader(path, problems, opts.progress):
            if idf_unit == "sentence" or new_document:
                seen.close_unit()
            seen.add_sentence(sentence)
    seen.close_unit()
    problems.raise_if_fatal()
    warning = seen.segmentation.warning()
    if warning:
        opts.report(warning)
    if idf_unit == "document" and seen.units == 1:
        opts.report(
            "warning: the corpus is a single document, so every IDF value is 0 "
            "(documents are separated by empty lines, or by '# newdoc' in CoNLL-U)"
        )

    dictionary = _dictionary_entries(seen.counts, seen.tags, min_frequency, opts.default_tag)
    idf = [(word, math.log(seen.units / seen.document_frequency[word])) for word, _, _ in dictionary]
    left_out = len(seen.counts) - len(dictionary)
    tables = _Tables(dictionary, left_out, min_frequency, seen.hmm, idf, seen.units, idf_unit)
    return _finish(output_dir, tables, opts, problems)


@dataclass
class _CorpusCounts:
    """Word, tag, HMM and document counts of a corpus read so far; the words
    of the IDF unit being read wait in `unit_words` until it is closed."""

    counts: CounterOf[str] = field(default_factory=Counter)
    tags: Dict[str, CounterOf[str]] = field(default_factory=lambda: defaultdict(Counter))
    hmm: HmmCounts = field(default_factory=HmmCounts)
    document_frequency: CounterOf[str] = field(default_factory=Counter)
    units: int = 0
    unit_words: Set[str] = field(default_factory=set)
    segmentation: SegmentationCheck = field(default_factory=SegmentationCheck)

    def close_unit(self) -> None:
        if self.unit_words:
            self.document_frequency.update(self.unit_words)
            self.units += 1
        self.unit_words = set()

    def add_sentence(self, sentence: List[Tuple[str, Optional[str]]]) -> None:
        words = [w for w, _ in sentence]
        self.counts.update(words)
        for word, tag in sentence:
            if tag is not None:
                self.tags[word][tag] += 1
        self.hmm.add_sentence(words)
        self.unit_words.update(words)
        self.segmentation.add(words)


def build_from_frequencies(
    word_lists: Sources,
    output_dir: PathLike,
    options: Optional[BuildOptions] = None,
    *,
    rules: Optional[pruning.PruningRules] = None,
    **settings: Any,
) -> BuildReport:
    """Build the five resources from word-frequency lists.

    A word listed more than once has its frequencies added up. Words whose
    frequency is 0 or below `min_frequency` (default 0) stay out of the
    dictionary; every word trains the HMM in proportion to its frequency:
    emissions from each character's position in the word, moves from the
    word-length distribution. The IDF of a word is ln(total frequency / its
    frequency). The other options as for `build_from_corpus`.

    With `rules` (see `pruning.PruningRules`), the words at or above
    `min_frequency` are pruned first, and only the words that stay make the
    dictionary and the IDF table; the HMM learns from all words that the
    rules keep, rarer ones included.
    """
    opts = _options("build_from_frequencies", options, settings)
    min_frequency = 0.0 if opts.min_frequency is None else opts.min_frequency
    problems = Problems(opts.skip_bad_lines, opts.report)
    counts, tags = _sum_frequency_lists(word_lists, problems, opts.progress)
    problems.raise_if_fatal()

    listed = len(counts)
    pruned: Optional[pruning.PruningReport] = None
    single_factor = 1.0
    hmm = HmmCounts()
    hmm_counts: Mapping[str, float] = counts
    if rules is not None:
        # The rarer words stay out of the dictionary but, pruned the same way,
        # still teach the HMM their characters.
        kept, pruned = pruning.prune({w: f for w, f in counts.items() if f >= min_frequency}, rules)
        hmm_counts = pruning.prune(counts, rules)[0] if min_frequency > 0 else kept
        counts = defaultdict(float, kept)
        single_factor = pruning.single_character_weights(hmm_counts, rules.single_share)[0]
        if rules.full_width:
            hmm.adjust = pruning.with_full_width_emissions
    _add_weighted_words(hmm, hmm_counts, single_factor)
    total = math.fsum(f for f in counts.values() if f > 0)
    if not math.isfinite(total):
        raise BuildError("the frequencies add up to more than a double holds")

    dictionary = _dictionary_entries(counts, tags, min_frequency, opts.default_tag)
    idf = [(word, math.log(total / freq)) for word, freq, _ in dictionary]
    tables = _Tables(dictionary, listed - len(dictionary), min_frequency, hmm, idf, len(counts), "listed word")
    built = _finish(output_dir, tables, opts, problems)
    built.pruned = pruned
    return built


def _sum_frequency_lists(
    word_lists: Sources, problems: Problems, progress: Optional[bool]
) -> Tuple[Dict[str, float], Dict[str, Dict[str, float]]]:
    """Each word's frequencies added up over the lists, and those of each of its tags."""
    counts: Dict[str, float] = defaultdict(float)
    tags: Dict[str, Dict[str, float]] = defaultdict(lambda: defaultdict(float))
    for path in _as_list(word_lists):
        for word, freq, tag in read_frequency_list(path, problems, progress):
            counts[word] += freq
            if tag is not None:
                tags[word][tag] += freq if freq > 0 else 1
    return counts, tags


def _add_weighted_words(hmm: HmmCounts, counts: Mapping[str, float], single_factor: float) -> None:
    """Train the HMM on each word in proportion to its frequency, one-character
    words weighted by `single_factor`."""
    single = longer = 0.0
    for word, freq in counts.items():
        if freq > 0:
            if len(word) == 1:
                hmm.add_word(word, freq * single_factor)
                single += freq * single_factor
            else:
                hmm.add_word(word, freq)
                longer += freq
    hmm.add_word_boundaries(single, longer)


@dataclass
class _Tables:
    """What a builder derived from its input, ready to be written."""

    dictionary: List[Tuple[str, float, str]]
    left_out: int  # words that stayed out of the dictionary
    min_frequency: float
    hmm: HmmCounts
    idf: List[Tuple[str, float]]
    units: int  # what the IDF counted, and its name
    unit_name: str


def _dictionary_entries(
    counts: Mapping[str, float], tags: Mapping[str, Mapping[str, float]], min_frequency: float, default_tag: str
) -> List[Tuple[str, float, str]]:
    """Dictionary lines in code-point order. Frequency 0 never goes in: the
    engine would give it the weight minus infinity."""
    return [
        (word, freq, _tag_of(tags.get(word, {}), default_tag))
        for word, freq in sorted(counts.items())
        if freq > 0 and freq >= min_frequency
    ]


def _finish(output_dir: PathLike, tables: _Tables, options: BuildOptions, problems: Problems) -> BuildReport:
    if not tables.dictionary:
        raise BuildError("the input gives no word for the dictionary; nothing was written")
    stop_words = options.stop_words
    stops = builtin_stop_words() if stop_words is None else read_stop_word_file(stop_words, problems)
    users = [] if options.user_words is None else read_user_words(options.user_words, problems)
    problems.raise_if_fatal()
    if not stops:
        raise BuildError(f"{stop_words}: no stop word in the file; nothing was written")
    model = tables.hmm.parameters(options.smoothing)

    def write(directory: Path) -> ResourcePaths:
        paths = resource_paths(directory)
        formats.write_dictionary(paths.dict_path, tables.dictionary)
        formats.write_hmm(paths.hmm_path, model)
        formats.write_user_dictionary(paths.user_dict_path, users)
        formats.write_idf(paths.idf_path, tables.idf)
        formats.write_stop_words(paths.stop_word_path, stops)
        return paths

    final = write_checked(output_dir, write, options.check)
    return BuildReport(
        paths=final,
        words=len(tables.dictionary),
        left_out_words=tables.left_out,
        min_frequency=tables.min_frequency,
        characters=len(tables.hmm.characters()),
        idf_units=tables.units,
        idf_unit=tables.unit_name,
        stop_words=len(stops),
        user_words=len(users),
        skipped=list(problems.items),
        checked=options.check,
    )


# --------------------------------------------------------------------------
# Checking and moving into place


def validate_files(paths: ResourcePaths) -> None:
    """Read the five files back with the loaders' rules (see formats)."""
    formats.check_dictionary(paths.dict_path)
    formats.check_hmm(paths.hmm_path)
    formats.check_user_dictionary(paths.user_dict_path)
    formats.check_idf(paths.idf_path)
    formats.check_stop_words(paths.stop_word_path)


def check_resources(paths: Sequence[str]) -> None:
    """Load the five files into `vivividodor.Jieba` and cut a few sentences.

    Raises `ResourceCheckError` if the construction fails or a cut does not
    give its sentence back."""
    try:
        jieba = open_jieba(paths)
    except (RuntimeError, formats.ResourceFormatError) as exc:
        raise ResourceCheckError(str(exc)) from None
    for sentence in CHECK_SENTENCES:
        words = jieba.cut(sentence)
        if "".join(words) != sentence:
            raise ResourceCheckError(f"the loaded resources cut {sentence!r} into {words!r}")


def write_checked(output_dir: PathLike, write: Callable[[Path], ResourcePaths], check: bool) -> ResourcePaths:
    """Write into a scratch directory inside the output, validate, optionally
    load-check, then move the five files and their checksum list into
    `output_dir` as one unit. The scratch directory goes on every way out;
    messages name the files by where they were meant to go, never by the
    scratch path."""
    output = Path(output_dir)
    guard = resource_dir.SignalGuard()
    try:
        with guard, contextlib.ExitStack() as stack:
            try:
                output.mkdir(parents=True, exist_ok=True)
                scratch = stack.enter_context(resource_dir.scratch_folder(output))
            except OSError as exc:
                raise BuildError(f"cannot write to {output}: {exc.strerror or exc}") from None
            return _write_in(scratch, output, write, check, guard)
    except InterruptedError as exc:  # a signal whose handler let the program go on
        state = "the new files are in place" if guard.committed else "it was left as it was"
        raise BuildError(f"writing {output} was {exc}; {state}") from None


def _write_in(
    scratch: Path, output: Path, write: Callable[[Path], ResourcePaths], check: bool, guard: resource_dir.SignalGuard
) -> ResourcePaths:
    def unscratched(message: str) -> str:
        return message.replace(str(scratch), f"{output} (new)")

    try:
        paths = write(scratch)
        resource_dir.write_manifest(scratch, RESOURCE_FILE_NAMES)
    except OSError as exc:
        raise BuildError(f"cannot write to {output}: {exc.strerror or exc}") from None
    try:
        validate_files(paths)
    except formats.ResourceFormatError as exc:
        raise ResourceCheckError(unscratched(f"a written file breaks its format: {exc}")) from None
    if check:
        try:
            check_resources(paths)
        except ResourceCheckError as exc:
            raise ResourceCheckError(unscratched(str(exc))) from None
    try:
        resource_dir.replace_files(scratch, output, RESOURCE_FILE_NAMES, guard)
    except resource_dir.ReplaceError as exc:
        raise BuildError(unscratched(str(exc))) from None
    return resource_paths(output)
