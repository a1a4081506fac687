"""Which index terms retrieve best: variants of words and character pairs,
built in Python from one cut of every text, over a grid of BM25 b and k1.

The sets and the measure are those of retrieval_quality.py (same-script
cmrc2018 and drcd, with either kind of distractors). Every variant is scored
with the same b and k1 as the CJK bigrams it is compared with.

    python3 bench/term_variants.py [--corpus-dir DIR] [--distractors lines|sentences]
        [--b 0.5,0.75] [--k1 1.2] [--only NAME,...] [--sets cmrc2018,drcd]

Words are folded to simplified after the cut (the "fold+cut" variants cut
the folded text instead); "unknown" words are those not in the shipped
dictionary, as written.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Set, Tuple

from corpus import find_corpus
from retrieval_quality import CMRC, DRCD, Collection, cjk_bigrams, is_cjk, load_collection

TOP = 10


class Word(NamedTuple):
    text: str  # folded to simplified
    kind: str  # "word", "stop" or "break" (no letter or digit)
    known: bool  # in the main dictionary, as written


class Cut(NamedTuple):
    words: List[Word]
    search: List[Word]
    raw: str
    folded: List[Word]  # the cut of the text folded to simplified


def pairs(words: Sequence[Word], *, over_stop: str = "skip", keep: Callable[[str], bool] = lambda p: True) -> List[str]:
    """Overlapping pairs of Chinese characters of each run of words; a stop
    word is skipped ("skip"), ends the run ("break") or joins it ("join")."""
    out: List[str] = []
    previous = ""
    for word in words:
        if word.kind == "break" or (word.kind == "stop" and over_stop == "break"):
            previous = ""
            continue
        if word.kind == "stop" and over_stop == "skip":
            continue
        for char in word.text:
            if not is_cjk(char):
                previous = ""
                continue
            if previous and keep(previous + char):
                out.append(previous + char)
            previous = char
    return out


def kept(words: Sequence[Word]) -> List[str]:
    return [w.text for w in words if w.kind == "word"]


def inner_pairs(word: str) -> List[str]:
    return [word[i : i + 2] for i in range(len(word) - 1) if is_cjk(word[i]) and is_cjk(word[i + 1])]


def selective_pairs(words: Sequence[Word]) -> List[str]:
    """Pairs inside words of three or more characters and across runs of
    single-character words (stop words skipped)."""
    out: List[str] = []
    run: List[str] = []
    for word in words:
        if word.kind == "stop":
            continue
        if word.kind == "word" and len(word.text) == 1 and is_cjk(word.text):
            run.append(word.text)
            continue
        out.extend(a + b for a, b in zip(run, run[1:]))
        run = []
        if word.kind == "word" and len(word.text) >= 3:
            out.extend(inner_pairs(word.text))
    out.extend(a + b for a, b in zip(run, run[1:]))
    return out


def boundary_pairs(words: Sequence[Word]) -> List[str]:
    """All pairs except the one that is a whole two-character word (that
    word already counts once)."""
    out: List[str] = []
    previous = ""
    for word in words:
        if word.kind == "break":
            previous = ""
            continue
        if word.kind == "stop":
            continue
        two = len(word.text) == 2 and is_cjk(word.text[0]) and is_cjk(word.text[1])
        for i, char in enumerate(word.text):
            if not is_cjk(char):
                previous = ""
                continue
            if previous and not (two and i == 1):
                out.append(previous + char)
            previous = char
    return out


def unknown_chars(words: Sequence[Word]) -> List[str]:
    """The Chinese characters of the kept words of two or more characters
    that the dictionary does not hold."""
    return [ch for w in words if w.kind == "word" and not w.known and len(w.text) > 1 for ch in w.text if is_cjk(ch)]


def variants(stop_chars: Set[str]) -> Dict[str, Callable[[Cut], List[str]]]:
    no_stop_char = lambda p: p[0] not in stop_chars and p[1] not in stop_chars  # noqa: E731
    return {
        "CJK bigrams": lambda c: cjk_bigrams(c.raw),
        "words": lambda c: kept(c.words),
        "w+p (now)": lambda c: kept(c.words) + pairs(c.words),
        "w+p stop breaks": lambda c: kept(c.words) + pairs(c.words, over_stop="break"),
        "w+p as written": lambda c: kept(c.words) + pairs(c.words, over_stop="join"),
        "w+p no stop char": lambda c: kept(c.words) + pairs(c.words, keep=no_stop_char),
        "w+p as written no stop char": lambda c: kept(c.words) + pairs(c.words, over_stop="join", keep=no_stop_char),
        "w+p+unknown chars": lambda c: kept(c.words) + pairs(c.words) + unknown_chars(c.words),
        "w+p no stop char+unknown chars": lambda c: (
            kept(c.words) + pairs(c.words, keep=no_stop_char) + unknown_chars(c.words)
        ),
        "w+p 1-char runs, 3+ words": lambda c: kept(c.words) + selective_pairs(c.words),
        "w+p once": lambda c: kept(c.words) + boundary_pairs(c.words),
        "w+p apart": lambda c: kept(c.words) + ["\x01" + p for p in pairs(c.words)],
        "fold+cut w+p": lambda c: kept(c.folded) + pairs(c.folded),
        "fold+cut w+p+unknown chars": lambda c: kept(c.folded) + pairs(c.folded) + unknown_chars(c.folded),
        "search w+p": lambda c: kept(c.search) + pairs(c.words),
        "search w+p(search)": lambda c: kept(c.search) + pairs(c.search),
    }


def cut_all(texts: List[str], jieba, fold, stop: Set[str], known: Set[str]) -> List[Cut]:
    memo: Dict[str, str] = {}

    def words(cut: List[str]) -> List[Word]:
        out = []
        for w in cut:
            if not any(ch.isalnum() for ch in w):
                out.append(Word(w, "break", True))
                continue
            f = memo.get(w)
            if f is None:
                f = memo[w] = fold(w)
            out.append(Word(f, "stop" if w in stop else "word", w in known))
        return out

    cuts = []
    for text in texts:
        simplified = fold(text)
        folded = words(jieba.cut(simplified)) if simplified != text else None
        plain = words(jieba.cut(text))
        cuts.append(Cut(plain, words(jieba.cut_for_search(text)), text, folded or plain))
    return cuts


def score(docs: List[List[str]], queries: List[List[str]], own: List[int], b: float, k1: float) -> Tuple[float, int]:
    from vivividodor_kit import SparseIndex

    index = SparseIndex(None, b=b, k1=k1)
    index.fit_tokens(docs, progress=False)
    results = index.search_tokens(queries, TOP)
    total = 0.0
    for hits, mine in zip(results, own):
        rank = next((r for r, hit in enumerate(hits, 1) if hit.doc == mine), None)
        total += 1.0 / rank if rank else 0.0
    return total / len(own), sum(len(set(d)) for d in docs)


def main(argv: Optional[Sequence[str]] = None) -> int:
    import opencc

    from vivividodor_kit import _native, default_paths, formats

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus-dir")
    parser.add_argument("--distractors", choices=("lines", "sentences"), default="sentences")
    parser.add_argument("--b", default="0.75")
    parser.add_argument("--k1", default="1.2")
    parser.add_argument("--only")
    parser.add_argument("--sets", default="cmrc2018,drcd")
    args = parser.parse_args(argv)
    directory = os.path.abspath(find_corpus(args.corpus_dir))
    paths = default_paths()
    jieba = _native.open_jieba(paths)
    fold = opencc.OpenCC("t2s").convert
    stop_list = set(formats.read_stop_words(paths.stop_word_path))
    stop = stop_list | {opencc.OpenCC(t).convert(w) for t in ("t2s", "s2t") for w in stop_list}
    stop_chars = {w for w in stop if len(w) == 1}
    known = {w for w, _, _ in formats.read_dictionary_words(paths.dict_path)}
    chosen = variants(stop_chars)
    if args.only:
        names = set(args.only.split(",")) | {"CJK bigrams"}
        chosen = {n: f for n, f in chosen.items() if n in names}
    grid = [(float(b), float(k1)) for b in args.b.split(",") for k1 in args.k1.split(",")]
    sets: List[Collection] = [
        load_collection(directory, "cmrc2018", CMRC, "s", "s", args.distractors),
        load_collection(directory, "drcd", DRCD, "t", "t", args.distractors),
    ]
    sets = [c for c in sets if c.name in args.sets.split(",")]
    print(f"distractors: {args.distractors}")
    for collection in sets:
        started = time.perf_counter()
        doc_cuts = cut_all(collection.passages, jieba, fold, stop, known)
        query_cuts = cut_all([q for q, _ in collection.questions], jieba, fold, stop, known)
        own = [o for _, o in collection.questions]
        print(f"\n{collection.name}: {len(collection.passages)} passages, cut in {time.perf_counter() - started:.1f}s")
        print(f"{'variant':30} {'b':>5} {'k1':>5} {'MRR@10':>7} {'vs bi':>7} {'postings':>9} {'x bi':>5}")
        for b, k1 in grid:
            base: Optional[Tuple[float, int]] = None
            for name, make in chosen.items():
                mrr, postings = score([make(c) for c in doc_cuts], [make(c) for c in query_cuts], own, b, k1)
                if base is None:
                    base = (mrr, postings)
                print(
                    f"{name:30} {b:5.2f} {k1:5.2f} {mrr * 100:7.2f} {(mrr - base[0]) * 100:+7.2f} "
                    f"{postings:9d} {postings / base[1]:5.2f}",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
