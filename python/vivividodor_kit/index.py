"""A BM25 search index on a sparse matrix: vocabulary, document vectors in
compressed rows, queries answered by the native exact top-k of
`_speedups.top_k`, saved and loaded as a directory.

A document's BM25 vector (the engine's `encode_document`) depends only on the
document's length and each term's count in it, never on the term itself. So
the index counts terms with numpy, asks the engine once for each distinct
(length, count) pair it meets, and fills in every weight from that small
table: the weights are the engine's own, at numpy's speed.
"""

from __future__ import annotations

import contextlib
import json
import os
from itertools import chain, islice
from pathlib import Path
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np
import scipy.sparse as sp

import vivividodor

from . import _replace, _speedups, models
from ._progress import with_progress
from ._types import PathLike, Tokenize
from .errors import IndexFormatError
from .resource_dir import differing_files, file_digest
from .term_options import INDEX_DEFAULTS, TermOptions, options_of
from .tokenizer import Tokenizer, _thread_count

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

# Documents counted per numpy pass; bounds the temporaries of a pass.
_CHUNK_DOCS = 8192


# A document's own id, as the user gave it when indexing.
DocId = Union[str, int]


class _HitFields(NamedTuple):
    score: float
    doc: int  # position of the document in the indexed sequence, from 0
    text: Optional[str]  # the document, or None when the index keeps no texts


_new_tuple = tuple.__new__


class Hit(_HitFields):
    """A search result. It is the tuple (score, doc, text), as it always was
    (unpacking and comparing look at these three only); the document's `id`
    and `metadata`, as given when indexing, ride along as attributes, None
    when the index keeps none."""

    id: Optional[DocId] = None
    metadata: Optional[Dict[str, Any]] = None

    def __new__(
        cls,
        score: float,
        doc: int,
        text: Optional[str],
        id: Optional[DocId] = None,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> "Hit":
        hit = super().__new__(cls, score, doc, text)
        if id is not None:
            hit.id = id
        if metadata is not None:
            hit.metadata = metadata
        return hit

    def __repr__(self) -> str:
        return f"Hit(score={self.score!r}, doc={self.doc!r}, text={self.text!r}, id={self.id!r}, metadata={self.metadata!r})"

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return (Hit, (self.score, self.doc, self.text, self.id, self.metadata))


class _Vocabulary(Dict[str, int]):
    """term -> column; an unknown term gets the next column when looked up."""

    def __missing__(self, term: str) -> int:
        if not isinstance(term, str):
            raise TypeError(f"tokens must be str, not {type(term).__name__}")
        column = len(self)
        self[term] = column
        return column


class _Counts(NamedTuple):
    """Documents as term counts, one row a document (compressed rows)."""

    indptr: np.ndarray  # int64, one more than the documents
    columns: np.ndarray  # int32 term columns, sorted within a row
    counts: np.ndarray  # int32 count of the term in the document
    lengths: np.ndarray  # int64 tokens of each document, repeats included


def _count_chunk(token_lists: Sequence[Sequence[str]], vocabulary: _Vocabulary) -> _Counts:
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
    return _Counts(
        matrix.indptr.astype(np.int64), matrix.indices.astype(np.int32), matrix.data.astype(np.int32), lengths
    )


def _joined_indptr(parts: List[_Counts]) -> np.ndarray:
    """The row starts of the parts' rows one after the other."""
    offsets = np.cumsum([0] + [int(p.indptr[-1]) for p in parts])
    return np.concatenate([np.zeros(1, dtype=np.int64)] + [p.indptr[1:] + o for p, o in zip(parts, offsets)])


def _document_weights(model: vivividodor.BM25, parts: List[_Counts], dtype: np.dtype) -> List[np.ndarray]:
    """The engine's document weight of every (document, term) entry of each part."""
    max_count = max((int(p.counts.max()) for p in parts if len(p.counts)), default=0)
    max_length = max((int(p.lengths.max()) for p in parts if len(p.lengths)), default=0)
    stride = max_count + 1

    def keys(part: _Counts) -> np.ndarray:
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


_FILLER_PIECE = 1 << 16  # tokens a call: the engine copies them all into one vector


class _Statistics:
    """Training of a model that only this index trains, from the counts the
    index makes anyway, instead of a `train` call a document: the engine's
    statistics are term totals, the number of documents and their total
    length, so the index writes them as model text and `load`s it. The
    lengths still go through `train`, so that the engine's own running total
    stays exact for any training after."""

    def __init__(self, b: float, k1: float):
        self.b = float(b)
        self.k1 = float(k1)
        self.documents = 0
        self.totals = np.zeros(0, dtype=np.int64)  # by vocabulary column

    @staticmethod
    def usable(b: float, k1: float) -> bool:
        """Whether b and k1 read back exactly from their shortest text (an
        exponent would go through the reader's own scaling)."""
        return all(_plain_number(float(x)) for x in (b, k1))

    def train(self, model: vivividodor.BM25, parts: List[_Counts], documents: int, terms: List[str]) -> None:
        width = len(terms)
        totals = np.zeros(width, dtype=np.int64)
        for part in parts:
            if len(part.columns):
                totals += np.bincount(part.columns, weights=part.counts, minlength=width).astype(np.int64)
        # The model text cannot carry these terms as they are (the reader
        # keeps them escaped): they are trained through the engine.
        unsafe = np.fromiter(map(models.needs_escape, terms), dtype=bool, count=width)
        cumulative = np.zeros(width, dtype=np.int64)
        cumulative[: len(self.totals)] = self.totals
        cumulative += totals
        # The engine counts these terms itself; each call also adds its length.
        for column in np.flatnonzero(unsafe & (totals > 0)).tolist():
            _train_repeated(model, terms[column], int(totals[column]))
        # The rest of the length goes in as a term whose count the text then sets.
        filler_length = int(totals[~unsafe].sum())
        if filler_length:
            _train_repeated(model, terms[int(np.flatnonzero(~unsafe & (totals > 0))[0])], filler_length)
        self.documents += documents
        self.totals = cumulative
        average = float(int(cumulative.sum())) / float(self.documents)
        written = np.flatnonzero(~unsafe & (cumulative > 0)).tolist()
        counts = cumulative.tolist()
        entries = zip(map(terms.__getitem__, written), map(counts.__getitem__, written))  # none needs escaping
        model.load(models.model_text(repr(self.b), repr(self.k1), self.documents, repr(average), entries))


def _train_repeated(model: vivividodor.BM25, term: str, count: int) -> None:
    for start in range(0, count, _FILLER_PIECE):
        model.train([term] * min(_FILLER_PIECE, count - start))


def _train_counted(model: Any, parts: List[_Counts], terms: List[str]) -> None:
    """Train the engine on each counted document (its terms in any order:
    training only counts them)."""
    names = np.asarray(terms, dtype=object)
    for part in parts:
        tokens = names[np.repeat(part.columns, part.counts)].tolist()
        ends = np.cumsum(part.lengths).tolist()
        start = 0
        for end in ends:
            if start < end:
                model.train(tokens[start:end])
            start = end


class _Snapshot:
    """What indexing changes, taken before it starts, so that a failed
    `fit` or `add` can put it all back. A failure while documents are being
    counted (a bad document, an interrupt) leaves the model untouched; one
    after, while it is trained, puts in `index.model` a new model holding
    the statistics from before (exact for a model only this index trains,
    and for others while they hold fewer than a million documents: a model
    text keeps the average to six decimals)."""

    def __init__(self, index: "SparseIndex", train: bool):
        self.terms = len(index.vocabulary)
        self.postings = index._postings
        self.documents = index._documents
        self.texts = index.texts
        self.ids, self.metadata = index.ids, index.metadata
        statistics = index._statistics
        self.statistics = (statistics.documents, statistics.totals) if statistics is not None else None
        self.model = models.ModelStats.from_model(index.model) if train else None
        self.model_trained = False  # set by the run once it starts changing the model

    def statistics_hold_model(self) -> bool:
        """Whether the model holds exactly what the index's own counts say."""
        assert self.model is not None and self.statistics is not None
        documents, totals = self.statistics
        # The model text keeps the average length to six decimals: its total may be off by that much.
        slack = 0.5 + 5e-7 * documents
        return self.model.doc_count == documents and abs(self.model.doc_length_total - int(totals.sum())) <= slack

    def restore(self, index: "SparseIndex") -> None:
        vocabulary = index.vocabulary
        while len(vocabulary) > self.terms:
            vocabulary.popitem()  # the newest terms: columns are given in insertion order
        index._postings = self.postings
        index._documents = self.documents
        index.texts = self.texts
        index.ids, index.metadata, index._id_positions = self.ids, self.metadata, None
        if self.statistics is not None and index._statistics is not None:
            index._statistics.documents, index._statistics.totals = self.statistics
        if self.model is not None and self.model_trained:
            if self.statistics is not None and index._statistics is not None:
                self.model.doc_length_total = int(self.statistics[1].sum())
            # A new object: loading into the old one would keep the new terms.
            index.model = self.model.to_model()


def _plain_number(x: float) -> bool:
    text = repr(x)
    return not any(c in text for c in "eni")  # no exponent, inf or nan


def _chunks(items: Iterable[Any], size: int) -> Iterator[List[Any]]:
    iterator = iter(items)
    while True:
        chunk = list(islice(iterator, size))
        if not chunk:
            return
        yield chunk


class _Extras(NamedTuple):
    """What the user gives beside each document added."""

    ids: Optional[List[DocId]]
    metadata: Optional[List[Dict[str, Any]]]


def _checked_ids(ids: Iterable[DocId], known: Mapping[DocId, int]) -> List[DocId]:
    _refuse_str(ids, "ids must be a list of document ids, not a str")
    checked = list(ids)
    seen = set(known)
    for doc_id in checked:
        if isinstance(doc_id, bool) or not isinstance(doc_id, (str, int)):
            raise TypeError(f"document ids must be str or int, not {type(doc_id).__name__}")
        if doc_id in seen:
            raise ValueError(f"document id {doc_id!r} is given twice")
        seen.add(doc_id)
    return checked


def _checked_metadata(metadata: Iterable[Dict[str, Any]]) -> List[Dict[str, Any]]:
    checked = list(metadata)
    for item in checked:
        if not isinstance(item, dict):
            raise TypeError(f"metadata must be dicts, one a document, not {type(item).__name__}")
        try:
            json.dumps(item, allow_nan=False)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"metadata must be JSON-able: {exc}") from None
    return checked


def _refuse_str(value: object, message: str) -> None:
    """A str is an iterable of str too: where a list is meant, it is a slip."""
    if isinstance(value, str):
        raise TypeError(message)


def _check_top_k(top_k: int) -> None:
    if isinstance(top_k, bool) or not isinstance(top_k, int):
        raise TypeError(f"top_k must be an int, not {type(top_k).__name__}")
    if top_k < 1:
        raise ValueError(f"top_k must be at least 1, not {top_k}")


class SparseIndex:
    """A BM25 model and the encoded documents of a corpus.

    Build it with `fit` (train on the documents, then encode them) or pass a
    trained model and call `add` to only encode. `tokenize` cuts documents
    and queries: by default ("default") a tokenizer of `INDEX_DEFAULTS`
    (words and character pairs, folded to simplified script), built when
    text first comes; None for an index fed only tokens. `fit_tokens`/`add_tokens`
    take documents already cut into tokens. Documents without any term are
    kept in their place but never match. Weights are stored as `dtype`
    (float32 by default, as vector databases keep them); scores are those of
    `sparse_dot` on the engine's vectors within that precision.

    A call that fails midway (a bad document, an interrupt) leaves the
    index and its model as they were. `index.model` may also be trained
    directly: `fit` notices a model whose document count or length total
    is no longer what the index trained it with, and then trains it
    through the engine, keeping that training.
    """

    def __init__(
        self,
        tokenize: Union[Tokenize, None, str] = "default",
        model: Optional[vivividodor.BM25] = None,
        *,
        b: float = 0.75,
        k1: float = 1.2,
        dtype: Any = np.float32,
    ):
        # "default": the index term options, built when first needed (an
        # index fed tokens never loads the resources); None: no tokenizer.
        if isinstance(tokenize, str) and tokenize != "default":
            raise ValueError(f"tokenize must be a callable, None or 'default', not {tokenize!r}")
        self._tokenize = tokenize
        self.model = model if model is not None else models.new_bm25(b, k1)
        # A model made here has seen only what this index trained it with, so
        # its statistics can be written from the index's own counts.
        self._statistics: Optional[_Statistics] = None
        if model is None and _Statistics.usable(b, k1):
            self._statistics = _Statistics(b, k1)
        self.dtype = np.dtype(dtype)
        if self.dtype not in (np.dtype(np.float32), np.dtype(np.float64)):
            raise ValueError(f"dtype must be float32 or float64, not {self.dtype}")
        self.vocabulary: Dict[str, int] = _Vocabulary()
        self.texts: Optional[List[str]] = None
        # terms x documents: row t lists the documents holding term t
        self._postings = sp.csr_matrix((0, 0), dtype=self.dtype)
        self._documents = 0
        # Each document's own id and metadata, when the user gives them.
        self.ids: Optional[List[DocId]] = None
        self.metadata: Optional[List[Dict[str, Any]]] = None
        self._id_positions: Optional[Dict[DocId, int]] = None
        # The postings the scorer was last given, and what it takes.
        self._scoring: Optional[Tuple[Any, Tuple[np.ndarray, np.ndarray, np.ndarray, int, np.ndarray, np.ndarray]]] = (
            None
        )

    @property
    def tokenize(self) -> Optional[Tokenize]:
        """What cuts documents and queries into terms (None: no tokenizer)."""
        if isinstance(self._tokenize, str):
            self._tokenize = INDEX_DEFAULTS.build()
        return self._tokenize

    @tokenize.setter
    def tokenize(self, tokenize: Optional[Tokenize]) -> None:
        self._tokenize = tokenize

    # ------------------------------------------------------------------
    # Building

    def __len__(self) -> int:
        return self._documents

    @property
    def terms(self) -> List[str]:
        """The vocabulary's terms in column order."""
        terms = [""] * len(self.vocabulary)
        for term, column in self.vocabulary.items():
            terms[column] = term
        return terms

    def _token_lists(self, texts: List[str], threads: Optional[int]) -> Iterator[List[str]]:
        if self.tokenize is None:
            raise ValueError("this index has no tokenizer: pass tokenize= or use the *_tokens methods")
        if isinstance(self.tokenize, Tokenizer):
            return self.tokenize.imap(texts, threads)
        return map(self.tokenize, texts)

    def fit(
        self,
        documents: Iterable[str],
        *,
        threads: Optional[int] = None,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> int:
        """Train the model on the documents and index them; returns how many
        documents had terms. `threads` goes to `Tokenizer.imap`; `progress`
        shows a bar (default: when standard error is a terminal). `ids`
        (distinct str or int) and `metadata` (JSON-able dicts), one a
        document, come back with each hit and are saved with the index."""
        extras = self._checked_extras(ids, metadata)
        texts = list(documents)
        return self._index(
            self._token_lists(texts, threads), texts, train=True, progress=progress, total=len(texts), extras=extras
        )

    def add(
        self,
        documents: Iterable[str],
        *,
        threads: Optional[int] = None,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> None:
        """Index documents with the model as it is (no training)."""
        extras = self._checked_extras(ids, metadata)
        texts = list(documents)
        self._index(
            self._token_lists(texts, threads), texts, train=False, progress=progress, total=len(texts), extras=extras
        )

    def fit_tokens(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]] = None,
        *,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> int:
        """`fit` for documents given as their tokens; `texts`, if given, are
        what hits show."""
        extras = self._checked_extras(ids, metadata)
        return self._index(token_lists, texts, train=True, progress=progress, total=None, extras=extras)

    def add_tokens(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]] = None,
        *,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> None:
        """`add` for documents given as their tokens."""
        extras = self._checked_extras(ids, metadata)
        self._index(token_lists, texts, train=False, progress=progress, total=None, extras=extras)

    def _check_texts(self, texts: Optional[Sequence[str]]) -> None:
        if self._documents and (texts is None) != (self.texts is None):
            keeps = "keeps" if self.texts is not None else "keeps no"
            raise ValueError(f"this index {keeps} document texts: give texts for all documents or for none")

    def _checked_extras(
        self, ids: Optional[Iterable[DocId]], metadata: Optional[Iterable[Dict[str, Any]]]
    ) -> "_Extras":
        """The ids and metadata of documents to add, checked before any work."""
        for name, given, kept in (("ids", ids, self.ids), ("metadata", metadata, self.metadata)):
            if self._documents and (given is None) != (kept is None):
                keeps = "keeps" if kept is not None else "keeps no"
                raise ValueError(f"this index {keeps} document {name}: give {name} for all documents or for none")
        id_list = None if ids is None else _checked_ids(ids, self._positions_by_id() if self.ids else {})
        return _Extras(id_list, None if metadata is None else _checked_metadata(metadata))

    def _keep_extras(self, extras: "_Extras", documents: int) -> None:
        for name, given in (("ids", extras.ids), ("metadata", extras.metadata)):
            if given is not None and len(given) != documents:
                raise ValueError(f"{len(given)} {name} for {documents} documents")
        if extras.ids is not None:
            self.ids = (self.ids or []) + extras.ids
            self._id_positions = None
        if extras.metadata is not None:
            self.metadata = (self.metadata or []) + extras.metadata

    def _index(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]],
        *,
        train: bool,
        progress: Optional[bool],
        total: Optional[int],
        extras: Optional["_Extras"] = None,
    ) -> int:
        """Index the documents, all or none: whatever goes wrong midway (a bad
        document, an interrupt) leaves the index and its model as they were."""
        self._check_texts(texts)
        if total is None and texts is not None:
            total = len(texts)
        before = _Snapshot(self, train)
        if train and self._statistics is not None and not before.statistics_hold_model():
            # The model was trained or loaded directly: keep that, train through the engine.
            self._statistics = None
        try:
            return self._index_all(
                token_lists, texts, before, train=train, progress=progress, total=total, extras=extras
            )
        except BaseException:
            before.restore(self)
            raise

    def _index_all(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]],
        before: "_Snapshot",
        *,
        train: bool,
        progress: Optional[bool],
        total: Optional[int],
        extras: Optional["_Extras"],
    ) -> int:
        parts: List[_Counts] = []
        trained = 0
        for chunk in _chunks(with_progress(token_lists, total, "indexing", " docs", progress), _CHUNK_DOCS):
            for tokens in chunk:
                if isinstance(tokens, str):
                    raise TypeError("a document's tokens must be a list of str, not a str")
            part = _count_chunk(chunk, self.vocabulary)  # type: ignore[arg-type]
            parts.append(part)
            if train:
                trained += int(np.count_nonzero(part.lengths))
        documents = sum(len(p.lengths) for p in parts)
        if texts is not None and len(texts) != documents:
            raise ValueError(f"{len(texts)} texts for {documents} documents")
        if extras is not None:
            self._keep_extras(extras, documents)
        if train and trained == 0:
            raise ValueError("no document has any term to index")
        # The model changes only now, once every document has been counted.
        before.model_trained = train
        if train and self._statistics is not None:
            self._statistics.train(self.model, parts, trained, self.terms)
        elif train:
            _train_counted(self.model, parts, self.terms)
        weight_parts: List[Optional[np.ndarray]] = list(_document_weights(self.model, parts, self.dtype))
        indptr = _joined_indptr(parts)
        # Joined into arrays that fill as the parts are let go: the memory
        # stays near one copy of the entries until the transposition.
        entries = int(indptr[-1])
        columns = np.empty(entries, dtype=np.int32)
        weights = np.empty(entries, dtype=self.dtype)
        at = 0
        pending: List[Optional[_Counts]] = list(parts)
        parts.clear()
        for i in range(len(pending)):
            piece, pending[i] = pending[i], None
            assert piece is not None
            size = len(piece.columns)
            columns[at : at + size] = piece.columns
            weights[at : at + size] = weight_parts[i]
            piece = weight_parts[i] = None
            at += size
        self._append(indptr, columns, weights)
        del columns, weights
        if texts is not None:
            self.texts = (self.texts or []) + list(texts)
        return trained

    def _append(self, indptr: np.ndarray, columns: np.ndarray, weights: np.ndarray) -> None:
        """Add documents given as compressed rows over the vocabulary."""
        width = len(self.vocabulary)
        rows = len(indptr) - 1
        index_type = np.int32 if max(len(columns), self._documents + rows, width) < 2**31 - 1 else np.int64
        added = sp.csr_matrix(
            (weights, columns.astype(index_type, copy=False), indptr.astype(index_type, copy=False)),
            shape=(rows, width),
        ).tocsc()  # documents x terms by columns is terms x documents by rows
        new = sp.csr_matrix((added.data, added.indices, added.indptr), shape=(width, rows))
        if self._documents == 0:
            self._postings = new
        else:
            old = self._postings
            if old.shape[0] < width:
                old = sp.csr_matrix(
                    (
                        old.data,
                        old.indices,
                        np.concatenate(
                            [old.indptr, np.full(width - old.shape[0], old.indptr[-1], dtype=old.indptr.dtype)]
                        ),
                    ),
                    shape=(width, old.shape[1]),
                )
            self._postings = sp.hstack([old, new], format="csr", dtype=self.dtype)
        self._documents += rows

    @classmethod
    def from_vectors(
        cls,
        model: vivividodor.BM25,
        vectors: Iterable[Mapping[str, float]],
        texts: Optional[Sequence[str]] = None,
        *,
        tokenize: Optional[Tokenize] = None,
        dtype: Any = np.float32,
    ) -> "SparseIndex":
        """An index of document vectors made elsewhere, one mapping of term to
        weight a document (the model's `encode_document` of it, e.g. rows read
        back from Parquet); `model` is the trained model that queries are
        encoded with."""
        index = cls(tokenize, model, dtype=dtype)
        index._check_texts(texts)
        indptr = [0]
        columns: List[int] = []
        weights: List[float] = []
        vocabulary = index.vocabulary
        for vector in vectors:
            columns.extend(map(vocabulary.__getitem__, vector.keys()))
            weights.extend(vector.values())
            indptr.append(len(columns))
        if texts is not None and len(texts) != len(indptr) - 1:
            raise ValueError(f"{len(texts)} texts for {len(indptr) - 1} vectors")
        index._append(
            np.asarray(indptr, dtype=np.int64),
            np.asarray(columns, dtype=np.int64),
            np.asarray(weights, dtype=index.dtype),
        )
        index.texts = list(texts) if texts is not None else None
        return index

    @classmethod
    def from_matrix(
        cls,
        model: vivividodor.BM25,
        matrix: Any,
        terms: Sequence[str],
        texts: Optional[Sequence[str]] = None,
        *,
        tokenize: Optional[Tokenize] = None,
        dtype: Any = np.float32,
    ) -> "SparseIndex":
        """An index of a documents x terms sparse matrix of document weights
        whose column j is the term terms[j]."""
        matrix = sp.csr_matrix(matrix)
        if matrix.shape[1] != len(terms):
            raise ValueError(f"the matrix has {matrix.shape[1]} columns for {len(terms)} terms")
        if len(set(terms)) != len(terms):
            raise ValueError("the terms are not distinct")
        if texts is not None and len(texts) != matrix.shape[0]:
            raise ValueError(f"{len(texts)} texts for {matrix.shape[0]} documents")
        index = cls(tokenize, model, dtype=dtype)
        for term in terms:
            index.vocabulary[term]  # noqa: B018 -- gives each term its column
        matrix.sum_duplicates()
        index._append(matrix.indptr, matrix.indices, matrix.data.astype(index.dtype))
        index.texts = list(texts) if texts is not None else None
        return index

    # ------------------------------------------------------------------
    # Searching

    def query_vector(self, query: str) -> Dict[str, float]:
        if self.tokenize is None:
            raise ValueError("this index has no tokenizer: pass tokenize= or use search_tokens")
        return self.model.encode_query(self.tokenize(query))

    def document_vector(self, doc: int) -> Dict[str, float]:
        """The stored vector of a document, term -> weight."""
        if not 0 <= doc < self._documents:
            raise IndexError(f"document {doc} out of range (the index holds {self._documents})")
        column = self._postings.getcol(doc).tocoo()
        terms = self.terms
        # in the engine's order: by term (code points order as UTF-8 bytes do)
        return dict(sorted((terms[t], float(w)) for t, w in zip(column.row.tolist(), column.data.tolist())))

    def search(
        self,
        query: str,
        top_k: int = 10,
        *,
        docs: Optional[Iterable[int]] = None,
        ids: Optional[Iterable[DocId]] = None,
    ) -> List[Hit]:
        """The `top_k` documents sharing a term with the query, best first
        (ties in document order). `docs` (positions) or `ids` (the ids given
        when indexing) restrict the search to those documents."""
        return self.search_many([query], top_k, threads=1, docs=docs, ids=ids)[0]

    def search_many(
        self,
        queries: Iterable[str],
        top_k: int = 10,
        *,
        threads: Optional[int] = None,
        docs: Optional[Iterable[int]] = None,
        ids: Optional[Iterable[DocId]] = None,
    ) -> List[List[Hit]]:
        """`search` for each query, on `threads` threads (default: one per
        processor; the queries are cut on as many)."""
        _refuse_str(queries, "search_many takes a list of queries, not a str (search takes one)")
        queries = list(queries)
        if self.tokenize is None:
            raise ValueError("this index has no tokenizer: pass tokenize= or use search_tokens")
        if isinstance(self.tokenize, Tokenizer):
            token_lists: Iterable[List[str]] = self.tokenize.map(queries, threads=threads or 1)
        else:
            token_lists = map(self.tokenize, queries)
        return self.search_tokens(token_lists, top_k, threads=threads, docs=docs, ids=ids)

    def search_tokens(
        self,
        token_lists: Iterable[Sequence[str]],
        top_k: int = 10,
        *,
        threads: Optional[int] = None,
        docs: Optional[Iterable[int]] = None,
        ids: Optional[Iterable[DocId]] = None,
    ) -> List[List[Hit]]:
        """Search with queries given as their tokens."""
        _refuse_str(token_lists, "search_tokens takes a list of token lists, not a str")
        vectors = []
        for tokens in token_lists:
            _refuse_str(tokens, "a query's tokens must be a list of str, not a str")
            vectors.append(self.model.encode_query(tokens if isinstance(tokens, list) else list(tokens)))
        return self.search_vectors(vectors, top_k, threads=threads, docs=docs, ids=ids)

    def search_vectors(
        self,
        vectors: Sequence[Mapping[str, float]],
        top_k: int = 10,
        *,
        threads: Optional[int] = None,
        docs: Optional[Iterable[int]] = None,
        ids: Optional[Iterable[DocId]] = None,
    ) -> List[List[Hit]]:
        """Search with query vectors (the model's `encode_query` output).
        Exact top k, pruned: documents that cannot make the k best are
        skipped, not scored; a restricted search scores every posting."""
        _check_top_k(top_k)
        workers = _thread_count(threads)
        candidates = self._candidates(docs, ids)
        if not vectors or self._documents == 0:
            return [[] for _ in vectors]
        # One native call for the whole batch: its threads score with the
        # interpreter lock let go once, not taken back and forth a chunk.
        found = _speedups.top_k(
            *self._search_arrays(),
            *self._query_rows(vectors),
            k=min(top_k, self._documents),
            candidates=candidates,
            threads=workers,
        )
        return self._hits(*found)

    def get_scores(self, query: Union[str, Sequence[str]]) -> np.ndarray:
        """The score of every document for a query (a text, or its tokens),
        as an array in document order of the index's dtype; 0 where a
        document shares no term with it."""
        if isinstance(query, str):
            vector = self.query_vector(query)
        else:
            vector = self.model.encode_query(list(query))
        _, terms, weights = self._query_rows([vector])
        starts, docs, entries, documents = self._search_arrays()[:4]
        return _speedups.scores(starts, docs, entries, documents, terms, weights)

    def _query_rows(self, vectors: Sequence[Mapping[str, float]]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Query vectors as compressed rows over the vocabulary, unknown terms left out."""
        get = self.vocabulary.get
        starts = [0]
        terms: List[int] = []
        weights: List[float] = []
        for vector in vectors:
            for term, weight in vector.items():
                column = get(term)
                if column is not None:
                    terms.append(column)
                    weights.append(weight)
            starts.append(len(terms))
        return (
            np.asarray(starts, dtype=np.int64),
            np.asarray(terms, dtype=np.int64),
            np.asarray(weights, dtype=self.dtype),
        )

    def _search_arrays(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray, int, np.ndarray, np.ndarray]:
        """The postings as the native scorer takes them (rows sorted, row
        starts of the entries' index type) and each term's weight bounds;
        kept until the postings change."""
        postings = self._postings
        if self._scoring is None or self._scoring[0] is not postings:
            if not postings.has_sorted_indices:
                postings = self._postings = postings.sorted_indices()
            starts = postings.indptr.astype(postings.indices.dtype, copy=False)
            high, low = _speedups.term_bounds(starts, postings.indices, postings.data)
            self._scoring = (postings, (starts, postings.indices, postings.data, self._documents, high, low))
        return self._scoring[1]

    def _candidates(self, docs: Optional[Iterable[int]], ids: Optional[Iterable[DocId]]) -> Optional[np.ndarray]:
        """The positions a search is restricted to, ascending, or None."""
        if docs is not None and ids is not None:
            raise ValueError("restrict a search by docs or by ids, not both")
        if ids is not None:
            _refuse_str(ids, "ids must be a list of document ids, not a str")
            docs = [self._position_of(i) for i in ids]
        if docs is None:
            return None
        _refuse_str(docs, "docs must be a list of document positions, not a str")
        positions = np.asarray(list(docs))
        if positions.size and (positions.dtype.kind not in "iu" or positions.ndim != 1):
            raise TypeError("docs must be document positions (int)")
        positions = np.unique(positions.astype(np.int64))
        if positions.size and (positions[0] < 0 or positions[-1] >= self._documents):
            bad = int(positions[0] if positions[0] < 0 else positions[-1])
            raise IndexError(f"document {bad} out of range (the index holds {self._documents})")
        return positions

    def _positions_by_id(self) -> Dict[DocId, int]:
        if self._id_positions is None:
            self._id_positions = {d: i for i, d in enumerate(self.ids or [])}
        return self._id_positions

    def _position_of(self, doc_id: DocId) -> int:
        if self.ids is None:
            raise ValueError("this index keeps no document ids: restrict by docs (positions) instead")
        try:
            return self._positions_by_id()[doc_id]
        except (KeyError, TypeError):
            raise KeyError(f"no document with id {doc_id!r}") from None

    def _hits(self, offsets: np.ndarray, scores: np.ndarray, docs: np.ndarray) -> List[List[Hit]]:
        """The native scorer's hits of each query as `Hit`s."""
        # Made as plain tuples of the class (no Python-level __new__ a hit):
        # a batch makes many, and this is its serial part.
        found = docs.tolist()
        texts, ids, metadata = self.texts, self.ids, self.metadata
        shown = [texts[d] for d in found] if texts is not None else [None] * len(found)
        hits = [_new_tuple(Hit, fields) for fields in zip(scores.tolist(), found, shown)]
        for hit, doc in zip(hits, found) if ids is not None or metadata is not None else ():
            hit.id = ids[doc] if ids is not None else None
            hit.metadata = metadata[doc] if metadata is not None else None
        bounds = offsets.tolist()
        return [hits[a:b] for a, b in zip(bounds[:-1], bounds[1:])]

    # ------------------------------------------------------------------
    # Saving and loading

    def _tokenizer_description(self) -> Optional[Dict[str, Any]]:
        options = INDEX_DEFAULTS if isinstance(self._tokenize, str) else options_of(self._tokenize)
        return options.to_dict() if options is not None else None

    def save(self, directory: PathLike, *, outputs: Optional[_replace.Outputs] = None) -> None:
        """Write the index to `directory`: a new directory is written beside it
        and then put in its place, so that a crash leaves either the previous
        index or the new one, whole. An existing directory is replaced only if
        it holds a saved index or nothing; through a symbolic link, the index
        goes where the link points. With `outputs`, the index is staged there
        and goes in place with the other outputs at their `commit`."""
        self._check_consistent()
        if outputs is None:
            with _replace.Outputs() as own:
                self.save(directory, outputs=own)
                own.commit()
            return
        self._write(stage_directory(outputs, directory))

    def _check_consistent(self) -> None:
        postings = self._postings
        expected = (len(self.vocabulary), self._documents)
        problems = []
        if postings.shape != expected and not (self._documents == 0 and postings.nnz == 0):
            problems.append(f"{postings.shape[0]} x {postings.shape[1]} postings for {expected[0]} terms")
        if self.texts is not None and len(self.texts) != self._documents:
            problems.append(f"{len(self.texts)} texts for {self._documents} documents")
        if problems:
            raise ValueError(f"the index is inconsistent ({'; '.join(problems)}): not saving it")

    def _write(self, directory: Path) -> None:
        postings = self._postings
        if postings.shape[0] != len(self.vocabulary):  # an empty index: no rows yet
            postings = sp.csr_matrix((len(self.vocabulary), self._documents), dtype=self.dtype)
        try:
            self.model.dump(str(directory / MODEL_FILE))
        except RuntimeError as exc:
            raise OSError(f"cannot write {directory / MODEL_FILE}: {exc}") from None
        _write_file(directory / TERMS_FILE, lambda f: f.write(json.dumps(self.terms, ensure_ascii=False)))
        names = [MODEL_FILE, TERMS_FILE]
        if self.texts is not None:
            texts = self.texts

            def write_texts(f: Any) -> None:
                for text in texts:
                    f.write(json.dumps(text, ensure_ascii=False))
                    f.write("\n")

            _write_file(directory / DOCUMENTS_FILE, write_texts)
            names.append(DOCUMENTS_FILE)
        names.extend(_write_extras(directory, self.ids, self.metadata))
        for name, array in (
            (INDPTR_FILE, postings.indptr),
            (DOCS_FILE, postings.indices),
            (WEIGHTS_FILE, postings.data),
        ):
            with open(directory / name, "wb") as f:
                np.save(f, array, allow_pickle=False)
                f.flush()
                os.fsync(f.fileno())
            names.append(name)
        meta = {
            "format": FORMAT_NAME,
            "version": FORMAT_VERSION,
            "documents": self._documents,
            "terms": len(self.vocabulary),
            "entries": int(postings.nnz),
            "dtype": self.dtype.name,
            "texts": self.texts is not None,
            "ids": self.ids is not None,
            "metadata": self.metadata is not None,
            "tokenizer": self._tokenizer_description(),
            "sha256": {name: file_digest(directory / name) for name in names},
        }
        # The description is written last: a directory holding it is whole.
        _write_file(directory / META_FILE, lambda f: f.write(json.dumps(meta, ensure_ascii=False, indent=1)))

    @classmethod
    def load(
        cls,
        directory: PathLike,
        tokenize: Optional[Tokenize] = None,
        *,
        mmap: bool = False,
        verify: bool = True,
    ) -> "SparseIndex":
        """An index saved with `save`. Queries are cut with `tokenize` or, by
        default, a tokenizer rebuilt as the index was built (the same resource
        paths and options). `mmap` maps the matrix from the files instead of
        reading it into memory. Every file is checked against the checksum
        the index keeps of it; `verify=False` skips that (it reads every byte,
        about a second per 1.5 GB), leaving the checks of the matrix's shape.
        A save running at the same time is never mixed into what is read."""
        shown = Path(directory)
        for attempt in range(3):
            with _opened_directory(shown) as (source, replaced):
                try:
                    return cls._load_from(source, shown, tokenize, mmap, verify)
                except IndexFormatError:
                    # A save put a new index in place (and removed this one) while it was read.
                    if attempt == 2 or not replaced():
                        raise
        raise AssertionError("unreachable")

    @classmethod
    def _load_from(
        cls, source: Path, shown: Path, tokenize: Optional[Tokenize], mmap: bool, verify: bool
    ) -> "SparseIndex":
        meta = _read_meta(source, shown)
        model = _load_model(source / MODEL_FILE, shown / MODEL_FILE)
        if tokenize is None:
            tokenize = _rebuild_tokenizer(meta.get("tokenizer"))
        try:
            terms = json.loads((source / TERMS_FILE).read_text(encoding="utf-8"))
        except (OSError, ValueError) as exc:
            raise IndexFormatError(f"{shown}: cannot read {TERMS_FILE}: {_reason(exc)}") from None
        texts: Optional[List[str]] = None
        if meta.get("texts"):
            try:
                with open(source / DOCUMENTS_FILE, encoding="utf-8") as f:
                    texts = [json.loads(line) for line in f]
            except (OSError, ValueError) as exc:
                raise IndexFormatError(f"{shown}: cannot read {DOCUMENTS_FILE}: {_reason(exc)}") from None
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
        index = cls(tokenize, model, dtype=weights.dtype)
        for term in terms:
            index.vocabulary[term]  # noqa: B018 -- gives each term its column
        index._postings = sp.csr_matrix((weights, docs, indptr), shape=(len(terms), documents))
        index._documents = documents
        index.texts = texts
        index.ids, index.metadata = _read_extras(source, shown, meta, documents)
        return index


# ----------------------------------------------------------------------
# Files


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
            ids = _checked_ids(json.loads((source / IDS_FILE).read_text(encoding="utf-8")), {})
        if meta.get("metadata"):
            with open(source / METADATA_FILE, encoding="utf-8") as f:
                metadata = _checked_metadata(json.loads(line) for line in f)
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
