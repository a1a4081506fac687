"""The `vivividodor` command: cut, index, encode, search, build-resources, demo.

Every subcommand prints its data on standard output; notes and errors go to
standard error, an error as one line, with a non-zero exit code (1 for a
failure, 2 for a wrong command line).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, TextIO, Tuple

import vivividodor

from . import __version__, _native, _replace, builder, formats, models, pruning
from ._progress import progress_bar
from ._types import Tokenize
from .errors import VivividodorError
from .index import Hit, IndexFormatError, SparseIndex, stage_directory
from .paths import ResourcePaths, default_paths, resource_paths
from .resource_dir import verify_resources
from .term_options import FOLDS, INDEX_DEFAULTS, MODES, TermOptions

if TYPE_CHECKING:
    from .milvus import MilvusIndex

PROG = "vivividodor"
SAMPLE_CORPUS = Path(__file__).resolve().parent / "data" / "sample_corpus.txt"
DEMO_QUERIES = ("明天的天气预报", "足球比赛的结果", "怎么做红烧肉", "人工智能和手机", "古代中国的历史", "西湖的风景")


class CommandError(VivividodorError):
    """A failure to report as one line on stderr."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line instead of usage + error
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


# --------------------------------------------------------------------------
# Input and output helpers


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


def _term_options(args: argparse.Namespace) -> TermOptions:
    """The term options the arguments give; the index defaults where they say nothing."""
    if args.pretokenized:
        return TermOptions(pretokenized=True)
    fold = getattr(args, "fold", None) or INDEX_DEFAULTS.fold
    return TermOptions(
        paths=_resource_paths(args),
        search=args.search,
        drop_stop_words=not args.keep_stop_words,
        normalize=getattr(args, "normalize", False),
        mode=getattr(args, "mode", None) or INDEX_DEFAULTS.mode,
        fold=None if fold == "none" else fold,
    )


def _tokenizer(args: argparse.Namespace) -> Tokenize:
    try:
        return _term_options(args).build()
    except FileNotFoundError as exc:
        raise CommandError(str(exc)) from None


def _load_model(path: str) -> vivividodor.BM25:
    """The BM25 model of a file written by `dump`; a file that is not one
    raises ModelFileError, one line naming the file."""
    return models.open_model(path)


# --------------------------------------------------------------------------
# Subcommands


def cmd_cut(args: argparse.Namespace) -> int:
    paths = _resource_paths(args)
    jieba = _native.open_jieba(paths)
    cut = jieba.cut_for_search if args.search else jieba.cut
    for _, _, line in _input_lines(args.files):
        words = cut(line)
        _write(json.dumps(words, ensure_ascii=False) if args.json else args.delimiter.join(words))
    return 0


class UsageError(CommandError):
    """A command line that asks for something impossible (exit code 2)."""


def _milvus(args: argparse.Namespace, **kwargs: Any) -> "MilvusIndex":
    return _milvus_call(args, lambda m: m.MilvusIndex(args.milvus, args.collection, **kwargs), "cannot open")


def _milvus_call(args: argparse.Namespace, action: Callable[[Any], Any], failing: str = "") -> Any:
    """action(the milvus module), its failures as one line."""
    import logging

    from . import milvus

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


def _check_milvus_lines(lines: Sequence[Tuple[str, int, str]]) -> None:
    """Refuse a corpus that Milvus cannot take whole, before anything is written."""
    from .milvus import MAX_TEXT_BYTES, first_too_long

    found = first_too_long(text for _, _, text in lines)
    if found is not None:
        name, number, _ = lines[found[0]]
        raise CommandError(
            f"{name}:{number}: a line of {found[1]} bytes is longer than Milvus keeps "
            f"in a text field ({MAX_TEXT_BYTES} bytes)"
        )


def _open_milvus_to_search(args: argparse.Namespace, index: Optional[SparseIndex], tokenize: Any) -> "MilvusIndex":
    """The collection, searched with the model given (-m or --index) or else
    the one stored with it; a given model unlike the stored one is noted."""
    from .milvus import MAX_TOP_K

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
        if client.tokenize is None:
            client.tokenize = _tokenizer(args)
    except BaseException:
        client.close()
        raise
    return client


def _milvus_failure(args: argparse.Namespace, exc: Exception) -> CommandError:
    return CommandError(f"Milvus {args.milvus} (collection {args.collection}): {exc}")


def _staged(stage: Callable[[], Path], failure: str) -> Path:
    """A staging made by `stage`; a destination that cannot take the output fails as one line."""
    try:
        return stage()
    except IndexFormatError as exc:
        raise CommandError(f"{failure}: {exc}") from None
    except OSError as exc:
        raise CommandError(f"{failure}: {exc.strerror or exc}") from None


def _dump_model(model: vivividodor.BM25, staging: Path, name: str) -> None:
    try:
        model.dump(str(staging))
    except RuntimeError as exc:
        raise CommandError(f"cannot write model {name}: {exc}") from None


def _commit(outputs: _replace.Outputs) -> None:
    try:
        outputs.commit()
    except OSError as exc:
        name = f"{exc.filename}: " if exc.filename else ""
        raise CommandError(
            f"cannot put the new outputs in place, the old ones are kept: {name}{exc.strerror or exc}"
        ) from None


def cmd_index(args: argparse.Namespace) -> int:
    if args.dask is not None or args.vectors is not None:
        return _index_in_parts(args)
    if not (args.output or args.index or args.milvus):
        raise CommandError("say where to write: -o MODEL, --index DIR or --milvus URI")
    # Every destination is checked, and staged beside, before the work; the
    # outputs go in place together at the end, or none of them does.
    with _replace.Outputs() as outputs:
        if args.output:
            model_file = _staged(lambda: outputs.file(args.output), f"cannot write model {args.output}")
        if args.index:
            _staged(lambda: stage_directory(outputs, args.index), f"cannot save the index in {args.index}")
        tokenize = _tokenizer(args)
        lines = list(_input_lines(args.files))
        texts = [line for _, _, line in lines]
        if args.milvus:
            _check_milvus_lines(lines)
        del lines
        index = SparseIndex(tokenize, b=args.b, k1=args.k1)
        progress = False if args.no_progress else None
        try:
            documents = index.fit(texts, threads=args.threads, progress=progress)
        except ValueError:
            raise CommandError("no input line has any term to index") from None
        if args.output:
            _dump_model(index.model, model_file, args.output)
        written = [args.output] if args.output else []
        if args.index:
            try:
                index.save(args.index, outputs=outputs)
            except (OSError, IndexFormatError) as exc:
                raise CommandError(f"cannot save the index in {args.index}: {exc}") from None
            written.append(args.index)
        if args.milvus:
            _fill_milvus(args, index, len(texts), progress)
            written.append(f"{args.milvus} (collection {args.collection})")
        _commit(outputs)
    empty = len(texts) - documents
    left_out = f" ({empty} lines without terms left out)" if empty else ""
    _note(f"indexed {documents} documents into {', '.join(written)}{left_out}")
    return 0


def _fill_milvus(args: argparse.Namespace, index: SparseIndex, total: int, progress: Any) -> None:
    """A new collection filled from the index, switched in under the name
    only once whole (the old one answers until then)."""
    bar = progress_bar(total, "Milvus", " docs", progress)

    def fill(milvus: Any) -> Any:
        return milvus.MilvusIndex.from_index(index, args.milvus, args.collection, replace=True, progress=bar.update)

    try:
        _milvus_call(args, fill).close()
    finally:
        bar.close()


def _index_in_parts(args: argparse.Namespace) -> int:
    """index on a Dask cluster (--dask), or with Parquet vectors (--vectors)."""
    from . import cluster

    if not args.files or "-" in args.files:
        raise CommandError("--dask and --vectors read input files, not standard input")
    if not args.output:
        raise CommandError("--dask and --vectors need the model file to write: -o MODEL")
    if args.index or args.milvus:
        raise CommandError("--dask and --vectors do not go with --index or --milvus")
    options = _term_options(args)
    with _replace.Outputs() as outputs:
        model_file = _staged(lambda: outputs.file(args.output), f"cannot write model {args.output}")
        if args.vectors is not None:
            vectors = args.vectors
            _staged(lambda: Path(cluster.stage_vectors(outputs, vectors, True)), f"cannot write vectors {vectors}")
        try:
            with contextlib.ExitStack() as stack:
                client = stack.enter_context(cluster.connect(args.dask)) if args.dask is not None else None
                if client is not None and cluster.dashboard_link(client):
                    _note(f"Dask dashboard: {cluster.dashboard_link(client)}")
                result = cluster.index_corpus(
                    args.files,
                    options,
                    client=client,
                    b=args.b,
                    k1=args.k1,
                    vectors_dir=args.vectors,
                    overwrite=True,
                    outputs=outputs,
                )
        except (cluster.CorpusError, cluster.ClusterError, ValueError, ImportError) as exc:
            raise CommandError(str(exc)) from None
        _dump_model(result.model, model_file, args.output)
        _commit(outputs)
    left_out = f" ({result.empty} lines without terms left out)" if result.empty else ""
    vectors_note = f", vectors into {args.vectors}" if args.vectors is not None else ""
    _note(f"indexed {result.stats.doc_count} documents into {args.output}{vectors_note}{left_out}")
    return 0


def cmd_encode(args: argparse.Namespace) -> int:
    model = _load_model(args.model)
    tokenize = _tokenizer(args)
    encode = model.encode_query if args.query else model.encode_document
    for _, _, line in _input_lines(args.files):
        _write(json.dumps(encode(tokenize(line)), ensure_ascii=False))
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


def cmd_search(args: argparse.Namespace) -> int:
    words = list(args.queries)
    if args.index or args.milvus:
        corpus = None
    elif words:
        corpus = words.pop(0)
    else:
        raise CommandError("give a CORPUS file, --index DIR or --milvus URI")
    # Queries are cut as the saved index was built, unless options say otherwise.
    tokenize = _tokenizer(args) if (_term_options_given(args) or not (args.index or args.milvus)) else None
    if args.index:
        try:
            index = SparseIndex.load(args.index, tokenize)
        except (IndexFormatError, OSError) as exc:
            raise CommandError(str(exc)) from None
        if index.tokenize is None:
            index.tokenize = _tokenizer(args)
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


def _milvus_search(args: argparse.Namespace, client: "MilvusIndex", queries: Sequence[str]) -> Any:
    return _milvus_call(args, lambda m: client.search_many(queries, args.top_k))


def _print_answers(queries: Sequence[str], results: Sequence[Sequence[Hit]], as_json: bool) -> None:
    for query, hits in zip(queries, results):
        _print_hits(query, hits, as_json)
    _to_stdout(lambda out: out.flush())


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


def cmd_build(args: argparse.Namespace) -> int:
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


def cmd_demo(args: argparse.Namespace) -> int:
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


# --------------------------------------------------------------------------
# The command line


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


def _non_negative(text: str) -> float:
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


# Beyond this, smoothing swamps every count and the sums of the model's
# probabilities overflow.
MAX_SMOOTHING = 1e100


def _smoothing(text: str) -> float:
    value = _number(text)
    if not 0 < value <= MAX_SMOOTHING:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number up to {MAX_SMOOTHING:g}")
    return value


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


# --- serve: the search service (the `serve` extra) ---
def cmd_serve(args: argparse.Namespace) -> int:
    try:
        from .collection import Collection
        from .serve import Limits, serve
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


def _add_serve_command(sub: Any) -> None:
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
    p.set_defaults(run=cmd_serve)


# --- end of serve ---


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Chinese word segmentation and BM25 sparse vectors.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    p = sub.add_parser("cut", help="cut lines into words", description="Cut each input line into words.")
    p.add_argument("files", nargs="*", metavar="FILE", help="input files (default: standard input)")
    p.add_argument("--search", action="store_true", help="the query cut: long words and their sub-words")
    p.add_argument("--delimiter", default=" / ", help="between words (default ' / ')")
    p.add_argument("--json", action="store_true", help="print each line's words as a JSON list")
    _add_resource_options(p)
    p.set_defaults(run=cmd_cut)

    p = sub.add_parser(
        "index",
        help="train BM25 on documents; save the model, a search index or both",
        description="Cut each input line (one document a line), train BM25 and dump the model "
        "(-o), save a search index (--index) and/or fill a Milvus collection (--milvus).",
    )
    p.add_argument("files", nargs="*", metavar="FILE", help="input files (default: standard input)")
    p.add_argument("-o", "--output", metavar="MODEL", help="model file to write")
    p.add_argument("--index", metavar="DIR", help="save a search index in DIR (replaced whole if it exists)")
    _add_milvus_options(p, "fill this Milvus collection (replaced once the new one is whole)")
    p.add_argument("--threads", type=_positive_int, metavar="N", help="cutting threads (default: one per processor)")
    p.add_argument(
        "--no-progress",
        action="store_true",
        help="no progress bar (there is none anyway when stderr is not a terminal)",
    )
    p.add_argument(
        "--dask",
        metavar="ADDRESS",
        help="index on a Dask cluster: a scheduler address, or local:N for N local worker processes",
    )
    p.add_argument("--vectors", metavar="DIR", help="also write each document's vector as Parquet files in DIR")
    _add_bm25_options(p)
    _add_term_options(p)
    p.set_defaults(run=cmd_index)

    p = sub.add_parser(
        "encode",
        help="encode lines into sparse vectors (JSON lines)",
        description="Encode each input line as a document or a query: one JSON object a line.",
    )
    p.add_argument("files", nargs="*", metavar="FILE", help="input files (default: standard input)")
    p.add_argument("-m", "--model", required=True, metavar="MODEL", help="model file written by index")
    kind = p.add_mutually_exclusive_group(required=True)
    kind.add_argument("--query", action="store_true", help="encode queries (idf weights)")
    kind.add_argument("--document", action="store_true", help="encode documents (term-frequency weights)")
    _add_term_options(p)
    p.set_defaults(run=cmd_encode)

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
    p.set_defaults(run=cmd_search)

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
    p.add_argument("--no-check", action="store_true", help="do not load the result into vivividodor.Jieba")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None, help="always show progress")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show progress")
    p.set_defaults(run=cmd_build)

    p = sub.add_parser(
        "demo",
        help="index the sample corpus and answer a few queries",
        description="Index the sample corpus with the shipped resources and answer queries.",
    )
    p.add_argument("queries", nargs="*", metavar="QUERY", help="your own queries (default: a few built in)")
    p.add_argument("-k", "--top-k", type=_positive_int, default=3, help="results per query (default 3)")
    p.set_defaults(run=cmd_demo)
    _add_serve_command(sub)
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


def _silence_stdout() -> None:
    """After the reader of our output went away, or writing failed, let the
    interpreter's final flush go nowhere instead of failing again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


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


if __name__ == "__main__":
    sys.exit(main())
