"""Documents into postings: their terms counted with numpy, weighed by the
engine, and added to the terms x documents matrix.

A document's BM25 vector (the engine's `encode_document`) depends only on the
document's length and each term's count in it, never on the term itself. So
the index counts terms with numpy, asks the engine once for each distinct
(length, count) pair it meets, and fills in every weight from that small
table: the weights are the engine's own, at numpy's speed.
"""

from __future__ import annotations

from itertools import chain, islice
from typing import Any, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import scipy.sparse as sp

import vivividodor

from ._progress import with_progress

# Documents as compressed rows over the vocabulary: row starts, term columns, weights.
Rows = Tuple[np.ndarray, np.ndarray, np.ndarray]

# Documents counted per numpy pass; bounds the temporaries of a pass.
_CHUNK_DOCS = 8192


class Vocabulary(Dict[str, int]):
    """term -> column; an unknown term gets the next column when looked up."""

    def __missing__(self, term: str) -> int:
        if not isinstance(term, str):
            raise TypeError(f"tokens must be str, not {type(term).__name__}")
        column = len(self)
        self[term] = column
        return column


class Counts(NamedTuple):
    """Documents as term counts, one row a document (compressed rows)."""

    indptr: np.ndarray  # int64, one more than the documents
    columns: np.ndarray  # int32 term columns, sorted within a row
    counts: np.ndarray  # int32 count of the term in the document
    lengths: np.ndarray  # int64 tokens of each document, repeats included


def _count_chunk(token_lists: Sequence[Sequence[str]], vocabulary: Vocabulary) -> Counts:
    lengths = np.fromiter(map(len, token_lists), dtype=np.int64, count=len(token_lists))
    total = int(lengths.sum())
    columns = np.fromiter(map(vocabulary.__getitem__, chain.from_iterable(token_lists)), dtype=np.int64, count=total)
    rows = np.repeat(np.arange(len(token_lists), dtype=np.int64), lengths)
    width = max(len(vocabulary), 1)
    # Summing the duplicates of a row is what counting its terms means.
    matrix = sp.csr_matrix(
        (np.ones(total, dtype=np.int32), (rows, columns)), shape=(len(token_lists), width), dtype=np.int32
    )
    matrix.sum_duplicates()
    # Copies of their own, not views into the larger arrays the sum started from.
    return Counts(
        matrix.indptr.astype(np.int64), matrix.indices.astype(np.int32), matrix.data.astype(np.int32), lengths
    )


def _joined_indptr(parts: List[Counts]) -> np.ndarray:
    """The row starts of the parts' rows one after the other."""
    offsets = np.cumsum([0] + [int(p.indptr[-1]) for p in parts])
    return np.concatenate([np.zeros(1, dtype=np.int64)] + [p.indptr[1:] + o for p, o in zip(parts, offsets)])


def _document_weights(model: vivividodor.BM25, parts: List[Counts], dtype: np.dtype) -> List[np.ndarray]:
    """The engine's document weight of every (document, term) entry of each part."""
    max_count = max((int(p.counts.max()) for p in parts if len(p.counts)), default=0)
    max_length = max((int(p.lengths.max()) for p in parts if len(p.lengths)), default=0)
    stride = max_count + 1

    def keys(part: Counts) -> np.ndarray:
        return np.repeat(part.lengths, np.diff(part.indptr)) * stride + part.counts

    if (max_length + 1) * stride <= 1 << 24:  # a dense table of every pair
        wanted = np.zeros((max_length + 1) * stride, dtype=bool)
        for part in parts:
            wanted[keys(part)] = True
        pairs = np.flatnonzero(wanted)
        table = np.zeros(len(wanted), dtype=np.float64)
        table[pairs] = _probe_weights(model, pairs // stride, pairs % stride)
        return [_weights_over(part.counts, table[keys(part)], dtype) for part in parts]
    pairs = np.unique(np.concatenate([np.unique(keys(part)) for part in parts]))
    values = _probe_weights(model, pairs // stride, pairs % stride)
    return [_weights_over(part.counts, values[np.searchsorted(pairs, keys(part))], dtype) for part in parts]


def _weights_over(counts: np.ndarray, weights: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """The weights as `dtype`, written over the counts they replace when the
    sizes allow (float32 over int32), so that no second array is held."""
    if counts.dtype.itemsize == dtype.itemsize:
        out = counts.view(dtype)
        out[:] = weights
        return out
    return weights.astype(dtype)


def _probe_weights(model: vivividodor.BM25, lengths: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Weights of a term counted counts[i] times in a document of lengths[i]
    tokens, asked of the engine with made-up documents that pack several
    wanted counts of one length into one call."""
    table = np.empty(len(lengths), dtype=np.float64)
    order = np.lexsort((-counts, lengths))
    i = 0
    while i < len(order):
        length = int(lengths[order[i]])
        tokens: List[str] = []
        wanted: List[Tuple[int, str]] = []  # (slot in table, token)
        room = length
        while i < len(order) and int(lengths[order[i]]) == length:
            count = int(counts[order[i]])
            if count > room:
                break
            token = f"t{len(wanted)}"
            tokens.extend([token] * count)
            wanted.append((int(order[i]), token))
            room -= count
            i += 1
        tokens.extend(f"f{j}" for j in range(room))  # filler: single counts
        try:
            weights = model.encode_document(tokens)
        except RuntimeError as exc:
            raise RuntimeError(f"cannot weigh documents: {exc} (train the model or pass a trained one)") from None
        for slot, token in wanted:
            table[slot] = weights[token]
    return table


def _chunks(items: Iterable[Any], size: int) -> Iterator[List[Any]]:
    iterator = iter(items)
    while True:
        chunk = list(islice(iterator, size))
        if not chunk:
            return
        yield chunk


def count_documents(
    token_lists: Iterable[Sequence[str]], vocabulary: Vocabulary, total: Optional[int], progress: Optional[bool]
) -> List[Counts]:
    """The documents' term counts, a part per chunk of documents; new terms
    join the vocabulary."""
    parts: List[Counts] = []
    for chunk in _chunks(with_progress(token_lists, total, "indexing", " docs", progress), _CHUNK_DOCS):
        for tokens in chunk:
            if isinstance(tokens, str):
                raise TypeError("a document's tokens must be a list of str, not a str")
        parts.append(_count_chunk(chunk, vocabulary))
    return parts


def weighted_rows(model: vivividodor.BM25, parts: List[Counts], dtype: np.dtype) -> Rows:
    """The counted documents as compressed rows of the engine's weights
    (row starts, term columns, weights). Empties `parts` as it goes."""
    weight_parts: List[Optional[np.ndarray]] = list(_document_weights(model, parts, dtype))
    indptr = _joined_indptr(parts)
    # Joined into arrays that fill as the parts are let go: the memory
    # stays near one copy of the entries until the transposition.
    entries = int(indptr[-1])
    columns = np.empty(entries, dtype=np.int32)
    weights = np.empty(entries, dtype=dtype)
    at = 0
    pending: List[Optional[Counts]] = list(parts)
    parts.clear()
    for i in range(len(pending)):
        piece, pending[i] = pending[i], None
        assert piece is not None
        size = len(piece.columns)
        columns[at : at + size] = piece.columns
        weights[at : at + size] = weight_parts[i]
        piece = weight_parts[i] = None
        at += size
    return indptr, columns, weights


def vector_rows(vectors: Iterable[Mapping[str, float]], vocabulary: Dict[str, int], dtype: np.dtype) -> Rows:
    """Document vectors (term -> weight) as compressed rows over the vocabulary."""
    indptr = [0]
    columns: List[int] = []
    weights: List[float] = []
    for vector in vectors:
        columns.extend(map(vocabulary.__getitem__, vector.keys()))
        weights.extend(vector.values())
        indptr.append(len(columns))
    return np.asarray(indptr, dtype=np.int64), np.asarray(columns, dtype=np.int64), np.asarray(weights, dtype=dtype)


def appended(postings: Any, documents: int, rows: Rows, width: int, dtype: np.dtype) -> Any:
    """The terms x documents `postings` of `documents` documents followed by
    more, given as compressed rows (row starts, columns, weights) over a
    vocabulary of `width` terms."""
    indptr, columns, weights = rows
    count = len(indptr) - 1
    index_type = np.int32 if max(len(columns), documents + count, width) < 2**31 - 1 else np.int64
    added = sp.csr_matrix(
        (weights, columns.astype(index_type, copy=False), indptr.astype(index_type, copy=False)),
        shape=(count, width),
    ).tocsc()  # documents x terms by columns is terms x documents by rows
    new = sp.csr_matrix((added.data, added.indices, added.indptr), shape=(width, count))
    if documents == 0:
        return new
    if postings.shape[0] < width:
        postings = with_rows(postings, width)
    return sp.hstack([postings, new], format="csr", dtype=dtype)


def with_rows(postings: Any, rows: int) -> Any:
    """`postings` with empty rows added up to `rows` (terms met since)."""
    extra = np.full(rows - postings.shape[0], postings.indptr[-1], dtype=postings.indptr.dtype)
    return sp.csr_matrix(
        (postings.data, postings.indices, np.concatenate([postings.indptr, extra])), shape=(rows, postings.shape[1])
    )


def checked_matrix(matrix: Any, terms: Sequence[str], texts: Optional[Sequence[str]]) -> Any:
    """A documents x terms matrix of weights in compressed rows, checked to
    fit its terms and texts."""
    matrix = sp.csr_matrix(matrix)
    if matrix.shape[1] != len(terms):
        raise ValueError(f"the matrix has {matrix.shape[1]} columns for {len(terms)} terms")
    if len(set(terms)) != len(terms):
        raise ValueError("the terms are not distinct")
    if texts is not None and len(texts) != matrix.shape[0]:
        raise ValueError(f"{len(texts)} texts for {matrix.shape[0]} documents")
    return matrix
