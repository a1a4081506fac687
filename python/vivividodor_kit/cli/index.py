"""index: train BM25 on documents; save the model, a search index, a Milvus
collection, or train on a Dask cluster."""

from __future__ import annotations

import argparse
import contextlib
from pathlib import Path
from typing import Any, Callable, Sequence, Tuple

import vivividodor

from .. import _replace
from .._progress import progress_bar
from ..index import IndexFormatError, SparseIndex, stage_directory
from ._common import (
    CommandError,
    _add_bm25_options,
    _add_files_argument,
    _add_milvus_options,
    _add_term_options,
    _input_lines,
    _milvus_call,
    _note,
    _positive_int,
    _term_options,
    _tokenizer,
)


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "index",
        help="train BM25 on documents; save the model, a search index or both",
        description="Cut each input line (one document a line), train BM25 and dump the model "
        "(-o), save a search index (--index) and/or fill a Milvus collection (--milvus).",
    )
    _add_files_argument(p)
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
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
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
        tokenize = _tokenizer(args, model_file=bool(args.output))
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


def _check_milvus_lines(lines: Sequence[Tuple[str, int, str]]) -> None:
    """Refuse a corpus that Milvus cannot take whole, before anything is written."""
    from ..milvus import MAX_TEXT_BYTES, first_too_long

    found = first_too_long(text for _, _, text in lines)
    if found is not None:
        name, number, _ = lines[found[0]]
        raise CommandError(
            f"{name}:{number}: a line of {found[1]} bytes is longer than Milvus keeps "
            f"in a text field ({MAX_TEXT_BYTES} bytes)"
        )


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
    from .. import cluster

    if not args.files or "-" in args.files:
        raise CommandError("--dask and --vectors read input files, not standard input")
    if not args.output:
        raise CommandError("--dask and --vectors need the model file to write: -o MODEL")
    if args.index or args.milvus:
        raise CommandError("--dask and --vectors do not go with --index or --milvus")
    options = _term_options(args, model_file=True)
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
