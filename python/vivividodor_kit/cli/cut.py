"""cut: lines into words."""

from __future__ import annotations

import argparse
import json
from typing import Any

from .. import _native
from ._common import _add_files_argument, _add_resource_options, _input_lines, _resource_paths, _write


def add_parser(sub: Any) -> None:
    p = sub.add_parser("cut", help="cut lines into words", description="Cut each input line into words.")
    _add_files_argument(p)
    p.add_argument("--search", action="store_true", help="the query cut: long words and their sub-words")
    p.add_argument("--delimiter", default=" / ", help="between words (default ' / ')")
    p.add_argument("--json", action="store_true", help="print each line's words as a JSON list")
    _add_resource_options(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    paths = _resource_paths(args)
    jieba = _native.open_jieba(paths)
    cut = jieba.cut_for_search if args.search else jieba.cut
    for _, _, line in _input_lines(args.files):
        words = cut(line)
        _write(json.dumps(words, ensure_ascii=False) if args.json else args.delimiter.join(words))
    return 0
