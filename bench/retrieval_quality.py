"""Passage retrieval quality of BM25 over every term mode, beside CJK bigrams,
in simplified and traditional script and across the two.

Four sets, each question finding its own paragraph among all the paragraphs
of its file plus distractor passages made of sighan2005-pku/pku_test.utf8,
turned into the paragraphs' script with OpenCC: one sentence (ended by
。！？) a passage, 4,339 of them (--distractors sentences, the default), or
four lines a passage, 486 of them (--distractors lines):

  cmrc2018     cmrc2018/cmrc2018_trial.json, simplified
  drcd         drcd/DRCD_dev.json, traditional
  cmrc2018 s>t the cmrc2018 questions turned traditional, over its paragraphs
  drcd t>s     the drcd questions turned simplified, over its paragraphs

Every tokenisation indexes each set with `SparseIndex` (one BM25 model with
the same b and k1 for all) and answers the questions with `search_many`.
Printed: MRR@10, recall@1, recall@10, postings (document-term entries),
index seconds, queries per second (median of three rounds), and MRR@10 against the bigrams.

The tokenisations: every `TermOptions` mode (words, words+bigrams,
words+bigrams+unknown) with the
default and the query cut, with and without script folding, beside

  CJK bigrams        overlapping pairs of Chinese characters (a lone
                     character stays a unigram) and runs of other letters
                     and digits, lower-cased: the classic baseline
  single characters  each Chinese character, and runs of other letters and digits

    python3 bench/retrieval_quality.py [--corpus-dir DIR] [--resources DIR] [--distractors sentences|lines]
        [--b B] [--k1 K1] [--only NAME,...]

The corpus directory is --corpus-dir, else $VIVIVIDODOR_CORPUS, else
the first shared/corpus beside the repository or one of its parents.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import sys
import time
import unicodedata
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

from accuracy import machine
from corpus import find_corpus

CMRC = os.path.join("cmrc2018", "cmrc2018_trial.json")
DRCD = os.path.join("drcd", "DRCD_dev.json")
PKU_TEST = os.path.join("sighan2005-pku", "pku_test.utf8")
LINES_PER_DISTRACTOR = 4
SENTENCE = re.compile("[^。！？]+[。！？]*")
DISTRACTORS = ("sentences", "lines")
TOP = 10
# Rounds of the questions, for a median of the query time.
QUERY_ROUNDS = 3


class Collection(NamedTuple):
    name: str
    passages: List[str]
    # (question, index of its paragraph among the passages)
    questions: List[Tuple[str, int]]
    paragraphs: int


class Quality(NamedTuple):
    mrr: float
    recall_1: float
    recall_10: float
    postings: int
    index_seconds: float
    queries_per_second: float


def distractor_passages(directory: str, kind: str) -> List[str]:
    """The PKU test text as distractors: four lines a passage ("lines") or
    one sentence, ended by 。！？, a passage ("sentences")."""
    with open(os.path.join(directory, PKU_TEST), encoding="utf-8") as handle:
        lines = [line.strip() for line in handle if line.strip()]
    if kind == "sentences":
        return [s for line in lines for s in SENTENCE.findall(line) if s.strip()]
    return [
        "".join(lines[start : start + LINES_PER_DISTRACTOR]) for start in range(0, len(lines), LINES_PER_DISTRACTOR)
    ]


def load_collection(
    directory: str, name: str, source: str, script: str, question_script: str, distractors: str = "sentences"
) -> Collection:
    """A set: the paragraphs of source with PKU distractors (`distractor_passages`)
    in `script`, its questions in `question_script` ("s" or "t")."""
    import opencc

    to_script = {"s": opencc.OpenCC("t2s"), "t": opencc.OpenCC("s2t")}
    with open(os.path.join(directory, source), encoding="utf-8") as handle:
        data = json.load(handle)
    passages: List[str] = []
    questions: List[Tuple[str, int]] = []
    for article in data["data"]:
        for paragraph in article["paragraphs"]:
            index = len(passages)
            passages.append(paragraph["context"])
            questions.extend((qa["question"], index) for qa in paragraph["qas"])
    if question_script != script:
        questions = [(to_script[question_script].convert(q), own) for q, own in questions]
    paragraphs = len(passages)
    for passage in distractor_passages(directory, distractors):
        passages.append(passage if script == "s" else to_script[script].convert(passage))
    return Collection(name, passages, questions, paragraphs)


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


def single_characters(text: str) -> List[str]:
    """Each Chinese character, and each run of other letters and digits, lower-cased."""
    tokens: List[str] = []
    run: List[str] = []
    for char in unicodedata.normalize("NFKC", text):
        if unicodedata.category(char)[0] in "LN" and not is_cjk(char):
            run.append(char)
            continue
        if run:
            tokens.append("".join(run).lower())
            run.clear()
        if is_cjk(char):
            tokens.append(char)
    if run:
        tokens.append("".join(run).lower())
    return tokens


def evaluate(tokenize: Callable[[str], List[str]], collection: Collection, b: float, k1: float) -> Quality:
    from vivividodor_kit import SparseIndex, Tokenizer

    started = time.perf_counter()
    if isinstance(tokenize, Tokenizer):
        token_lists = tokenize.map(collection.passages, threads=1)
    else:
        token_lists = [tokenize(p) for p in collection.passages]
    index = SparseIndex(tokenize, b=b, k1=k1)
    index.fit_tokens(token_lists, progress=False)
    index_seconds = time.perf_counter() - started
    questions = [q for q, _ in collection.questions]
    query_seconds = []
    for _ in range(QUERY_ROUNDS):
        started = time.perf_counter()
        results = index.search_many(questions, TOP)
        query_seconds.append(time.perf_counter() - started)
    reciprocal = hit_1 = hit_10 = 0.0
    for hits, (_, own) in zip(results, collection.questions):
        rank = next((r for r, hit in enumerate(hits, 1) if hit.doc == own), None)
        if rank is not None:
            reciprocal += 1.0 / rank
            hit_1 += rank == 1
            hit_10 += 1
    n = len(collection.questions)
    postings = sum(len(set(tokens)) for tokens in token_lists)
    return Quality(reciprocal / n, hit_1 / n, hit_10 / n, postings, index_seconds, n / statistics.median(query_seconds))


def tokenisations(paths: Optional[List[str]]) -> List[Tuple[str, Callable[[str], List[str]]]]:
    from vivividodor_kit import TermOptions
    from vivividodor_kit.term_options import MODES

    runs: List[Tuple[str, Callable[[str], List[str]]]] = []
    for mode in MODES:
        for search in (False, True):
            for fold in (None, "simplified", "traditional"):
                options = TermOptions(paths=paths, mode=mode, search=search, fold=fold)
                name = mode + (" search" if search else "") + (f" fold {fold[0]}" if fold else "")
                runs.append((name, options.build()))
    runs.append(("single characters", single_characters))
    runs.append(("CJK bigrams", cjk_bigrams))
    return runs


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus-dir", help="directory holding cmrc2018/, drcd/ and sighan2005-pku/")
    parser.add_argument("--resources", help="a resource directory to use instead of the shipped one")
    parser.add_argument(
        "--distractors",
        choices=DISTRACTORS,
        default="sentences",
        help="PKU test sentences (default) or four lines a passage as distractors",
    )
    parser.add_argument("--b", type=float, default=0.75, help="BM25 b for every run (default 0.75)")
    parser.add_argument("--k1", type=float, default=1.2, help="BM25 k1 for every run (default 1.2)")
    parser.add_argument("--only", help="comma-separated tokenisation names to run (the bigrams always run)")
    args = parser.parse_args(argv)
    directory = os.path.abspath(find_corpus(args.corpus_dir))
    missing = [
        os.path.join(directory, name)
        for name in (CMRC, DRCD, PKU_TEST)
        if not os.path.isfile(os.path.join(directory, name))
    ]
    if missing:
        print(
            f"retrieval_quality: missing {', '.join(missing)}; give --corpus-dir or set VIVIVIDODOR_CORPUS",
            file=sys.stderr,
        )
        return 2
    from vivividodor_kit import resource_paths

    paths = list(resource_paths(args.resources)) if args.resources else None
    collections = [
        load_collection(directory, "cmrc2018", CMRC, "s", "s", args.distractors),
        load_collection(directory, "drcd", DRCD, "t", "t", args.distractors),
        load_collection(directory, "cmrc2018 s>t", CMRC, "s", "t", args.distractors),
        load_collection(directory, "drcd t>s", DRCD, "t", "s", args.distractors),
    ]
    runs = tokenisations(paths)
    if args.only:
        wanted = set(args.only.split(","))
        runs = [(name, tokenize) for name, tokenize in runs if name in wanted or name == "CJK bigrams"]
    print(f"machine: {machine()}")
    kind = "a sentence" if args.distractors == "sentences" else f"{LINES_PER_DISTRACTOR} lines"
    print(f"BM25 b={args.b} k1={args.k1}; distractors: PKU test, {kind} a passage")
    for collection in collections:
        print()
        print(
            f"{collection.name}: {len(collection.passages)} passages ({collection.paragraphs} paragraphs), "
            f"{len(collection.questions)} questions"
        )
        print(
            f"{'tokenisation':36} {'MRR@10':>7} {'R@1':>7} {'R@10':>7} {'vs bigrams':>10} "
            f"{'postings':>9} {'index s':>8} {'queries/s':>9}"
        )
        results = [(name, evaluate(tokenize, collection, args.b, args.k1)) for name, tokenize in runs]
        baseline = results[-1][1]
        for name, q in results:
            print(
                f"{name:36} {q.mrr * 100:7.2f} {q.recall_1 * 100:7.2f} {q.recall_10 * 100:7.2f} "
                f"{(q.mrr - baseline.mrr) * 100:+9.2f}p {q.postings:9d} {q.index_seconds:8.2f} "
                f"{q.queries_per_second:9.0f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
