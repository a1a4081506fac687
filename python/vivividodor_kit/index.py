"""A BM25 search index on a sparse matrix: vocabulary, document vectors in
compressed rows, queries answered by the native exact top-k of
`_speedups.top_k`, saved and loaded as a directory.

The pieces, each in a module of its own: `_index_counting` counts and
weighs documents into the matrix, `_index_statistics` trains the model from
those counts (and puts it back when indexing fails), `_index_scoring` feeds
the native scorer, `_index_storage` writes and reads the directory, and
`_index_documents` keeps what each document carries beside its terms.
`SparseIndex` holds them (`_index_state`), takes its adding methods from
`_index_building` and its searching methods from `_index_searching`, and
keeps making, saving and loading.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Union

import numpy as np
import scipy.sparse as sp

import vivividodor

from . import _index_counting as counting
from . import _index_scoring as scoring
from . import _index_statistics as statistics
from . import _index_storage as storage
from . import _replace, models
from ._index_building import Building
from ._index_documents import DocId, Hit
from ._index_searching import Searching
from ._index_storage import (
    DOCS_FILE,
    DOCUMENTS_FILE,
    FORMAT_NAME,
    FORMAT_VERSION,
    IDS_FILE,
    INDPTR_FILE,
    META_FILE,
    METADATA_FILE,
    MODEL_FILE,
    TERMS_FILE,
    WEIGHTS_FILE,
    check_destination,
    stage_directory,
)
from ._index_storage import _rebuild_tokenizer as _rebuild_tokenizer  # the description's reader, for milvus
from ._types import PathLike, Tokenize
from .errors import IndexFormatError
from .term_options import INDEX_DEFAULTS, options_of

__all__ = [
    "DOCS_FILE",
    "DOCUMENTS_FILE",
    "FORMAT_NAME",
    "FORMAT_VERSION",
    "IDS_FILE",
    "INDPTR_FILE",
    "META_FILE",
    "METADATA_FILE",
    "MODEL_FILE",
    "TERMS_FILE",
    "WEIGHTS_FILE",
    "DocId",
    "Hit",
    "IndexFormatError",
    "SparseIndex",
    "check_destination",
    "stage_directory",
]


class SparseIndex(Building, Searching):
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
        if isinstance(tokenize, str) and tokenize != "default":
            raise ValueError(f"tokenize must be a callable, None or 'default', not {tokenize!r}")
        self._tokenize = tokenize
        self.model = model if model is not None else models.new_bm25(b, k1)
        # A model made here has seen only what this index trained it with, so
        # its statistics can be written from the index's own counts.
        self._statistics = None
        if model is None and statistics.Statistics.usable(b, k1):
            self._statistics = statistics.Statistics(b, k1)
        self.dtype = np.dtype(dtype)
        if self.dtype not in (np.dtype(np.float32), np.dtype(np.float64)):
            raise ValueError(f"dtype must be float32 or float64, not {self.dtype}")
        self.vocabulary = counting.Vocabulary()
        self.texts = None
        self._postings = sp.csr_matrix((0, 0), dtype=self.dtype)
        self._documents = 0
        # Each document's own id and metadata, when the user gives them.
        self.ids = None
        self.metadata = None
        self._id_positions = None
        self._scorer = scoring.Scorer()

    @classmethod
    def from_vectors(
        cls,
        model: vivividodor.BM25,
        vectors: Iterable[Mapping[str, float]],
        texts: Optional[Sequence[str]] = None,
        *,
        tokenize: Optional[Tokenize] = None,
        dtype: Any = np.float32,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> "SparseIndex":
        """An index of document vectors made elsewhere, one mapping of term to
        weight a document (the model's `encode_document` of it, e.g. rows read
        back from Parquet); `model` is the trained model that queries are
        encoded with. `ids` and `metadata` as for `fit`."""
        index = cls(tokenize, model, dtype=dtype)
        extras = index._checked_extras(ids, metadata)
        rows = counting.vector_rows(vectors, index.vocabulary, index.dtype)
        if texts is not None and len(texts) != len(rows[0]) - 1:
            raise ValueError(f"{len(texts)} texts for {len(rows[0]) - 1} vectors")
        index._keep_extras(extras, len(rows[0]) - 1)
        index._append(rows)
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
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> "SparseIndex":
        """An index of a documents x terms sparse matrix of document weights
        whose column j is the term terms[j]; `ids` and `metadata` as for `fit`."""
        matrix = counting.checked_matrix(matrix, terms, texts)
        index = cls(tokenize, model, dtype=dtype)
        index._keep_extras(index._checked_extras(ids, metadata), matrix.shape[0])
        for term in terms:
            index.vocabulary[term]  # noqa: B018 -- gives each term its column
        matrix.sum_duplicates()
        index._append((matrix.indptr, matrix.indices, matrix.data.astype(index.dtype)))
        index.texts = list(texts) if texts is not None else None
        return index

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
        contents = self._contents()
        if outputs is None:
            with _replace.Outputs() as own:
                storage.write_index(stage_directory(own, directory), contents)
                own.commit()
            return
        storage.write_index(stage_directory(outputs, directory), contents)

    def _contents(self) -> storage.Contents:
        """What `save` writes, checked to fit together."""
        postings = self._postings
        storage.check_consistent(postings, len(self.vocabulary), self._documents, self.texts)
        if postings.shape[0] != len(self.vocabulary):  # an empty index: no rows yet
            postings = sp.csr_matrix((len(self.vocabulary), self._documents), dtype=self.dtype)
        description = self._tokenizer_description()
        args = (self.model, self.terms, postings, self._documents, self.texts, self.ids, self.metadata, description)
        return storage.Contents(*args)

    @classmethod
    def load(
        cls, directory: PathLike, tokenize: Optional[Tokenize] = None, *, mmap: bool = False, verify: bool = True
    ) -> "SparseIndex":
        """An index saved with `save`. Queries are cut with `tokenize` or, by
        default, a tokenizer rebuilt as the index was built (the same resource
        paths and options). `mmap` maps the matrix from the files instead of
        reading it into memory. Every file is checked against the checksum
        the index keeps of it; `verify=False` skips that (it reads every byte,
        about a second per 1.5 GB), leaving the checks of the matrix's shape.
        A save running at the same time is never mixed into what is read."""
        contents, tokenize = storage.read_index(directory, tokenize, mmap, verify)
        index = cls(tokenize, contents.model, dtype=contents.postings.dtype)
        for term in contents.terms:
            index.vocabulary[term]  # noqa: B018 -- gives each term its column
        index._postings, index._documents = contents.postings, contents.documents
        index.texts, index.ids, index.metadata = contents.texts, contents.ids, contents.metadata
        return index
