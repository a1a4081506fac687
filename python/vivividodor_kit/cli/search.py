"""search: rank the lines of a corpus, a saved index or a Milvus collection
against queries."""

from __future__ import annotations

import argparse
import json
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence

from ..index import Hit, IndexFormatError, SparseIndex
from ._common import (
    CommandError,
    UsageError,
    _add_bm25_options,
    _add_milvus_options,
    _add_term_options,
    _input_lines,
    _load_model,
    _milvus,
    _milvus_call,
    _note,
    _positive_int,
    _to_stdout,
    _tokenizer,
    _write,
)

if TYPE_CHECKING:
    from ..milvus import MilvusIndex


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "search",
        help="rank documents against queries",
        description="Rank the lines of CORPUS, or the documents of a saved index (--index) or of "
        "a Milvus collection (--milvus), against each query by the dot product of "
        "their sparse vectors. Queries come from the command line or, "
        "if none is given, one a line from standard input.",
    )
    p.add_argument(
        "queries",
        nargs="*",
        metavar="[CORPUS] QUERY",
        help="CORPUS (one document a line) unless --index or --milvus, then the queries",
    )
    p.add_argument("-k", "--top-k", type=_positive_int, default=10, help="results per query (default 10)")
    p.add_argument("-m", "--model", metavar="MODEL", help="use this model instead of training on CORPUS")
    p.add_argument("--index", metavar="DIR", help="search an index saved by index --index")
    _add_milvus_options(p, "search this Milvus collection (with its stored model unless -m MODEL or --index DIR)")
    p.add_argument("--json", action="store_true", help="one JSON object per query")
    _add_bm25_options(p)
    _add_term_options(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    words = list(args.queries)
    if args.index or args.milvus:
        corpus = None
    elif words:
        corpus = words.pop(0)
    else:
        raise CommandError("give a CORPUS file, --index DIR or --milvus URI")
    # Queries are cut as the saved index was built, unless options say otherwise.
    tokenize = None
    if _term_options_given(args) or not (args.index or args.milvus):
        tokenize = _tokenizer(args, model_file=bool(args.model) and corpus is not None)
    if args.index:
        try:
            index = SparseIndex.load(args.index, tokenize)
        except (IndexFormatError, OSError) as exc:
            raise CommandError(str(exc)) from None
        if index.tokenize is None:  # saved by a release that recorded no term options
            index.tokenize = _tokenizer(args, model_file=True)
    elif args.milvus:
        index = None
    else:
        assert corpus is not None and tokenize is not None
        lines = [line for _, _, line in _input_lines([corpus])]
        if args.model:
            index = SparseIndex(tokenize, _load_model(args.model))
            index.add(lines, progress=False)
        else:
            index = SparseIndex(tokenize, b=args.b, k1=args.k1)
            try:
                index.fit(lines, progress=False)
            except ValueError as exc:
                raise CommandError(f"{corpus}: {exc}") from None
    # Opened before the queries are read: a wrong collection or model is said at once.
    client = _open_milvus_to_search(args, index, tokenize) if args.milvus else None
    # Queries given as arguments are answered in one batch; those read from
    # standard input one by one as they arrive, for a person or a program
    # waiting for each answer.
    batches = [words] if words else ([line] for _, _, line in _input_lines(["-"]) if line.strip())
    if client is not None:
        with client:
            for queries in batches:
                _print_answers(queries, _milvus_search(args, client, queries), args.json)
    else:
        assert index is not None
        for queries in batches:
            _print_answers(queries, index.search_many(queries, args.top_k), args.json)
    return 0


def _print_hits(query: str, hits: Sequence[Hit], as_json: bool) -> None:
    # A document's own id and metadata are shown where the index keeps them.
    if as_json:
        results: List[Dict[str, Any]] = [
            {"rank": r, "line": h.doc + 1, "score": h.score, "text": h.text} for r, h in enumerate(hits, 1)
        ]
        for result, hit in zip(results, hits):
            result.update({k: v for k, v in (("id", hit.id), ("metadata", hit.metadata)) if v is not None})
        _write(json.dumps({"query": query, "results": results}, ensure_ascii=False))
        return
    _write(f"query: {query}")
    for rank, hit in enumerate(hits, 1):
        known = f" (id {json.dumps(hit.id, ensure_ascii=False)})" if hit.id is not None else ""
        _write(f"{rank:3d}. {hit.score:.4f}  line {hit.doc + 1}{known}: {hit.text}")
    if not hits:
        _write("     (no line shares a term with the query)")


def _term_options_given(args: argparse.Namespace) -> bool:
    names = ["search", "keep_stop_words", "pretokenized", "normalize", "mode", "fold"]
    names += ["resources", "dict", "hmm", "idf", "stop_words"]
    return any(getattr(args, n, None) for n in names) or args.user_dict is not None


def _open_milvus_to_search(args: argparse.Namespace, index: Optional[SparseIndex], tokenize: Any) -> "MilvusIndex":
    """The collection, searched with the model given (-m or --index) or else
    the one stored with it; a given model unlike the stored one is noted."""
    from ..milvus import MAX_TOP_K

    if args.top_k > MAX_TOP_K:
        raise UsageError(f"Milvus returns at most {MAX_TOP_K} hits a query, not -k {args.top_k}")
    model = index.model if index is not None else (_load_model(args.model) if args.model else None)
    client = _milvus(args, model=model, tokenize=index.tokenize if index is not None else tokenize, create=False)
    try:
        stored = _milvus_call(args, lambda m: client.use_stored())
        if client.model is None:
            raise UsageError("--milvus needs the model of its documents: -m MODEL or --index DIR")
        if stored is not None and model is not None:
            if _milvus_call(args, lambda m: m.model_fingerprint(model)) != stored.fingerprint:
                _note("warning: the model given is not the one stored with the collection: the scores may be wrong")
        if client.tokenize is None:  # filled by a release that stored no term options
            client.tokenize = _tokenizer(args, model_file=True)
    except BaseException:
        client.close()
        raise
    return client


def _milvus_search(args: argparse.Namespace, client: "MilvusIndex", queries: Sequence[str]) -> Any:
    return _milvus_call(args, lambda m: client.search_many(queries, args.top_k))


def _print_answers(queries: Sequence[str], results: Sequence[Sequence[Hit]], as_json: bool) -> None:
    for query, hits in zip(queries, results):
        _print_hits(query, hits, as_json)
    _to_stdout(lambda out: out.flush())
