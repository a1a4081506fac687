"""Index a corpus on a Dask cluster (`dask.distributed`).

BM25 statistics are sums, so every partition of a corpus is tokenised and
counted on its own worker, the partitions' statistics are merged exactly
(`ModelStats.add`), and each partition is then encoded with the merged
model and written as a Parquet file. The model is the one a single process
would train on the whole corpus, byte for byte.

    from vivividodor_kit.cluster import TermOptions, connect, index_corpus

    with connect("local:2") as client:
        result = index_corpus(["corpus.txt"], TermOptions(), client=client,
                              vectors_dir="vectors")
    result.model.dump("model.json")

Without a client the same steps run one after the other in this process.
Workers must see the input files, the resource files and the output
directory at the same paths as the caller (a shared file system).
"""

from __future__ import annotations

import contextlib
import glob
import itertools
import json
import logging
import os
import threading
import uuid
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import vivividodor

from . import _replace
from ._progress import progress_bar
from .errors import ClusterError, CorpusError
from .formats import decode_line
from .ids import term_id
from .models import ModelStats, load_model, parameters_problem
from .term_options import TermOptions

if TYPE_CHECKING:
    from .index import SparseIndex

__all__ = [
    "ClusterError",
    "CorpusError",
    "FileBlock",
    "IndexResult",
    "SparseVectors",
    "TermOptions",
    "connect",
    "file_blocks",
    "index_corpus",
    "read_vectors",
]

DEFAULT_BLOCKSIZE = 16 * 2**20
MANIFEST = "_vectors.json"
MODEL_FILE = "_model.json"
COLUMNS = ("terms", "term_ids")


def _needs(module: str) -> Any:
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        raise ImportError(f"{module} is needed to index on a cluster: pip install 'vivividodor[cluster]'") from None


# --------------------------------------------------------------------------
# Terms, built once per worker process


_WORD_TERMS = TermOptions()  # the default: the words of the cut
_TOKENIZERS: Dict[TermOptions, Callable[[str], List[str]]] = {}
_MODELS: Dict[str, vivividodor.BM25] = {}
_CACHE_LOCK = threading.Lock()


def _tokenizer(options: TermOptions) -> Callable[[str], List[str]]:
    with _CACHE_LOCK:
        tokenize = _TOKENIZERS.get(options)
        if tokenize is None:
            tokenize = options.build()
            _TOKENIZERS[options] = tokenize
        return tokenize


def _terms(options: TermOptions, texts: Sequence[str]) -> List[List[str]]:
    """The terms of each text; the one place where a partition meets its tokenizer."""
    tokenize = _tokenizer(options)
    return [tokenize(text) for text in texts]


def _model(key: str, text: str) -> vivividodor.BM25:
    """The merged model, loaded once per worker process and run."""
    with _CACHE_LOCK:
        model = _MODELS.get(key)
        if model is None:
            _MODELS.clear()  # only the current run's model is worth keeping
            model = _MODELS[key] = vivividodor.BM25()
            model.load(text)
        return model


# --------------------------------------------------------------------------
# Partitions of text files


class FileBlock(NamedTuple):
    """The lines of `path` that start at a byte offset in [start, end)."""

    path: str
    start: int
    end: int


def file_blocks(files: Sequence[str], blocksize: int = DEFAULT_BLOCKSIZE) -> List[FileBlock]:
    """Split files into blocks of about `blocksize` bytes, in file order."""
    if blocksize < 1:
        raise ValueError("blocksize must be at least 1")
    blocks: List[FileBlock] = []
    for name in files:
        path = os.path.abspath(name)
        size = os.path.getsize(path)  # OSError naming the file when it is missing
        if os.path.isdir(path):
            raise IsADirectoryError(21, "Is a directory", name)
        blocks.extend(FileBlock(path, start, min(start + blocksize, size)) for start in range(0, size, blocksize))
        if size == 0:
            blocks.append(FileBlock(path, 0, 0))
    return blocks


def _block_lines(block: FileBlock) -> List[str]:
    """The block's lines without line ends, as the command reads a file: a
    CR before the LF goes, so does a byte-order mark at the start."""
    with open(block.path, "rb") as handle:
        position = block.start
        if position > 0:
            handle.seek(position - 1)
            if handle.read(1) != b"\n":  # the line under way belongs to the block before
                position += len(handle.readline())
        if position >= block.end:
            return []
        data = handle.read(block.end - position)
        if not data.endswith(b"\n"):
            data += handle.readline()
    pieces = data.split(b"\n")
    if pieces[-1] == b"":
        pieces.pop()
    lines = []
    for number, raw in enumerate(pieces):
        try:
            lines.append(decode_line(raw, block.start == 0 and number == 0))
        except UnicodeDecodeError:
            raise CorpusError(f"{block.path}:{_line_number(block.path, position) + number}: not valid UTF-8") from None
    return lines


def _line_number(path: str, offset: int) -> int:
    """The number (from 1) of the line that starts at byte `offset`."""
    with open(path, "rb") as handle:
        return handle.read(offset).count(b"\n") + 1


Part = Union[FileBlock, Sequence[str]]


def _texts(part: Part) -> Sequence[str]:
    if isinstance(part, FileBlock):
        return _block_lines(part)
    if hasattr(part, "compute"):  # a partition of a bag, run without a cluster
        return list(part.compute())
    return part


# --------------------------------------------------------------------------
# The two passes; each function runs on a worker, for one partition


class PartStats(NamedTuple):
    stats: ModelStats
    documents: int  # documents (lines) in the partition, those without terms included


def _train_part(part: Part, options: TermOptions, b: float, k1: float) -> PartStats:
    texts = _texts(part)
    counts: Counter[str] = Counter()
    documents = total = 0
    for terms in _terms(options, texts):
        if terms:  # as the command does, a line without terms trains nothing
            counts.update(terms)
            documents += 1
            total += len(terms)
    return PartStats(ModelStats(b, k1, documents, total, counts), len(texts))


def _encode_part(
    part: Part,
    options: TermOptions,
    model_key: str,
    model_text: str,
    first_id: int,
    directory: str,
    name: str,
    columns: Tuple[str, ...],
) -> int:
    """Encode the partition's documents and write them to `directory/name`;
    returns the number of rows. Documents without terms get no row."""
    np = _needs("numpy")
    pa = _needs("pyarrow")
    pq = _needs("pyarrow.parquet")
    model = _model(model_key, model_text)
    ids: List[int] = []
    terms: List[str] = []  # the rows' entries one after the other
    weights: List[float] = []
    offsets = [0]
    for offset, tokens in enumerate(_terms(options, _texts(part))):
        if not tokens:
            continue
        vector = model.encode_document(tokens)
        ids.append(first_id + offset)
        terms.extend(vector)
        weights.extend(vector.values())
        offsets.append(len(terms))
    row_offsets = pa.array(offsets, pa.int64())
    flat_terms = pa.array(terms, pa.string())
    data: Dict[str, Any] = {"doc_id": pa.array(ids, pa.int64())}
    if "terms" in columns:
        data["terms"] = pa.LargeListArray.from_arrays(row_offsets, flat_terms)
    if "term_ids" in columns:
        # Each distinct term is hashed once: a partition repeats its vocabulary many times.
        encoded = flat_terms.dictionary_encode()
        hashes = np.array([term_id(t) for t in encoded.dictionary.to_pylist()], dtype=np.uint32)
        term_ids = hashes[np.asarray(encoded.indices, dtype=np.int64)] if terms else hashes
        data["term_ids"] = pa.LargeListArray.from_arrays(row_offsets, pa.array(term_ids, pa.uint32()))
    data["weights"] = pa.LargeListArray.from_arrays(row_offsets, pa.array(weights, pa.float64()))
    # A retried task may find the file of a worker that died while writing it.
    partial = os.path.join(directory, f".{name}.{uuid.uuid4().hex}")
    pq.write_table(pa.table(data), partial)
    os.replace(partial, os.path.join(directory, name))
    return len(ids)


# --------------------------------------------------------------------------
# The run


@dataclass
class IndexResult:
    model: vivividodor.BM25  # the merged model, exactly (its average is not rounded)
    stats: ModelStats
    documents: int  # input documents, those without terms included
    vectors_dir: Optional[str] = None

    @property
    def empty(self) -> int:
        return self.documents - self.stats.doc_count


# For a local cluster that runs one batch job: the workers' sampling profiler
# (a stack sample every 10 ms) and the frequent event-loop and system
# monitors only feed the dashboard, and cost a few percent of a core in every
# process. Workers of an existing cluster take the same settings from their
# environment, e.g. DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED=False.
BATCH_SETTINGS = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "500ms",
    "distributed.admin.system-monitor.interval": "2s",
    "distributed.worker.memory.monitor-interval": "500ms",
}


# distributed and the event loops it runs on.
_CLUSTER_LOGGERS = ("distributed", "tornado", "asyncio")


def silence_cluster_logging() -> None:
    """From now on, no reports from distributed and its event loops: after an
    interrupt, tearing a cluster down with work in flight reports
    CancelledError and the like, on the loop's thread and in exit hooks,
    while the interrupt is the one thing to tell."""
    for name in _CLUSTER_LOGGERS:
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)


@contextlib.contextmanager
def _quiet_if_interrupted() -> Iterator[None]:
    try:
        yield
    except BaseException as exc:
        if not isinstance(exc, Exception):  # KeyboardInterrupt, SIGTERM, ...
            silence_cluster_logging()
        raise


class _CancellationReports(logging.Filter):
    """Drops a worker's reports of tasks cancelled under it: a cluster closed
    with work in flight (after an interrupt) reports each of them on the
    terminal it shares with us."""

    def filter(self, record: logging.LogRecord) -> bool:
        return "CancelledError" not in record.getMessage()


def _quiet_worker_cancellations() -> None:
    logger = logging.getLogger("distributed.worker.state_machine")
    if not any(isinstance(f, _CancellationReports) for f in logger.filters):
        logger.addFilter(_CancellationReports())


@contextlib.contextmanager
def connect(address: str) -> Iterator[Any]:
    """A `distributed.Client` for a scheduler address, or for `local:N`, a
    cluster of N worker processes on this machine (closed afterwards).
    Interrupted, it silences distributed's logging for good (see
    `silence_cluster_logging`) before the teardown."""
    distributed = _needs("distributed")
    if address.startswith("local:"):
        try:
            workers = int(address[len("local:") :])
        except ValueError:
            workers = 0
        if workers < 1:
            raise ValueError(f"--dask {address}: expected local:N with N at least 1")
        with _needs("dask").config.set(BATCH_SETTINGS):
            cluster = _local_cluster(distributed, workers)
        with _quiet_if_interrupted():  # an interrupt during the teardown too
            try:
                with distributed.Client(cluster) as client, _quiet_if_interrupted():
                    client.run(_quiet_worker_cancellations)  # our own workers only
                    yield client
            finally:
                cluster.close()
    else:
        with distributed.Client(address) as client, _quiet_if_interrupted():
            yield client


def _local_cluster(distributed: Any, workers: int) -> Any:
    spec_cluster = distributed.SpecCluster
    before = set(spec_cluster._instances)
    try:
        with _quiet_if_interrupted():
            # Any free port: another cluster on this machine may hold the usual one.
            return distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
            )
    except BaseException:
        # Interrupted while starting: close what was made, quietly, so that the
        # exit hook of distributed does not fail on workers that never started.
        for cluster in set(spec_cluster._instances) - before:
            with contextlib.suppress(Exception):
                cluster.close(timeout=5)
            cluster.shutdown_on_close = False
        raise


def dashboard_link(client: Any) -> Optional[str]:
    """Where the cluster's dashboard is, when its scheduler can show one."""
    try:
        __import__("bokeh")
    except ImportError:  # the scheduler serves no dashboard without it
        return None
    return getattr(client, "dashboard_link", None)


def _partitions(source: Any, blocksize: int) -> List[Any]:
    """Partitions of the source: file blocks for file names, one delayed
    list per partition for a Dask bag."""
    if isinstance(source, (str, os.PathLike)):
        source = [source]
    if hasattr(source, "to_delayed"):
        return list(source.to_delayed())
    return list(file_blocks([os.fspath(f) for f in source], blocksize))


def _run(
    client: Any,
    function: Callable[..., Any],
    calls: List[Tuple[Any, ...]],
    label: str,
    progress: Optional[bool],
    take: Callable[[int, Any], None],
) -> None:
    """Run function(*call) for each call, on the cluster or here, and hand
    each result to take(index of the call, result) as it arrives, so that
    no more than one partition's result is held here at a time."""
    bar = progress_bar(len(calls), label, "part", progress)
    try:
        if client is None:
            for index, call in enumerate(calls):
                take(index, function(*call))
                bar.update(1)
            return
        distributed = _needs("distributed")
        dask = _needs("dask")
        futures = client.compute([dask.delayed(function, pure=False)(*call) for call in calls])
        position = {future.key: index for index, future in enumerate(futures)}
        try:
            for future in distributed.as_completed(futures):
                take(position[future.key], future.result())
                future.release()
                bar.update(1)
        except distributed.KilledWorker as exc:
            raise ClusterError(f"{label}: workers died while running a task too often, giving up ({exc})") from None
        finally:
            for future in futures:
                future.release()
    finally:
        bar.close()


def stage_vectors(outputs: _replace.Outputs, vectors_dir: str, overwrite: bool = False) -> str:
    """The staging of the vectors directory `vectors_dir` as one of `outputs`:
    an existing one is replaced only if it holds vectors of ours (and
    `overwrite` says so) or nothing."""

    def check(destination: Path) -> None:
        ours = (destination / MANIFEST).is_file()
        if not destination.is_dir() or (any(destination.iterdir()) and not (overwrite and ours)):
            why = "it holds no vectors of ours" if not ours else "pass overwrite=True to replace it"
            raise FileExistsError(17, f"will not replace it: {why}", vectors_dir)

    name = glob.escape(os.path.basename(os.path.abspath(vectors_dir)))
    # .NAME.<hex>.tmp: the staging of earlier versions, swept as ours
    return str(outputs.directory(vectors_dir, check, (f".{name}.*.tmp", f".{name}.*.tmp.old")))


def index_corpus(
    source: Any,
    options: TermOptions = _WORD_TERMS,
    *,
    client: Any = None,
    b: float = 0.75,
    k1: float = 1.2,
    vectors_dir: Optional[str] = None,
    columns: Sequence[str] = COLUMNS,
    blocksize: int = DEFAULT_BLOCKSIZE,
    overwrite: bool = False,
    progress: Optional[bool] = None,
    outputs: Optional[_replace.Outputs] = None,
) -> IndexResult:
    """Train BM25 on a corpus and, with `vectors_dir`, write its documents'
    vectors as Parquet.

    `source` is a file name or a list of them (one document a line), or a
    Dask bag of document texts. Documents are numbered from 0 in input
    order; those without any term train nothing and get no row. `columns`
    chooses "terms" and/or "term_ids" beside "doc_id" and "weights". The
    vectors appear at `vectors_dir` only once complete, swapped with the old
    ones in one step: a failed or interrupted run leaves the old ones. With
    `outputs`, the vectors are staged there and go in place at its `commit`,
    with the caller's other outputs."""
    problem = parameters_problem(b, k1)
    if problem is not None:
        raise ValueError(problem)
    unknown = set(columns) - set(COLUMNS)
    if unknown or not columns:
        raise ValueError(f"columns must be chosen from {COLUMNS}, got {tuple(columns)}")
    parts = _partitions(source, blocksize)
    with contextlib.ExitStack() as stack:
        work = None
        own: Optional[_replace.Outputs] = None  # outputs of this call alone, put in place here
        if vectors_dir is not None:
            if outputs is None:
                outputs = own = stack.enter_context(_replace.Outputs())
            work = stage_vectors(outputs, vectors_dir, overwrite)
        stats = ModelStats(b, k1)
        per_part = [0] * len(parts)

        def count(index: int, part: PartStats) -> None:
            stats.add(part.stats)
            per_part[index] = part.documents

        _run(client, _train_part, [(p, options, b, k1) for p in parts], "count", progress, count)
        documents = sum(per_part)
        if stats.doc_count == 0:
            raise CorpusError("no input line has any term to index")
        model = stats.to_model()
        if work is not None:
            _write_vectors(client, parts, per_part, stats, work, columns, options, progress)
            model.dump(os.path.join(work, MODEL_FILE))
            if own is not None:
                own.commit()
    return IndexResult(model, stats, documents, vectors_dir)


def _write_vectors(
    client: Any,
    parts: List[Any],
    per_part: List[int],
    stats: ModelStats,
    work: str,
    columns: Sequence[str],
    options: TermOptions,
    progress: Optional[bool],
) -> None:
    """Encode every part with the merged model into Parquet files in `work`, and their manifest."""
    text = stats.to_text(precise=True)
    key = uuid.uuid4().hex
    if client is not None:
        [text_future] = client.scatter([text], broadcast=True)
    names = [f"part-{i:05d}.parquet" for i in range(len(parts))]
    first_ids = [0, *itertools.accumulate(per_part)][:-1]
    calls = [
        (p, options, key, text_future if client is not None else text, first, work, name, tuple(columns))
        for p, first, name in zip(parts, first_ids, names)
    ]
    rows = [0] * len(parts)
    _run(client, _encode_part, calls, "encode", progress, rows.__setitem__)
    for entry in os.listdir(work):  # files of workers that died while writing
        if entry not in names:
            os.remove(os.path.join(work, entry))
    manifest = {"parts": names, "rows": sum(rows), "documents": sum(per_part), "columns": list(columns)}
    with open(os.path.join(work, MANIFEST), "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, indent=1)


# --------------------------------------------------------------------------
# Reading the vectors back


@dataclass
class SparseVectors:
    """Document vectors in compressed rows: the entries of row i are
    positions indptr[i] to indptr[i + 1] of `weights` (and of `term_ids`
    and `term_codes`, where they were written). An entry's term is
    `vocabulary[term_codes[j]]`: the distinct terms are held once."""

    doc_ids: Any  # numpy int64
    indptr: Any  # numpy int64, one more than rows
    weights: Any  # numpy float64
    term_ids: Any = None  # numpy uint32
    term_codes: Any = None  # numpy int32, positions in `vocabulary`
    vocabulary: Optional[List[str]] = None
    model_path: Optional[str] = None
    _names: Any = field(default=None, init=False, repr=False)

    def __len__(self) -> int:
        return len(self.doc_ids)

    def _term_names(self) -> Any:
        if self.term_codes is None or self.vocabulary is None:
            raise ValueError("these vectors were written without terms")
        if self._names is None:
            np = _needs("numpy")
            self._names = np.empty(len(self.vocabulary), dtype=object)
            self._names[:] = self.vocabulary
        return self._names

    @property
    def terms(self) -> Optional[List[str]]:
        """The term of every entry, one after the other (made on demand)."""
        if self.term_codes is None:
            return None
        names: List[str] = self._term_names()[self.term_codes].tolist()
        return names

    def vector(self, row: int, by: str = "term") -> Dict[Any, float]:
        """Row `row` as a dict from term (by="term") or term id (by="id")."""
        if by not in ("term", "id"):
            raise ValueError(f'by must be "term" or "id", not {by!r}')
        start, end = int(self.indptr[row]), int(self.indptr[row + 1])
        values = self.weights[start:end].tolist()
        if by == "term":
            return dict(zip(self._term_names()[self.term_codes[start:end]].tolist(), values))
        if self.term_ids is None:
            raise ValueError("these vectors were written without term ids")
        return dict(zip(self.term_ids[start:end].tolist(), values))

    def to_index(
        self,
        texts: Optional[Sequence[str]] = None,
        *,
        tokenize: Optional[Callable[[str], List[str]]] = None,
        ids: Optional[Sequence[Any]] = None,
        metadata: Optional[Sequence[Dict[str, Any]]] = None,
    ) -> "SparseIndex":
        """A `SparseIndex` of these vectors (written with terms), searching with the merged model written beside
        them; `tokenize` cuts the queries as the documents were cut; `ids` and `metadata` as for its `fit`."""
        from scipy import sparse

        from .index import SparseIndex

        if self.model_path is None:
            raise ValueError("these vectors came without their model file")
        self._term_names()  # vectors without terms are refused here
        assert self.vocabulary is not None
        matrix = sparse.csr_matrix(
            (self.weights, self.term_codes, self.indptr), shape=(len(self), len(self.vocabulary))
        )
        return SparseIndex.from_matrix(
            load_model(self.model_path), matrix, self.vocabulary, texts, tokenize=tokenize, ids=ids, metadata=metadata
        )

    def vectors(self, by: str = "term") -> Iterator[Tuple[int, Dict[Any, float]]]:
        """(document id, vector) of every row, in document order."""
        for row in range(len(self)):
            yield int(self.doc_ids[row]), self.vector(row, by)


def read_vectors(directory: str) -> SparseVectors:
    """The vectors that `index_corpus` wrote to `directory`, read one part
    file at a time into numpy arrays (no Python object per entry)."""
    np = _needs("numpy")
    with open(os.path.join(directory, MANIFEST), encoding="utf-8") as handle:
        manifest = json.load(handle)
    vocabulary: Dict[str, int] = {}
    pieces: Dict[str, List[Any]] = {"doc_ids": [], "lengths": [], "weights": [], "term_ids": [], "term_codes": []}
    pool = _needs("pyarrow").default_memory_pool()
    for name in manifest["parts"]:
        _read_part(os.path.join(directory, name), vocabulary, pieces)
        pool.release_unused()  # the part's Arrow buffers, which the pool would keep

    def joined(key: str, dtype: Any) -> Any:
        parts = pieces.pop(key)  # let go of the parts as soon as they are joined
        return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)

    lengths = joined("lengths", np.int64)
    indptr = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    columns = manifest.get("columns", COLUMNS)
    return SparseVectors(
        doc_ids=joined("doc_ids", np.int64),
        indptr=indptr,
        weights=joined("weights", np.float64),
        term_ids=joined("term_ids", np.uint32) if "term_ids" in columns else None,
        term_codes=joined("term_codes", np.int32) if "terms" in columns else None,
        vocabulary=list(vocabulary) if "terms" in columns else None,
        model_path=os.path.join(directory, MODEL_FILE),
    )


def _read_part(path: str, vocabulary: Dict[str, int], pieces: Dict[str, List[Any]]) -> None:
    """Append one part file's columns to `pieces` as numpy arrays; its terms
    become positions in `vocabulary` (which gains the part's new terms)."""
    np = _needs("numpy")
    pq = _needs("pyarrow.parquet")
    table = pq.read_table(path)
    if table.num_rows == 0:
        return

    def entries(column: str) -> Any:
        return table.column(column).combine_chunks().flatten()

    weights = table.column("weights").combine_chunks()
    pieces["lengths"].append(np.asarray(weights.value_lengths(), dtype=np.int64))
    pieces["doc_ids"].append(np.asarray(table.column("doc_id").combine_chunks(), dtype=np.int64))
    pieces["weights"].append(np.asarray(weights.flatten(), dtype=np.float64))
    if "term_ids" in table.column_names:
        pieces["term_ids"].append(np.asarray(entries("term_ids"), dtype=np.uint32))
    if "terms" in table.column_names:
        encoded = entries("terms").dictionary_encode()
        # Only the part's distinct terms become Python strings.
        local = np.array([vocabulary.setdefault(t, len(vocabulary)) for t in encoded.dictionary.to_pylist()])
        pieces["term_codes"].append(local.astype(np.int32)[np.asarray(encoded.indices, dtype=np.int64)])
