"""What the commands share: input lines, output, notes, the term, resource,
BM25 and Milvus options, and the errors reported as one line."""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import TYPE_CHECKING, Any, Callable, Iterator, Optional, Sequence, TextIO, Tuple

import vivividodor

from .. import formats, models
from .._types import Tokenize
from ..errors import VivividodorError
from ..paths import ResourcePaths, default_paths, resource_paths
from ..resource_dir import verify_resources
from ..term_options import FOLDS, INDEX_DEFAULTS, MODES, TermOptions

if TYPE_CHECKING:
    from ..milvus import MilvusIndex

PROG = "vivividodor"


class CommandError(VivividodorError):
    """A failure to report as one line on stderr."""


class UsageError(CommandError):
    """A command line that asks for something impossible (exit code 2)."""


def _input_lines(files: Sequence[str]) -> Iterator[Tuple[str, int, str]]:
    """(file name, line number, text without its line end) of each input line;
    no file or "-" reads standard input. Lines are read as they come, so a
    pipe is processed while it is still being written."""
    for name in files or ["-"]:
        if name == "-":
            if sys.stdin is None:
                raise CommandError("cannot read standard input: it is closed")
            buffer = getattr(sys.stdin, "buffer", None)
            if buffer is None:  # a text stream without bytes underneath
                for number, line in enumerate(sys.stdin, 1):
                    yield "<stdin>", number, line.rstrip("\n").rstrip("\r")
            else:
                yield from _decoded(buffer, "<stdin>")
            continue
        yield from _decoded(name, name)


def _decoded(source: Any, label: str) -> Iterator[Tuple[str, int, str]]:
    try:
        for number, text in formats.read_text_lines(source, label, max_line_bytes=None):
            yield label, number, text
    except formats.ResourceFormatError as exc:
        raise CommandError(str(exc)) from None
    except OSError as exc:
        raise CommandError(f"cannot read {label}: {exc.strerror or exc}") from None


def _write(text: str) -> None:
    _to_stdout(lambda out: out.write(text + "\n"))


def _to_stdout(action: Callable[[TextIO], object]) -> None:
    """Run a write or flush of standard output; failures other than a reader
    going away become one-line errors."""
    if sys.stdout is None:
        raise CommandError("cannot write to standard output: it is closed")
    try:
        action(sys.stdout)
    except BrokenPipeError:
        raise
    except (OSError, ValueError) as exc:  # ValueError: the stream was closed under us
        _silence_stdout()
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise CommandError(f"cannot write to standard output: {reason}") from None


def _silence_stdout() -> None:
    """After the reader of our output went away, or writing failed, let the
    interpreter's final flush go nowhere instead of failing again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _note(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr)


def _resource_paths(args: argparse.Namespace) -> ResourcePaths:
    """The shipped resources, or a built directory, with single files replaced
    by the options that name them."""
    try:
        base = resource_paths(args.resources) if args.resources else default_paths()
        if args.resources:
            verify_resources(args.resources)
    except (FileNotFoundError, formats.ResourceFormatError) as exc:
        raise CommandError(str(exc)) from None
    chosen = ResourcePaths(
        args.dict or base.dict_path,
        args.hmm or base.hmm_path,
        base.user_dict_path if args.user_dict is None else args.user_dict,
        args.idf or base.idf_path,
        args.stop_words or base.stop_word_path,
    )
    user_dicts = [p for p in chosen.user_dict_path.replace(";", "|").split("|") if p]
    for path in [chosen.dict_path, chosen.hmm_path, *user_dicts, chosen.idf_path, chosen.stop_word_path]:
        if not os.path.exists(path):  # pipes (<(...)) and devices are fine
            raise CommandError(f"resource file not found: {path}")
    return chosen


def make_tokenizer(
    paths: Optional[ResourcePaths] = None,
    *,
    search: bool = False,
    keep_stop_words: bool = False,
    pretokenized: bool = False,
    normalize: bool = False,
    mode: str = "words",
    fold: Optional[str] = None,
) -> Tokenize:
    """Whitespace fields for pre-segmented input, else the Jieba cut with the
    given resources (default: the shipped ones)."""
    options = TermOptions(
        paths=paths,
        search=search,
        drop_stop_words=not keep_stop_words,
        pretokenized=pretokenized,
        normalize=normalize,
        mode=mode,
        fold=fold,
    )
    return options.build()


# A model file holds statistics, not how its terms were cut: every model file
# the command has written without term options holds the words of the cut.
MODEL_FILE_TERMS = TermOptions(mode="words", fold=None)


def _term_options(args: argparse.Namespace, model_file: bool = False) -> TermOptions:
    """The term options the arguments give. Where they say nothing: the
    terms of a bare model file when the command writes or reads one
    (`model_file`), else the index defaults (an index records its options)."""
    if args.pretokenized:
        return TermOptions(pretokenized=True)
    defaults = MODEL_FILE_TERMS if model_file else INDEX_DEFAULTS
    fold = getattr(args, "fold", None) or defaults.fold
    return TermOptions(
        paths=_resource_paths(args),
        search=args.search,
        drop_stop_words=not args.keep_stop_words,
        normalize=getattr(args, "normalize", False),
        mode=getattr(args, "mode", None) or defaults.mode,
        fold=None if fold == "none" else fold,
    )


def _tokenizer(args: argparse.Namespace, model_file: bool = False) -> Tokenize:
    try:
        return _term_options(args, model_file).build()
    except FileNotFoundError as exc:
        raise CommandError(str(exc)) from None


def _load_model(path: str) -> vivividodor.BM25:
    """The BM25 model of a file written by `dump`; a file that is not one
    raises ModelFileError, one line naming the file."""
    return models.open_model(path)


def _milvus(args: argparse.Namespace, **kwargs: Any) -> "MilvusIndex":
    return _milvus_call(args, lambda m: m.MilvusIndex(args.milvus, args.collection, **kwargs), "cannot open")


def _milvus_call(args: argparse.Namespace, action: Callable[[Any], Any], failing: str = "") -> Any:
    """action(the milvus module), its failures as one line."""
    import logging

    from .. import milvus

    # pymilvus and Milvus Lite log a failed call with a traceback; the error is reported once, here.
    for name in ("pymilvus", "milvus_lite"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    try:
        return action(milvus)
    except CommandError:
        raise
    except (ImportError, milvus.MilvusDatabaseError) as exc:
        raise CommandError(str(exc)) from None
    except Exception as exc:  # the client's own failure types
        if failing:
            raise CommandError(f"{failing} Milvus at {args.milvus}: {exc}") from None
        raise _milvus_failure(args, exc) from None


def _milvus_failure(args: argparse.Namespace, exc: Exception) -> CommandError:
    return CommandError(f"Milvus {args.milvus} (collection {args.collection}): {exc}")


def _add_files_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="*", metavar="FILE", help="input files (default: standard input)")


def _add_resource_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("resources (default: the shipped ones)")
    group.add_argument("--resources", metavar="DIR", help="a directory written by build-resources")
    group.add_argument("--dict", metavar="FILE", help="main dictionary")
    group.add_argument("--hmm", metavar="FILE", help="HMM model")
    group.add_argument("--user-dict", metavar="FILES", help="user dictionaries, separated by '|' or ';' ('' for none)")
    group.add_argument("--idf", metavar="FILE", help="IDF table")
    group.add_argument("--stop-words", metavar="FILE", help="stop-word list")


def _add_term_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--search", action="store_true", help="use the query cut (adds sub-words of long words)")
    parser.add_argument("--keep-stop-words", action="store_true", help="keep stop words as terms")
    parser.add_argument("--normalize", action="store_true", help="NFKC and case folding of every term")
    parser.add_argument(
        "--mode",
        choices=MODES,
        help="terms: the words of the cut; plus their Chinese character pairs; plus the characters of words"
        f" no dictionary holds (default {INDEX_DEFAULTS.mode})",
    )
    parser.add_argument(
        "--fold",
        choices=(*FOLDS, "none"),
        help=f"map terms to one script after the cut, with OpenCC (default {INDEX_DEFAULTS.fold})",
    )
    parser.add_argument(
        "--pretokenized", action="store_true", help="input is already segmented: terms are separated by white space"
    )
    _add_resource_options(parser)


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def _model_parameter(name: str) -> Callable[[str], float]:
    def read(text: str) -> float:
        value = _number(text)
        fault = models.parameter_fault(name, value)
        if fault is not None:
            raise argparse.ArgumentTypeError(f"{text} is {fault}")
        return value

    return read


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is less than 1")
    return value


def _add_milvus_options(parser: argparse.ArgumentParser, text: str) -> None:
    parser.add_argument("--milvus", metavar="URI", help=f"{text}: a Milvus Lite file such as ./docs.db or a server URI")
    parser.add_argument(
        "--collection", default="vivividodor", metavar="NAME", help="Milvus collection (default vivividodor)"
    )


def _add_bm25_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--b", type=_model_parameter("b"), default=0.75, help="length normalisation, 0 to 1 (default 0.75)"
    )
    parser.add_argument(
        "--k1", type=_model_parameter("k1"), default=1.2, help="term-frequency saturation, 0 or more (default 1.2)"
    )
