"""build-resources: the five resource files from a corpus or word lists."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Optional

from .. import builder, pruning
from ._common import PROG, CommandError, _note, _number


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "build-resources",
        help="build the five resource files",
        description="Build dictionary, HMM model, user dictionary, IDF table and stop words.",
    )
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--corpus", nargs="+", metavar="FILE", help="segmented text or CoNLL-U files")
    source.add_argument("--frequencies", nargs="+", metavar="FILE", help="'word frequency [tag]' lists")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="directory to write")
    p.add_argument(
        "--format",
        choices=("auto", "text", "conllu"),
        default="auto",
        help="corpus format (default: by the .conllu suffix)",
    )
    p.add_argument(
        "--idf-unit",
        choices=("sentence", "document"),
        default="sentence",
        help="what counts as a document for the IDF of a corpus (default sentence)",
    )
    p.add_argument("--stop-words", metavar="FILE", help="stop words, one a line (default: the built-in list)")
    p.add_argument("--user-words", metavar="FILE", help="user dictionary lines to ship (default: none)")
    p.add_argument(
        "--min-frequency",
        type=_non_negative,
        metavar="N",
        help="leave rarer words out of the dictionary (default 1 for a corpus, 0 for lists)",
    )
    p.add_argument("--smoothing", type=_smoothing, default=1.0, help="additive smoothing of the HMM (default 1)")
    p.add_argument("--default-tag", default="x", help="tag of words given without one (default x)")
    p.add_argument("--skip-bad-lines", action="store_true", help="report bad input lines and go on without them")
    _add_pruning_options(p)
    _add_numeral_options(p)
    p.add_argument("--no-check", action="store_true", help="do not load the result into vivividodor.Jieba")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None, help="always show progress")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show progress")
    p.set_defaults(run=run)


def _add_pruning_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--prune",
        action="store_true",
        help="drop phrases from the lists: entries made of other entries of 2+ characters, "
        "and entries not clearly likelier than their best split",
    )
    p.add_argument(
        "--margin",
        type=float,
        metavar="M",
        help=f"with --prune: keep an entry of two characters only if its log probability is M "
        f"above its best split (default {pruning.DEFAULT_MARGIN:g})",
    )
    p.add_argument(
        "--long-margin",
        type=float,
        metavar="M",
        help=f"with --prune: the same for longer entries (default {pruning.DEFAULT_LONG_MARGIN:g})",
    )
    p.add_argument(
        "--single-share",
        type=float,
        metavar="S",
        help=f"with --prune: share of one-character words in the HMM training "
        f"(default {pruning.DEFAULT_SINGLE_SHARE:g})",
    )
    p.add_argument(
        "--keep-compounds",
        action="store_true",
        help="with --prune: keep entries made of other entries of 2+ characters",
    )


def _add_numeral_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--measure-numerals",
        type=int,
        metavar="N",
        help=f"with --prune: a character that follows N numerals in entries of two characters "
        f"is a measure word, and a numeral with it is dropped "
        f"(default {pruning.DEFAULT_MEASURE_NUMERALS})",
    )
    p.add_argument(
        "--numeral-word-ratio",
        type=float,
        metavar="R",
        help=f"with --prune: keep a numeral with a measure word that is R times as frequent as the "
        f"measure word after all the other numerals together (default {pruning.DEFAULT_NUMERAL_WORD_RATIO:g})",
    )
    p.add_argument(
        "--keep-numeral-phrases",
        action="store_true",
        help="with --prune: keep numerals with measure words and demonstratives with numerals",
    )
    p.add_argument(
        "--keep-longer-numeral-phrases",
        action="store_true",
        help="with --prune: drop such pairs only as entries of two characters, "
        "not longer counted phrases (五十岁, 第一次, 这几天)",
    )


def run(args: argparse.Namespace) -> int:
    rules = _pruning_rules(args)
    common = dict(
        stop_words=args.stop_words,
        user_words=args.user_words,
        smoothing=args.smoothing,
        default_tag=args.default_tag,
        skip_bad_lines=args.skip_bad_lines,
        check=not args.no_check,
        progress=args.progress,
        report=lambda message: print(f"{PROG}: {message}", file=sys.stderr),
    )
    if args.min_frequency is not None:
        common["min_frequency"] = args.min_frequency
    if args.corpus:
        report = builder.build_from_corpus(
            args.corpus, args.output, corpus_format=args.format, idf_unit=args.idf_unit, **common
        )
    else:
        report = builder.build_from_frequencies(args.frequencies, args.output, rules=rules, **common)
    _note(report.summary())
    return 0


def _pruning_rules(args: argparse.Namespace) -> Optional[pruning.PruningRules]:
    """The rules asked for by --prune and the options that tune it."""
    tuned = (
        any(
            v is not None
            for v in (args.margin, args.long_margin, args.single_share, args.measure_numerals, args.numeral_word_ratio)
        )
        or args.keep_compounds
        or args.keep_numeral_phrases
        or args.keep_longer_numeral_phrases
    )
    if not (args.prune or tuned):
        return None
    if args.corpus:
        raise CommandError("--prune and its options work on --frequencies lists, not on a corpus")
    try:
        return pruning.PruningRules(
            drop_compounds=not args.keep_compounds,
            margin=pruning.DEFAULT_MARGIN if args.margin is None else args.margin,
            long_margin=pruning.DEFAULT_LONG_MARGIN if args.long_margin is None else args.long_margin,
            single_share=pruning.DEFAULT_SINGLE_SHARE if args.single_share is None else args.single_share,
            measure_numerals=None
            if args.keep_numeral_phrases
            else pruning.DEFAULT_MEASURE_NUMERALS
            if args.measure_numerals is None
            else args.measure_numerals,
            longer_numeral_phrases=not args.keep_longer_numeral_phrases,
            numeral_word_ratio=pruning.DEFAULT_NUMERAL_WORD_RATIO
            if args.numeral_word_ratio is None
            else args.numeral_word_ratio,
        )
    except pruning.PruningError as exc:
        raise CommandError(str(exc)) from None


def _non_negative(text: str) -> float:
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


MAX_SMOOTHING = 1e100


def _smoothing(text: str) -> float:
    value = _number(text)
    if not 0 < value <= MAX_SMOOTHING:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number up to {MAX_SMOOTHING:g}")
    return value
