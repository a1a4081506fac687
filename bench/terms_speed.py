"""What the term modes cost: tokenising and query speed beside the words.

Tokenising: MB/s of UTF-8 input over the PKU test lines of the raw
`Jieba.cut` (one line a call), `Tokenizer()` one line a call and through
`map`, the index default (`INDEX_DEFAULTS`) through `map`, and both through
`map` on two threads. Queries: queries per second of `SparseIndex.search_many`
over the DRCD paragraphs with the cmrc2018 and DRCD questions, for an index of
the words and one of the index default terms. Rounds alternate between the
contenders, so machine noise hits all alike; figures are medians, and each is
also given as a ratio to its baseline in the same run.

    python3 bench/terms_speed.py [--corpus-dir DIR] [--rounds 7]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from typing import Callable, Dict, List, Optional, Sequence

from accuracy import machine
from corpus import find_corpus, require_files

PKU_TEST = os.path.join("sighan2005-pku", "pku_test.utf8")
CMRC = os.path.join("cmrc2018", "cmrc2018_trial.json")
DRCD = os.path.join("drcd", "DRCD_dev.json")


def medians(contenders: Dict[str, Callable[[], object]], rounds: int) -> Dict[str, float]:
    """Median seconds of each contender, rounds alternating."""
    for run in contenders.values():
        run()  # warm memos, caches and thread pools
    times: Dict[str, List[float]] = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, run in contenders.items():
            started = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(values) for name, values in times.items()}


def tokenising(directory: str, rounds: int) -> None:
    from vivividodor_kit import Tokenizer
    from vivividodor_kit.term_options import INDEX_DEFAULTS

    with open(os.path.join(directory, PKU_TEST), encoding="utf-8") as handle:
        lines = [line.strip() for line in handle if line.strip()]
    megabytes = sum(len(line.encode("utf-8")) for line in lines) / 1e6
    words = Tokenizer()
    default = INDEX_DEFAULTS.build()
    assert isinstance(default, Tokenizer)
    cut = words.jieba.cut
    seconds = medians(
        {
            "raw cut, a line a call": lambda: [cut(line) for line in lines],
            "Tokenizer(), a line a call": lambda: [words(line) for line in lines],
            "Tokenizer().map, 1 thread": lambda: words.map(lines, threads=1),
            "index default .map, 1 thread": lambda: default.map(lines, threads=1),
            "Tokenizer().map, 2 threads": lambda: words.map(lines, threads=2),
            "index default .map, 2 threads": lambda: default.map(lines, threads=2),
        },
        rounds,
    )
    raw = seconds["raw cut, a line a call"]
    print(f"tokenising {megabytes:.2f} MB, median of {rounds} rounds")
    for name, value in seconds.items():
        ratio = f"{raw / value:5.2f}x raw cut"
        if name.endswith("2 threads"):
            ratio += f", {seconds[name.replace('2 threads', '1 thread')] / value:4.2f}x 1 thread"
        print(f"  {name:32} {megabytes / value:7.2f} MB/s  {ratio}")


def querying(directory: str, rounds: int) -> None:
    from vivividodor_kit import SparseIndex, TermOptions
    from vivividodor_kit.term_options import INDEX_DEFAULTS

    passages: List[str] = []
    questions: List[str] = []
    for name in (DRCD, CMRC):
        with open(os.path.join(directory, name), encoding="utf-8") as handle:
            for article in json.load(handle)["data"]:
                for paragraph in article["paragraphs"]:
                    if name == DRCD:
                        passages.append(paragraph["context"])
                    questions.extend(qa["question"] for qa in paragraph["qas"])
    indexes = {}
    for label, options in (("words", TermOptions()), ("index default", INDEX_DEFAULTS)):
        index = SparseIndex(options.build())
        index.fit(passages, threads=1, progress=False)
        indexes[label] = index
    seconds = medians(
        {label: (lambda index=index: index.search_many(questions, 10)) for label, index in indexes.items()}, rounds
    )
    base = seconds["words"]
    print(f"queries: {len(questions)} questions over {len(passages)} DRCD paragraphs, median of {rounds} rounds")
    for label, value in seconds.items():
        print(f"  {label:32} {len(questions) / value:7.0f} queries/s  {base / value:5.2f}x words")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--corpus-dir", help="directory holding sighan2005-pku/, cmrc2018/ and drcd/")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each contender (default 7)")
    args = parser.parse_args(argv)
    directory = os.path.abspath(find_corpus(args.corpus_dir))
    require_files(directory, [PKU_TEST, CMRC, DRCD])
    print(f"machine: {machine()}")
    tokenising(directory, args.rounds)
    querying(directory, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
