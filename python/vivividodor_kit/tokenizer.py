"""Text to index terms: the engine's cut, then a cheap per-word filter.

The cut is the expensive step and runs in native code with the interpreter
lock released. The filter (a word is dropped when it is a stop word or holds
no letter or digit: spaces, punctuation) and the bigrams run in the
companion's native helpers, one call a text. With `normalize` each distinct
word is judged once instead and its verdict remembered.

Options (`TermOptions`): the term mode (words, or words plus the pairs of
Chinese characters of each run of kept words), the query cut, stop words,
normalisation, and script folding with OpenCC, applied to the words after
the cut so that the cut sees the text as written.
"""

from __future__ import annotations

import os
import re
import unicodedata
from concurrent.futures import ThreadPoolExecutor
from itertools import islice
from typing import Any, Callable, Dict, FrozenSet, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

from . import _native, _speedups, formats
from .paths import ResourcePaths
from .term_options import FOLDS, WORDS, WORDS_BIGRAMS, WORDS_BIGRAMS_UNKNOWN, TermOptions

# Beyond this many remembered words the memo starts afresh, so that a stream
# of never-repeating tokens (serial numbers, say) cannot grow it without end.
_MEMO_LIMIT = 1 << 20

# Lines handed to the engine in one call of a batch, and the most characters
# such a call may carry. Large calls keep the lock released for long stretches;
# the cap keeps a thread's share of a batch from growing without end.
_BATCH_LINES = 256
_BATCH_CHARS = 1 << 16


# Full-width digits and Latin letters. The engine cuts them one character a
# word, where it keeps an ASCII run such as "iPhone" whole; normalising joins
# such a run again so that it meets its ASCII form.
_FULL_WIDTH = "\uff10-\uff19\uff21-\uff3a\uff41-\uff5a"
_HAS_FULL_WIDTH = re.compile(f"[{_FULL_WIDTH}]")
_ALL_FULL_WIDTH = re.compile(f"[{_FULL_WIDTH}]+")


def _join_full_width(words: List[str]) -> List[str]:
    joined: List[str] = []
    previous = False
    for word in words:
        current = _ALL_FULL_WIDTH.fullmatch(word) is not None
        if current and previous:
            joined[-1] += word
        else:
            joined.append(word)
        previous = current
    return joined


def is_term(token: str) -> bool:
    """Whether a token is worth indexing: it holds a letter or a digit."""
    if token.isalnum():  # the common case, decided in one native call
        return True
    return any(c.isalnum() for c in token)


def normalize_term(term: str) -> str:
    """The indexing form of a term: NFKC, then case folding, so that iPhone,
    IPHONE and the full-width ｉＰｈｏｎｅ meet as one term."""
    return unicodedata.normalize("NFKC", term).casefold()


class _Verdicts(Dict[str, str]):
    """word -> the term it gives, or "" when the word is dropped; a word is
    judged on its first lookup."""

    def __init__(self, judge: Callable[[str], str]):
        super().__init__()
        self._judge = judge

    def __missing__(self, word: str) -> str:
        if len(self) >= _MEMO_LIMIT:
            self.clear()
        term = self._judge(word)
        self[word] = term
        return term


def _rebuild(options: TermOptions) -> "Tokenizer":
    return Tokenizer(options=options)


class Tokenizer:
    """Cuts text with `vivividodor.Jieba` and keeps the terms.

    `search` uses the query cut (long words plus their dictionary sub-words);
    `drop_stop_words` removes the words of the resources' stop-word list.
    Tokens without a letter or digit (spaces, punctuation) are always dropped.
    `normalize` (off by default) turns every term into its NFKC, case-folded
    form, after joining runs of full-width letters and digits that the engine
    cuts one character a word. `mode="words+bigrams"` adds the overlapping
    pairs of Chinese characters of each run of kept words;
    `mode="words+bigrams+unknown"` adds as well the single Chinese
    characters of each word that no dictionary holds. `fold` maps every
    term to "simplified" or "traditional" script with OpenCC, after the cut.
    The defaults keep the engine's words as they are, so that models trained
    before keep matching; `SparseIndex()` uses `INDEX_DEFAULTS` instead.
    All options can come as one `TermOptions` (`options=`), which is also
    what a tokenizer pickles as, so a process pool rebuilds it in each worker.
    """

    def __init__(
        self,
        paths: Optional[Sequence[str]] = None,
        *,
        search: bool = False,
        drop_stop_words: bool = True,
        normalize: bool = False,
        mode: str = WORDS,
        fold: Optional[str] = None,
        options: Optional[TermOptions] = None,
    ):
        if options is None:
            options = TermOptions(
                paths=paths, search=search, drop_stop_words=drop_stop_words, normalize=normalize, mode=mode, fold=fold
            )
        elif paths is not None:
            raise TypeError("give the resource paths in options= or as paths, not both")
        if options.pretokenized:
            raise ValueError("a Tokenizer cuts text: pretokenized options build whitespace_tokens instead")
        self.term_options = options
        self.paths = options.resource_paths()
        self.search = options.search
        self.drop_stop_words = options.drop_stop_words
        self.normalize = options.normalize
        self.mode = options.mode
        self.fold = options.fold
        self.jieba = _native.open_jieba(self.paths)
        self._cut: Callable[[str], List[str]] = self.jieba.cut_for_search if self.search else self.jieba.cut
        self._fold: Optional[Callable[[str], str]] = None
        self._fold_memo: Dict[str, str] = {}  # word -> its folded form
        if self.fold is not None:
            import opencc

            self._fold = opencc.OpenCC(FOLDS[self.fold]).convert
        self._bigrams = self.mode in (WORDS_BIGRAMS, WORDS_BIGRAMS_UNKNOWN)
        # The words of the dictionaries, to tell the HMM's words by.
        self._known: Optional[FrozenSet[str]] = None
        if self.mode == WORDS_BIGRAMS_UNKNOWN:
            self._known = _dictionary_words(self.paths)
        stop_words: FrozenSet[str] = frozenset()
        if self.drop_stop_words:
            stop_words = frozenset(formats.read_stop_words(self.paths.stop_word_path))
            if self.fold is not None:  # the words are filtered as written, in either script
                stop_words = stop_words | _in_both_scripts(stop_words)
            if self.normalize:
                stop_words = stop_words | frozenset(normalize_term(w) for w in stop_words)
        self.stop_words = stop_words
        self._verdicts = _Verdicts(self._judge)
        self._term_of = self._verdicts.__getitem__
        self._dropped = set(stop_words)  # the native filter takes a set

    def _judge(self, word: str) -> str:
        if word == "\n":
            # Kept through the filter so that a batch can be split at it
            # after filtering; every public result drops it again.
            return "\n"
        if not is_term(word) or word in self.stop_words:
            return ""
        if self.normalize:
            word = normalize_term(word)
            if word in self.stop_words:
                return ""
        return word

    def options(self) -> Dict[str, Any]:
        """The keyword options this tokenizer was built with."""
        return {
            "search": self.search,
            "drop_stop_words": self.drop_stop_words,
            "normalize": self.normalize,
            "mode": self.mode,
            "fold": self.fold,
        }

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_rebuild, (self.term_options,))

    def __repr__(self) -> str:
        options = ", ".join(f"{k}={v}" for k, v in self.options().items())
        return f"Tokenizer({self.paths.dict_path!r}, ..., {options})"

    def cut(self, text: str) -> List[str]:
        """Every word of the cut, spaces and punctuation included."""
        return self._cut(text)

    def terms(self, words: Iterable[str]) -> List[str]:
        """The terms of words of a cut, in order (with their bigrams in the
        words+bigrams mode)."""
        return _joined(self._text_terms(list(words)))

    def __call__(self, text: str) -> List[str]:
        return _joined(self._text_terms(self._words(text)))

    def _words(self, text: str) -> List[str]:
        words = self._cut(text)
        if self.normalize and _HAS_FULL_WIDTH.search(text):
            words = _join_full_width(words)
        return words

    def _text_terms(self, words: List[str]) -> List[List[str]]:
        """The terms of each text in words of a cut, texts separated by line
        feed words; with `normalize` each word is judged in Python first."""
        dropped = self._dropped
        if self.normalize:
            words = list(filter(None, map(self._term_of, words)))
            dropped = _NOTHING
        return _speedups.text_terms(
            words, dropped, self._fold_memo, self._fold, self._bigrams, _MEMO_LIMIT, self._known
        )

    # ------------------------------------------------------------------
    # Many texts at once

    def _batch(self, texts: Sequence[str]) -> List[List[str]]:
        """The terms of each text, cutting the texts in as few engine calls as
        possible: texts joined by line feeds, which the engine always returns
        as words of their own, and its result split at those words."""
        result: List[List[str]] = []
        joinable: List[str] = []

        def flush() -> None:
            if not joinable:
                return
            # One pass over the whole batch: the line feeds between the
            # texts come through the cut as words and mark where each ends.
            pieces = self._text_terms(self._words("\n".join(joinable)))
            if len(pieces) == len(joinable):
                result.extend(pieces)
            else:  # the engine did not keep the separators apart: one call a text
                result.extend(self(text) for text in joinable)
            joinable.clear()

        for text in texts:
            if "\n" in text or "\r" in text:
                # A line feed of its own would split the text in two; a
                # carriage return next to the joining line feed could be cut
                # together with it. Such a text is cut on its own.
                flush()
                result.append(self(text))
            else:
                joinable.append(text)
        flush()
        return result

    def imap(self, texts: Iterable[str], threads: Optional[int] = None) -> Iterator[List[str]]:
        """The terms of each text, in order, as they are ready; see `map`."""
        workers = _thread_count(threads)
        batches = _batches(texts)
        if workers == 1:
            for batch in batches:
                yield from self._batch(batch)
            return
        with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vivividodor-cut") as pool:
            # A bounded window of batches in flight: memory stays flat on an
            # endless stream and results come back in input order.
            pending = [pool.submit(self._batch, batch) for batch in islice(batches, 2 * workers)]
            while pending:
                done = pending.pop(0).result()
                following = next(batches, None)
                if following is not None:
                    pending.append(pool.submit(self._batch, following))
                yield from done

    def map(self, texts: Iterable[str], threads: Optional[int] = None) -> List[List[str]]:
        """The terms of each text, like ``[tokenizer(t) for t in texts]``, but
        with many lines per engine call and `threads` threads sharing this one
        tokenizer (default: one per processor available to this process;
        1 works in the calling thread)."""
        return list(self.imap(texts, threads))


def _dictionary_words(paths: ResourcePaths) -> FrozenSet[str]:
    """Every word of the main and the user dictionaries."""
    files = [paths.dict_path, *formats.user_dictionary_paths(paths.user_dict_path)]
    return frozenset(line.split(" ", 1)[0] for file in files for _, line in formats.read_lines(file) if line)


def _in_both_scripts(words: FrozenSet[str]) -> FrozenSet[str]:
    import opencc

    converters = [opencc.OpenCC(table).convert for table in FOLDS.values()]
    return frozenset(convert(w) for convert in converters for w in words)


def _joined(pieces: List[List[str]]) -> List[str]:
    return pieces[0] if len(pieces) == 1 else [term for piece in pieces for term in piece]


_NOTHING: Set[str] = set()


def _thread_count(threads: Optional[int]) -> int:
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except (AttributeError, OSError):
            return max(1, os.cpu_count() or 1)
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def _batches(texts: Iterable[str]) -> Iterator[List[str]]:
    batch: List[str] = []
    chars = 0
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"texts must be str, not {type(text).__name__}")
        batch.append(text)
        chars += len(text)
        if len(batch) >= _BATCH_LINES or chars >= _BATCH_CHARS:
            yield batch
            batch = []
            chars = 0
    if batch:
        yield batch


def whitespace_tokens(text: str) -> List[str]:
    """Tokens of text that is already segmented: the fields between white space."""
    return [w for w in text.split() if is_term(w)]
