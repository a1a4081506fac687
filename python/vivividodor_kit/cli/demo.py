"""demo: index the sample corpus and answer a few queries."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from ..index import SparseIndex
from ._common import _input_lines, _positive_int, _write, make_tokenizer

SAMPLE_CORPUS = Path(__file__).resolve().parent.parent / "data" / "sample_corpus.txt"
DEMO_QUERIES = ("明天的天气预报", "足球比赛的结果", "怎么做红烧肉", "人工智能和手机", "古代中国的历史", "西湖的风景")


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "demo",
        help="index the sample corpus and answer a few queries",
        description="Index the sample corpus with the shipped resources and answer queries.",
    )
    p.add_argument("queries", nargs="*", metavar="QUERY", help="your own queries (default: a few built in)")
    p.add_argument("-k", "--top-k", type=_positive_int, default=3, help="results per query (default 3)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    tokenize = make_tokenizer(search=True)
    corpus = [line for _, _, line in _input_lines([str(SAMPLE_CORPUS)])]
    index = SparseIndex(tokenize)
    index.fit(corpus, progress=False)
    queries = list(args.queries or DEMO_QUERIES)
    results = index.search_many(queries, args.top_k)
    _write(f"Indexed {len(corpus)} paragraphs of the sample corpus with the shipped resources")
    _write("(query cut: long words and their dictionary sub-words; stop words and punctuation dropped).")
    for query, hits in zip(queries, results):
        _write("")
        _write(f"query: {query}")
        _write(f"  terms: {' / '.join(tokenize(query))}")
        for rank, hit in enumerate(hits, 1):
            _write(f"  {rank}. {hit.score:.4f}  {hit.text}")
        if not hits:
            _write("  (no paragraph shares a term with the query)")
    return 0
