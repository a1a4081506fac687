"""serve: the search service over HTTP (the `serve` extra)."""

from __future__ import annotations

import argparse
from typing import Any

from ..index import IndexFormatError
from ._common import CommandError, _add_milvus_options, _note, _positive_int


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "serve",
        help="answer searches over HTTP, with a page to try them",
        description="Serve a saved index (or the Milvus collection filled from it) over HTTP: "
        "JSON endpoints /search, /cut, /encode and /health, their description at /docs, "
        "and a search page at /.",
    )
    p.add_argument("--index", metavar="DIR", help="the index saved by index --index")
    _add_milvus_options(p, "search this Milvus collection (with --index DIR: the index it was filled from)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=_port, default=8000, help="port (default 8000; 0 picks a free one)")
    p.add_argument("--mmap", action="store_true", help="map the index files instead of reading them")
    p.add_argument("--max-top-k", type=_positive_int, default=100, help="most hits a query may ask (default 100)")
    p.add_argument("--max-chars", type=_positive_int, default=10_000, help="longest text or query (default 10000)")
    p.add_argument("--max-body-bytes", type=_positive_int, default=1 << 20, help="largest request body (default 1 MiB)")
    p.add_argument("--log-level", default="info", choices=["critical", "error", "warning", "info", "debug"])
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    try:
        from ..collection import Collection
        from ..serve import Limits, serve
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    if not (args.index or args.milvus):
        raise CommandError("give the index to serve: --index DIR or --milvus URI")
    try:
        if args.milvus:
            collection = Collection.over_milvus(args.milvus, args.index, args.collection)
        else:
            collection = Collection.load(args.index, mmap=args.mmap)
    except (IndexFormatError, ValueError, OSError) as exc:
        raise CommandError(str(exc)) from None
    limits = Limits(max_body_bytes=args.max_body_bytes, max_text_chars=args.max_chars, max_top_k=args.max_top_k)
    _note(f"serving {args.milvus or args.index} on http://{args.host}:{args.port}/ (Ctrl-C stops)")
    serve(collection, args.host, args.port, limits=limits, log_level=args.log_level)
    return 0


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text} is not a port number (0 to 65535)")
    return value
