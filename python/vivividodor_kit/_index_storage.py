"""A saved index: a directory of JSON and numpy files, described last by
`index.json` with a checksum of each; written staged and put in place whole,
read through one handle so that a save meanwhile is never mixed in."""

from __future__ import annotations

import contextlib
import json
import os
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

import numpy as np
import scipy.sparse as sp

import vivividodor

from . import _replace, models
from ._index_documents import DocId, checked_ids, checked_metadata
from ._types import PathLike, Tokenize
from .errors import IndexFormatError
from .resource_dir import differing_files, file_digest
from .term_options import TermOptions

FORMAT_NAME = "vivividodor-sparse-index"
FORMAT_VERSION = 1
# Files of a saved index directory.
META_FILE = "index.json"
MODEL_FILE = "model.json"
TERMS_FILE = "terms.json"
DOCUMENTS_FILE = "documents.jsonl"
IDS_FILE = "ids.json"
METADATA_FILE = "metadata.jsonl"
INDPTR_FILE = "postings_indptr.npy"
DOCS_FILE = "postings_docs.npy"
WEIGHTS_FILE = "postings_weights.npy"


class Contents(NamedTuple):
    """What a saved index holds."""

    model: vivividodor.BM25
    terms: List[str]  # in column order
    postings: Any  # terms x documents, compressed rows
    documents: int
    texts: Optional[List[str]]
    ids: Optional[List[DocId]]
    metadata: Optional[List[Dict[str, Any]]]
    tokenizer: Optional[Dict[str, Any]]  # the term options' description, None for another tokenizer


def check_consistent(postings: Any, terms: int, documents: int, texts: Optional[List[str]]) -> None:
    """Refuse to save an index whose parts do not fit together."""
    problems = []
    if postings.shape != (terms, documents) and not (documents == 0 and postings.nnz == 0):
        problems.append(f"{postings.shape[0]} x {postings.shape[1]} postings for {terms} terms")
    if texts is not None and len(texts) != documents:
        problems.append(f"{len(texts)} texts for {documents} documents")
    if problems:
        raise ValueError(f"the index is inconsistent ({'; '.join(problems)}): not saving it")


def write_index(directory: Path, contents: Contents) -> None:
    """Write the index's files into `directory` (a staging directory)."""
    try:
        contents.model.dump(str(directory / MODEL_FILE))
    except RuntimeError as exc:
        raise OSError(f"cannot write {directory / MODEL_FILE}: {exc}") from None
    _write_file(directory / TERMS_FILE, lambda f: f.write(json.dumps(contents.terms, ensure_ascii=False)))
    names = [MODEL_FILE, TERMS_FILE]
    if contents.texts is not None:
        texts = contents.texts
        _write_file(
            directory / DOCUMENTS_FILE, lambda f: f.writelines(json.dumps(t, ensure_ascii=False) + "\n" for t in texts)
        )
        names.append(DOCUMENTS_FILE)
    names.extend(_write_extras(directory, contents.ids, contents.metadata))
    names.extend(_write_matrix(directory, contents.postings))
    meta = {
        "format": FORMAT_NAME,
        "version": FORMAT_VERSION,
        "documents": contents.documents,
        "terms": len(contents.terms),
        "entries": int(contents.postings.nnz),
        "dtype": contents.postings.dtype.name,
        "texts": contents.texts is not None,
        "ids": contents.ids is not None,
        "metadata": contents.metadata is not None,
        "tokenizer": contents.tokenizer,
        "sha256": {name: file_digest(directory / name) for name in names},
    }
    # The description is written last: a directory holding it is whole.
    _write_file(directory / META_FILE, lambda f: f.write(json.dumps(meta, ensure_ascii=False, indent=1)))


def _write_matrix(directory: Path, postings: Any) -> List[str]:
    names = []
    for name, array in ((INDPTR_FILE, postings.indptr), (DOCS_FILE, postings.indices), (WEIGHTS_FILE, postings.data)):
        with open(directory / name, "wb") as f:
            np.save(f, array, allow_pickle=False)
            f.flush()
            os.fsync(f.fileno())
        names.append(name)
    return names


def read_index(
    directory: PathLike, tokenize: Optional[Tokenize], mmap: bool, verify: bool
) -> Tuple[Contents, Optional[Tokenize]]:
    """The contents of the index saved in `directory`, and `tokenize` or, when
    None, the tokenizer it was built with (None if it cannot be rebuilt)."""
    shown = Path(directory)
    for attempt in range(3):
        with _opened_directory(shown) as (source, replaced):
            try:
                return _read_from(source, shown, tokenize, mmap, verify)
            except IndexFormatError:
                # A save put a new index in place (and removed this one) while it was read.
                if attempt == 2 or not replaced():
                    raise
    raise AssertionError("unreachable")


def _read_from(
    source: Path, shown: Path, tokenize: Optional[Tokenize], mmap: bool, verify: bool
) -> Tuple[Contents, Optional[Tokenize]]:
    meta = _read_meta(source, shown)
    model = _load_model(source / MODEL_FILE, shown / MODEL_FILE)
    if tokenize is None:
        tokenize = _rebuild_tokenizer(meta.get("tokenizer"))
    try:
        terms = json.loads((source / TERMS_FILE).read_text(encoding="utf-8"))
    except (OSError, ValueError) as exc:
        raise IndexFormatError(f"{shown}: cannot read {TERMS_FILE}: {_reason(exc)}") from None
    texts = _read_texts(source, shown) if meta.get("texts") else None
    try:
        indptr, docs, weights = (
            np.load(source / name, mmap_mode="r" if mmap else None, allow_pickle=False)
            for name in (INDPTR_FILE, DOCS_FILE, WEIGHTS_FILE)
        )
    except (OSError, ValueError) as exc:
        raise IndexFormatError(f"{shown}: cannot read the matrix: {_reason(exc)}") from None
    problems = _structure_problems(meta, terms, texts, indptr, docs, weights)
    if problems:
        raise IndexFormatError(f"{shown}: damaged index: {'; '.join(problems)}")
    if verify:  # what the structure cannot show: terms shifted, weights changed
        _verify_checksums(source, shown, meta)
    documents = int(meta["documents"])
    postings = sp.csr_matrix((weights, docs, indptr), shape=(len(terms), documents))
    ids, metadata = _read_extras(source, shown, meta, documents)
    return Contents(model, terms, postings, documents, texts, ids, metadata, meta.get("tokenizer")), tokenize


def _read_texts(source: Path, shown: Path) -> List[str]:
    try:
        with open(source / DOCUMENTS_FILE, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except (OSError, ValueError) as exc:
        raise IndexFormatError(f"{shown}: cannot read {DOCUMENTS_FILE}: {_reason(exc)}") from None


def check_destination(directory: Path) -> None:
    """Refuse to replace a directory that is neither empty nor a saved index."""
    if not directory.is_dir():
        raise IndexFormatError(f"{directory} exists and is not a directory: not replacing it")
    if any(directory.iterdir()) and not _holds_index(directory):
        raise IndexFormatError(f"{directory} is not empty and holds no saved index: not replacing it")


def stage_directory(outputs: _replace.Outputs, directory: PathLike) -> Path:
    """The staging of an index to be saved in `directory` as one of `outputs`
    (checked as `save` checks it: only an index of ours is replaced)."""
    return outputs.directory(directory, check_destination)


def _holds_index(directory: Path) -> bool:
    try:
        with open(directory / META_FILE, "rb") as f:
            meta = json.loads(f.read(1 << 20))
    except (OSError, ValueError):
        return False
    return isinstance(meta, dict) and meta.get("format") == FORMAT_NAME


def _write_file(path: Path, write: Callable[[Any], Any]) -> None:
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        write(f)
        f.flush()
        os.fsync(f.fileno())


@contextlib.contextmanager
def _opened_directory(directory: Path) -> Iterator[Tuple[Path, Callable[[], bool]]]:
    """A path that reaches the files of `directory` as it is now, through a
    handle opened once (Linux), so that a save replacing it meanwhile is not
    mixed in; and a test of whether `directory` has been replaced since."""
    try:
        handle = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        raise IndexFormatError(f"{directory} holds no saved index (no such directory)") from None
    except NotADirectoryError:
        raise IndexFormatError(f"{directory} holds no saved index (not a directory)") from None
    except OSError as exc:
        raise IndexFormatError(f"{directory}: cannot open: {_reason(exc)}") from None

    def replaced() -> bool:
        try:
            now, then = os.stat(directory), os.fstat(handle)
        except OSError:
            return False
        return (now.st_dev, now.st_ino) != (then.st_dev, then.st_ino)

    try:
        through_handle = Path(f"/proc/self/fd/{handle}")
        yield (through_handle if through_handle.is_dir() else directory), replaced
    finally:
        os.close(handle)


def _reason(exc: BaseException) -> str:
    """An error's text without the path it names (the caller names the file)."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc)


def _verify_checksums(source: Path, shown: Path, meta: Dict[str, Any]) -> None:
    sums = meta.get("sha256")
    if sums is None:
        return  # saved before indexes kept checksums
    if not isinstance(sums, dict):
        raise IndexFormatError(f"{shown / META_FILE}: bad 'sha256'")
    for name in sums:
        if not isinstance(name, str) or "/" in name or name == META_FILE:
            raise IndexFormatError(f"{shown / META_FILE}: bad 'sha256'")
    differing = differing_files(source, sums)
    if differing:
        raise IndexFormatError(
            f"{shown}: damaged index: {', '.join(differing)} {'does' if len(differing) == 1 else 'do'} "
            f"not match the checksum saved with it"
        )


def _structure_problems(
    meta: Dict[str, Any],
    terms: Any,
    texts: Optional[List[str]],
    indptr: np.ndarray,
    docs: np.ndarray,
    weights: np.ndarray,
) -> List[str]:
    """What does not fit together in the files of an index."""
    documents = int(meta["documents"])
    problems = []
    if not isinstance(terms, list) or not all(isinstance(t, str) for t in terms) or len(terms) != meta["terms"]:
        return [f"{TERMS_FILE} does not hold {meta['terms']} terms"]
    if len(set(terms)) != len(terms):
        problems.append(f"{TERMS_FILE} repeats terms")
    if texts is not None and len(texts) != documents:
        problems.append(f"{DOCUMENTS_FILE} holds {len(texts)} documents, not {documents}")
    if indptr.dtype.kind not in "iu" or docs.dtype.kind not in "iu" or docs.ndim != 1 or weights.ndim != 1:
        problems.append("the matrix files do not hold integer positions and one-dimensional arrays")
    elif indptr.ndim != 1 or len(indptr) != len(terms) + 1 or int(indptr[0]) != 0 or int(indptr[-1]) != len(docs):
        problems.append("the matrix rows do not match the terms")
    elif np.any(np.diff(indptr) < 0):
        problems.append("the matrix rows do not follow each other")
    elif len(docs) != len(weights) or len(docs) != meta.get("entries", len(docs)):
        problems.append("the matrix entries do not match")
    elif len(docs) and (int(docs.min()) < 0 or int(docs.max()) >= documents):
        problems.append("the matrix names documents that do not exist")
    elif not _ascending_within_rows(indptr, docs):
        problems.append("a matrix row does not list its documents in order, once each")
    elif weights.dtype.name != meta.get("dtype"):
        problems.append("the weights are not of the recorded type")
    elif not np.all(np.isfinite(weights)):
        problems.append("the matrix holds weights that are not finite numbers")
    return problems


def _write_extras(directory: Path, ids: Optional[List[DocId]], metadata: Optional[List[Dict[str, Any]]]) -> List[str]:
    """The documents' ids (one JSON list) and metadata (a JSON object a
    line); returns the names of the files written."""
    names = []
    if ids is not None:
        _write_file(directory / IDS_FILE, lambda f: f.write(json.dumps(ids, ensure_ascii=False)))
        names.append(IDS_FILE)
    if metadata is not None:
        items = metadata
        _write_file(
            directory / METADATA_FILE, lambda f: f.writelines(json.dumps(m, ensure_ascii=False) + "\n" for m in items)
        )
        names.append(METADATA_FILE)
    return names


def _read_extras(
    source: Path, shown: Path, meta: Dict[str, Any], documents: int
) -> Tuple[Optional[List[DocId]], Optional[List[Dict[str, Any]]]]:
    ids: Optional[List[DocId]] = None
    metadata: Optional[List[Dict[str, Any]]] = None
    try:
        if meta.get("ids"):
            ids = checked_ids(json.loads((source / IDS_FILE).read_text(encoding="utf-8")), {})
        if meta.get("metadata"):
            with open(source / METADATA_FILE, encoding="utf-8") as f:
                metadata = checked_metadata(json.loads(line) for line in f)
    except (OSError, ValueError, TypeError) as exc:
        raise IndexFormatError(f"{shown}: cannot read the documents' ids or metadata: {exc}") from None
    for name, items in ((IDS_FILE, ids), (METADATA_FILE, metadata)):
        if items is not None and len(items) != documents:
            raise IndexFormatError(f"{shown}: damaged index: {name} holds {len(items)} documents, not {documents}")
    return ids, metadata


def _ascending_within_rows(indptr: np.ndarray, docs: np.ndarray) -> bool:
    if len(docs) < 2:
        return True
    rising = np.diff(docs) > 0
    starts = np.asarray(indptr[1:-1])
    starts = starts[(starts > 0) & (starts < len(docs))]
    rising[starts - 1] = True  # a new row may start anywhere
    return bool(rising.all())


def _read_meta(source: Path, base: Path) -> Dict[str, Any]:
    path = base / META_FILE
    try:
        meta = json.loads((source / META_FILE).read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise IndexFormatError(f"{base} holds no saved index (no {META_FILE})") from None
    except (OSError, ValueError) as exc:
        raise IndexFormatError(f"{path}: cannot read: {_reason(exc)}") from None
    if not isinstance(meta, dict) or meta.get("format") != FORMAT_NAME:
        raise IndexFormatError(f"{path} does not describe a saved index")
    if meta.get("version") != FORMAT_VERSION:
        raise IndexFormatError(f"{path}: index format version {meta.get('version')} is not supported")
    for key in ("documents", "terms"):
        if not isinstance(meta.get(key), int) or meta[key] < 0:
            raise IndexFormatError(f"{path}: bad {key!r}")
    return meta


def _load_model(path: Path, shown: Path) -> vivividodor.BM25:
    try:
        return models.open_model(path)
    except models.ModelFileError as exc:
        raise IndexFormatError(str(exc).replace(str(path), str(shown))) from None


def _rebuild_tokenizer(description: Any) -> Optional[Tokenize]:
    if not isinstance(description, dict) or description.get("kind") not in ("jieba", "whitespace"):
        return None
    try:
        return TermOptions.from_dict(description).build()
    except (OSError, RuntimeError, TypeError, ValueError) as exc:
        raise IndexFormatError(f"cannot rebuild the index's tokenizer ({exc}); pass tokenize= to load") from None
