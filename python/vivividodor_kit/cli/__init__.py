"""The `vivividodor` command: cut, index, encode, search, build-resources, demo.

Every subcommand prints its data on standard output; notes and errors go to
standard error, an error as one line, with a non-zero exit code (1 for a
failure, 2 for a wrong command line).
"""

from __future__ import annotations

import argparse
import sys
from typing import List, NoReturn, Optional, Sequence

from .. import __version__
from ..errors import VivividodorError
from . import build_resources, cut, demo, encode, index, search, serve
from ._common import PROG, CommandError, UsageError, _silence_stdout, _to_stdout, make_tokenizer

__all__ = ["PROG", "CommandError", "UsageError", "build_parser", "main", "make_tokenizer"]

COMMANDS = (cut, index, encode, search, build_resources, demo, serve)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line instead of usage + error
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Chinese word segmentation and BM25 sparse vectors.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    for command in COMMANDS:
        command.add_parser(sub)
    return parser


def _parse(parser: argparse.ArgumentParser, argv: Optional[Sequence[str]]) -> argparse.Namespace:
    """Like parse_args, but words after options still count as input files or
    queries (`search CORPUS -k 3 QUERY`), which argparse alone refuses once the
    positional list has been taken."""
    args, extras = parser.parse_known_args(argv)
    target: Optional[List[str]] = getattr(args, "queries", getattr(args, "files", None))
    options = [e for e in extras if e.startswith("-") and e != "-"]
    if options or (extras and target is None):
        parser.error(f"unrecognized arguments: {' '.join(options or extras)}")
    if extras and target is not None:
        target.extend(extras)
    return args


def _undecodable_argument(args: argparse.Namespace) -> Optional[str]:
    """The first argument holding bytes that are not UTF-8 (Python keeps them
    as lone surrogates), shown with those bytes escaped; None if all are text."""
    for value in vars(args).values():
        for text in value if isinstance(value, list) else [value]:
            if isinstance(text, str):
                try:
                    text.encode("utf-8")
                except UnicodeEncodeError:
                    raw = text.encode("utf-8", "surrogateescape")
                    return repr(raw.decode("utf-8", "backslashreplace"))
    return None


def _error(message: str) -> None:
    one_line = " ".join(part.strip() for part in message.splitlines() if part.strip())
    if sys.stderr is not None:
        print(f"{PROG}: error: {one_line}", file=sys.stderr)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    try:
        args = _parse(parser, argv)
    except SystemExit as exit_:
        return int(exit_.code or 0) if not isinstance(exit_.code, str) else 2
    undecodable = _undecodable_argument(args)
    if undecodable is not None:
        _error(f"argument {undecodable} is not UTF-8: name files and write queries in UTF-8")
        return 2
    try:
        code = int(args.run(args))
        if sys.stdout is not None:
            _to_stdout(lambda out: out.flush())
        return code
    except UsageError as exc:
        _error(f"{exc} (see {PROG} --help)")
        return 2
    except VivividodorError as exc:
        message = str(exc)
    except RuntimeError as exc:  # the engine's own errors
        message = str(exc)
    except BrokenPipeError:
        # The reader stopped reading (`vivividodor cut big.txt | head`): no
        # message, as other filters do, but no claim of success either.
        _silence_stdout()
        return 1
    except OSError as exc:
        message = f"{str(exc.filename) + ': ' if exc.filename else ''}{exc.strerror or exc}"
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    _error(message)
    return 1
