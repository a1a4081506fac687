"""Passage retrieval quality of BM25 over our tokenisations, beside CJK bigrams.

Each question of cmrc2018/cmrc2018_trial.json must find its own paragraph
among all the paragraphs of the file plus distractor passages made of the
lines of sighan2005-pku/pku_test.utf8 (four lines to a passage). For every
tokenisation, one vivividodor.BM25 model is trained on every passage; each
passage is encoded with encode_document, each question with encode_query,
and the passages are ranked by the dot product (ties in passage order).
Prints MRR@10, recall@1 and recall@10 of:

  Tokenizer()             the default cut, stop words and punctuation dropped
  Tokenizer(search=True)  the query cut (long words and their sub-words)
  CJK bigrams             overlapping pairs of Chinese characters (a lone
                          character stays a unigram) and runs of other letters
                          and digits, lower-cased: the classic baseline

all in one run, with the difference of each to the bigrams.

    python3 bench/retrieval_quality.py [--corpus-dir DIR] [--resources DIR]

The corpus directory is --corpus-dir, else $VIVIVIDODOR_CORPUS, else
the first shared/corpus beside the repository or one of its parents.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
import unicodedata
from collections import defaultdict
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

from accuracy import machine
from corpus import find_corpus

CMRC = os.path.join("cmrc2018", "cmrc2018_trial.json")
PKU_TEST = os.path.join("sighan2005-pku", "pku_test.utf8")
LINES_PER_DISTRACTOR = 4
TOP = 10


class Collection(NamedTuple):
    passages: List[str]
    # (question, index of its paragraph among the passages)
    questions: List[Tuple[str, int]]
    paragraphs: int


class Quality(NamedTuple):
    mrr: float
    recall_1: float
    recall_10: float
    seconds: float


def load_collection(directory: str) -> Collection:
    with open(os.path.join(directory, CMRC), encoding="utf-8") as handle:
        data = json.load(handle)
    passages: List[str] = []
    questions: List[Tuple[str, int]] = []
    for article in data["data"]:
        for paragraph in article["paragraphs"]:
            index = len(passages)
            passages.append(paragraph["context"])
            questions.extend((qa["question"], index) for qa in paragraph["qas"])
    paragraphs = len(passages)
    with open(os.path.join(directory, PKU_TEST), encoding="utf-8") as handle:
        lines = [line.strip() for line in handle if line.strip()]
    for start in range(0, len(lines), LINES_PER_DISTRACTOR):
        passages.append("".join(lines[start : start + LINES_PER_DISTRACTOR]))
    return Collection(passages, questions, paragraphs)


def is_cjk(char: str) -> bool:
    return unicodedata.category(char) == "Lo" and (
        "\u3400" <= char <= "\u9fff" or "\uf900" <= char <= "\ufaff" or "\U00020000" <= char <= "\U0003ffff"
    )


def cjk_bigrams(text: str) -> List[str]:
    """Overlapping bigrams of each run of Chinese characters (a run of one
    gives that character) and each run of other letters and digits."""
    tokens: List[str] = []
    run: List[str] = []
    kind = ""

    def flush() -> None:
        if kind == "cjk" and len(run) > 1:
            tokens.extend(run[i] + run[i + 1] for i in range(len(run) - 1))
        elif kind == "cjk":
            tokens.extend(run)
        elif kind == "other":
            tokens.append("".join(run).lower())
        run.clear()

    for char in unicodedata.normalize("NFKC", text):
        if is_cjk(char):
            current = "cjk"
        elif unicodedata.category(char)[0] in "LN":
            current = "other"
        else:
            current = ""
        if current != kind:
            flush()
            kind = current
        if current:
            run.append(char)
    flush()
    return tokens


def evaluate(tokenize: Callable[[str], List[str]], collection: Collection) -> Quality:
    import vivividodor

    started = time.perf_counter()
    model = vivividodor.BM25()
    token_lists = [tokenize(p) for p in collection.passages]
    for tokens in token_lists:
        if tokens:
            model.train(tokens)
    postings: Dict[str, List[Tuple[int, float]]] = defaultdict(list)
    for index, tokens in enumerate(token_lists):
        if tokens:
            for term, weight in model.encode_document(tokens).items():
                postings[term].append((index, weight))
    reciprocal = hit_1 = hit_10 = 0.0
    for question, own in collection.questions:
        tokens = tokenize(question)
        scores: Dict[int, float] = defaultdict(float)
        if tokens:
            for term, weight in model.encode_query(tokens).items():
                for index, doc_weight in postings.get(term, ()):
                    scores[index] += weight * doc_weight
        ranked = sorted(scores.items(), key=lambda item: (-item[1], item[0]))[:TOP]
        rank = next((r for r, (index, _) in enumerate(ranked, 1) if index == own), None)
        if rank is not None:
            reciprocal += 1.0 / rank
            hit_1 += rank == 1
            hit_10 += 1
    n = len(collection.questions)
    return Quality(reciprocal / n, hit_1 / n, hit_10 / n, time.perf_counter() - started)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus-dir", help="directory holding cmrc2018/ and sighan2005-pku/")
    parser.add_argument("--resources", help="a resource directory to use instead of the shipped one")
    args = parser.parse_args(argv)
    directory = os.path.abspath(find_corpus(args.corpus_dir))
    missing = [
        os.path.join(directory, name) for name in (CMRC, PKU_TEST) if not os.path.isfile(os.path.join(directory, name))
    ]
    if missing:
        print(
            f"retrieval_quality: missing {', '.join(missing)}; give --corpus-dir or set VIVIVIDODOR_CORPUS",
            file=sys.stderr,
        )
        return 2
    from vivividodor_kit import Tokenizer, resource_paths

    paths = resource_paths(args.resources) if args.resources else None
    collection = load_collection(directory)
    runs = [
        ("Tokenizer()", Tokenizer(paths)),
        ("Tokenizer(search=True)", Tokenizer(paths, search=True)),
        ("CJK bigrams", cjk_bigrams),
    ]
    results = [(name, evaluate(tokenize, collection)) for name, tokenize in runs]
    baseline = results[-1][1]
    print(f"machine: {machine()}")
    print(
        f"collection: {len(collection.passages)} passages ({collection.paragraphs} cmrc2018 paragraphs, "
        f"{len(collection.passages) - collection.paragraphs} PKU test distractors of "
        f"{LINES_PER_DISTRACTOR} lines), {len(collection.questions)} questions"
    )
    print()
    print(f"{'tokenisation':24} {'MRR@10':>7} {'R@1':>7} {'R@10':>7} {'MRR@10 vs bigrams':>18} {'seconds':>8}")
    for name, q in results:
        print(
            f"{name:24} {q.mrr:7.4f} {q.recall_1:7.4f} {q.recall_10:7.4f} "
            f"{(q.mrr - baseline.mrr) * 100:+17.2f}p {q.seconds:8.2f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
