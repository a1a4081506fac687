"""Word segmentation accuracy of the default resources on every test set we have.

Sets (under the corpus directory):
  sighan2005-pku/  pku_test.utf8 against pku_test_gold.utf8; out-of-vocabulary
                   words are those missing from pku_training_words.utf8, as
                   in the bakeoff.
  ud-gsdsimp/      zh_gsdsimp-ud-dev.conllu and zh_gsdsimp-ud-test.conllu
                   (the sentence's "# text" against its FORM column). There
                   is no training word list for them here, so out-of-
                   vocabulary words are those missing from the dictionary
                   being scored.

Each set is cut with vivividodor.Jieba (dictionary path with the HMM for
unknown stretches) and, in the same run, with forward maximum matching over
the same dictionary as the baseline. Scores follow the bakeoff scorer's
method: a word counts as correct when its start and end character offsets
(white space left out) equal those of a gold word; precision, recall and F1
over words; recall of gold words in and out of the vocabulary. Exits with 1
when the cut does not beat the baseline's F1 on a set, 2 when no set is found.

    python3 bench/accuracy.py [--corpus-dir DIR] [--resources DIR]

The corpus directory is --corpus-dir, else $VIVIVIDODOR_CORPUS, else
the first shared/corpus beside the repository or one of its parents.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence, Set, Tuple

from corpus import find_corpus

PKU_FILES = ("pku_test.utf8", "pku_test_gold.utf8", "pku_training_words.utf8")
UD_FILES = {"UD GSDSimp dev": "zh_gsdsimp-ud-dev.conllu", "UD GSDSimp test": "zh_gsdsimp-ud-test.conllu"}


class TestSet(NamedTuple):
    name: str
    texts: List[str]
    gold: List[List[str]]
    # Words counted as in vocabulary; None: the dictionary being scored.
    known: Optional[Set[str]]
    oov_against: str


class Score(NamedTuple):
    precision: float
    recall: float
    f1: float
    recall_iv: float
    recall_oov: float
    mismatched_lines: int
    seconds: float


def read_lines(path: str) -> List[str]:
    with open(path, encoding="utf-8", newline="") as handle:
        return [line.rstrip("\r\n") for line in handle]


def read_pku(directory: str) -> TestSet:
    texts_path, gold_path, words_path = (os.path.join(directory, name) for name in PKU_FILES)
    texts = read_lines(texts_path)
    gold = [line.split() for line in read_lines(gold_path)]
    if len(texts) != len(gold):
        raise ValueError(f"{texts_path}: {len(texts)} lines, but {gold_path} has {len(gold)}")
    known = {w.strip() for w in read_lines(words_path) if w.strip()}
    return TestSet("PKU test", texts, gold, known, "pku_training_words")


def read_conllu(path: str, name: str) -> TestSet:
    """Sentences as their "# text" line (or their words joined) and their
    FORM column; multiword-token ranges and empty nodes are skipped."""
    texts: List[str] = []
    gold: List[List[str]] = []
    text: Optional[str] = None
    words: List[str] = []
    for line in read_lines(path) + [""]:
        if not line.strip():
            if words:
                texts.append(text if text is not None else "".join(words))
                gold.append(words)
            text, words = None, []
        elif line.startswith("#"):
            key, _, value = line[1:].partition("=")
            if key.strip() == "text":
                text = value.strip()
        else:
            columns = line.split("\t")
            if len(columns) == 10 and columns[0].isdigit():
                words.append(columns[1])
    return TestSet(name, texts, gold, None, "the dictionary scored")


def find_sets(directory: str) -> Tuple[List[TestSet], List[str]]:
    """The sets present, and a note for each one that is missing."""
    sets: List[TestSet] = []
    missing: List[str] = []
    pku = os.path.join(directory, "sighan2005-pku")
    absent = [name for name in PKU_FILES if not os.path.isfile(os.path.join(pku, name))]
    if absent:
        missing.append(f"PKU test: {', '.join(absent)} not found in {pku}")
    else:
        sets.append(read_pku(pku))
    ud = os.path.join(directory, "ud-gsdsimp")
    for name, file_name in UD_FILES.items():
        path = os.path.join(ud, file_name)
        if os.path.isfile(path):
            sets.append(read_conllu(path, name))
        else:
            missing.append(f"{name}: {path} not found")
    return sets, missing


def spans(words: Iterable[str]) -> List[Tuple[int, int]]:
    """Character offsets of the words in their concatenation."""
    result = []
    start = 0
    for word in words:
        result.append((start, start + len(word)))
        start += len(word)
    return result


def score(segment: Callable[[str], List[str]], test: TestSet, dictionary: Set[str]) -> Score:
    known = test.known if test.known is not None else dictionary
    predicted_total = gold_total = correct = 0
    iv_total = iv_hit = oov_total = oov_hit = 0
    mismatched = 0
    started = time.perf_counter()
    predictions = [segment(t) for t in test.texts]
    seconds = time.perf_counter() - started
    for raw, reference in zip(predictions, test.gold):
        # White space is no word in either file: drop it, as the bakeoff does.
        words = ["".join(w.split()) for w in raw]
        words = [w for w in words if w]
        if "".join(words) != "".join(reference):
            mismatched += 1
        predicted = set(spans(words))
        predicted_total += len(words)
        gold_total += len(reference)
        for word, span in zip(reference, spans(reference)):
            hit = span in predicted
            correct += hit
            if word in known:
                iv_total += 1
                iv_hit += hit
            else:
                oov_total += 1
                oov_hit += hit
    precision = correct / predicted_total if predicted_total else 0.0
    recall = correct / gold_total if gold_total else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return Score(
        precision,
        recall,
        f1,
        iv_hit / iv_total if iv_total else 0.0,
        oov_hit / oov_total if oov_total else 0.0,
        mismatched,
        seconds,
    )


def forward_maximum_matching(words: Set[str]) -> Callable[[str], List[str]]:
    """The longest dictionary word at each position, else one character."""
    longest = max(len(w) for w in words)

    def segment(text: str) -> List[str]:
        result = []
        i = 0
        while i < len(text):
            for length in range(min(longest, len(text) - i), 0, -1):
                if length == 1 or text[i : i + length] in words:
                    result.append(text[i : i + length])
                    i += length
                    break
        return result

    return segment


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{platform.platform()}, {cpu}, {os.cpu_count()} cores, Python {platform.python_version()}"


def evaluate(paths: Sequence[str], sets: Sequence[TestSet]) -> List[Tuple[TestSet, Score, Score]]:
    """(set, score of Jieba.cut, score of forward maximum matching) per set."""
    import vivividodor
    from vivividodor_kit.formats import read_dictionary_words

    jieba = vivividodor.Jieba(*paths)
    dictionary = {w for w, _, _ in read_dictionary_words(paths[0])}
    fmm = forward_maximum_matching(dictionary)
    return [(test, score(jieba.cut, test, dictionary), score(fmm, test, dictionary)) for test in sets]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus-dir", help="directory holding sighan2005-pku/ and ud-gsdsimp/")
    parser.add_argument("--resources", help="a resource directory to score instead of the shipped one")
    args = parser.parse_args(argv)
    from vivividodor_kit import default_paths, resource_paths

    directory = os.path.abspath(find_corpus(args.corpus_dir))
    sets, missing = find_sets(directory)
    for note in missing:
        print(f"accuracy: missing {note}", file=sys.stderr)
    if not sets:
        print(
            f"accuracy: no test set under {directory}; give --corpus-dir or set VIVIVIDODOR_CORPUS",
            file=sys.stderr,
        )
        return 2
    paths = resource_paths(args.resources) if args.resources else default_paths()
    results = evaluate(paths, sets)
    print(f"machine: {machine()}")
    print(f"resources: {os.path.dirname(paths.dict_path)}")
    print("scoring: word spans compared as character offsets (white space left out), as the bakeoff scorer")
    print()
    print(f"{'set':16} {'segmenter':22} {'P':>7} {'R':>7} {'F1':>7} {'R(iv)':>7} {'R(oov)':>7} {'seconds':>8}")
    failed = False
    for test, ours, baseline in results:
        gold_words = sum(map(len, test.gold))
        for name, s in (("DAG+HMM (Jieba.cut)", ours), ("forward max. matching", baseline)):
            print(
                f"{test.name:16} {name:22} {s.precision:7.4f} {s.recall:7.4f} {s.f1:7.4f} "
                f"{s.recall_iv:7.4f} {s.recall_oov:7.4f} {s.seconds:8.2f}"
            )
            if s.mismatched_lines:
                print(f"  warning: {s.mismatched_lines} lines whose words do not spell the gold text")
        print(
            f"{'':16} {len(test.texts)} sentences, {gold_words} gold words, OOV against {test.oov_against}; "
            f"F1 ratio to the baseline {ours.f1 / baseline.f1:.4f} ({ours.f1 - baseline.f1:+.4f})"
        )
        failed = failed or ours.f1 <= baseline.f1
    print()
    if failed:
        print("FAIL: the DAG+HMM cut does not beat forward maximum matching on every set", file=sys.stderr)
        return 1
    print("the DAG+HMM cut beats forward maximum matching on every set")
    return 0


if __name__ == "__main__":
    sys.exit(main())
