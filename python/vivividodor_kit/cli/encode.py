"""encode: lines into sparse vectors, one JSON object a line."""

from __future__ import annotations

import argparse
import json
from typing import Any

from ._common import _add_files_argument, _add_term_options, _input_lines, _load_model, _tokenizer, _write


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "encode",
        help="encode lines into sparse vectors (JSON lines)",
        description="Encode each input line as a document or a query: one JSON object a line.",
    )
    _add_files_argument(p)
    p.add_argument("-m", "--model", required=True, metavar="MODEL", help="model file written by index")
    kind = p.add_mutually_exclusive_group(required=True)
    kind.add_argument("--query", action="store_true", help="encode queries (idf weights)")
    kind.add_argument("--document", action="store_true", help="encode documents (term-frequency weights)")
    _add_term_options(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    model = _load_model(args.model)
    tokenize = _tokenizer(args, model_file=True)
    encode = model.encode_query if args.query else model.encode_document
    for _, _, line in _input_lines(args.files):
        _write(json.dumps(encode(tokenize(line)), ensure_ascii=False))
    return 0
