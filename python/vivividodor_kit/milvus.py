"""BM25 vectors in Milvus: a collection of documents with sparse vectors keyed
by term id (see `ids`), searched by inner product.

The same code runs on Milvus Lite (a local file URI such as "./index.db",
in-process, `pip install milvus-lite`) and on a Milvus server or cluster
(an "http://host:19530" URI). Needs the `milvus` extra:
``pip install "vivividodor[milvus]"``.

Milvus keeps sparse weights as non-negative float32, but a BM25 query weight is
negative for a term more frequent than the documents (its idf is below zero).
Such a query is answered by asking Milvus for candidates, once with the
positive part of the query and once with the rest, and ranking them by their
exact scores here (as `SparseIndex` scores them, so that equal scores come out
equal and ties stay in document order); the candidate list grows until no
document left out can beat the last hit or tie with it ahead of it.

`MilvusIndex.from_index` fills a collection under a name of its own and then
points the collection's name, an alias, at it: a failure or a kill at any
moment leaves the previous collection answering. The model and the
tokenizer description are stored with it as a collection property, so that
a later search needs neither.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence

from ._milvus_search import MAX_TOP_K, CollectionSearch
from ._milvus_store import (
    MAX_TEXT_BYTES,
    CollectionStore,
    StoredModel,
    check_index,
    first_too_long,
    model_fingerprint,
    model_text,
    tokenizer_from_record,
)
from .errors import MilvusDatabaseError
from .ids import by_term_id
from .index import DocId, Hit, SparseIndex

__all__ = [
    "DEFAULT_COLLECTION",
    "MAX_TEXT_BYTES",
    "MAX_TOP_K",
    "MilvusDatabaseError",
    "MilvusIndex",
    "StoredModel",
    "first_too_long",
    "model_fingerprint",
    "model_text",
]

DEFAULT_COLLECTION = "vivividodor"


def _is_lite(uri: str) -> bool:
    return uri.endswith(".db") and "://" not in uri and not uri.startswith("unix:")


def _locked(path: str) -> bool:
    """Whether another process holds the lock of a Milvus Lite database."""
    try:
        import fcntl
    except ImportError:  # no advisory locks to ask about
        return False
    try:
        fd = os.open(os.path.join(path, "LOCK"), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def _client(uri: str, token: Optional[str], create: bool) -> Any:
    try:
        from pymilvus import MilvusClient
    except ImportError:
        raise ImportError('the Milvus adapter needs pymilvus: pip install "vivividodor[milvus]"') from None
    if _is_lite(uri):
        if not os.path.isdir(os.path.dirname(os.path.abspath(uri))):
            raise MilvusDatabaseError(f"cannot open Milvus Lite {uri}: its directory does not exist")
        if not create and not os.path.exists(uri):
            raise MilvusDatabaseError(f"no Milvus Lite database at {uri}: the file is missing")
    try:
        return MilvusClient(uri, token=token) if token else MilvusClient(uri)
    except Exception:
        # Asked only after a failure: this process may itself hold the lock
        # of a database it already has open, which the client then reuses.
        if _is_lite(uri) and _locked(uri):
            raise MilvusDatabaseError(
                f"Milvus Lite {uri} is locked by another process (one process at a time)"
            ) from None
        raise


class MilvusIndex:
    """Documents and their BM25 vectors in one Milvus collection: fields `id`
    (the document's position, INT64 primary key), `text` (VARCHAR),
    `vector` (SPARSE_FLOAT_VECTOR, inverted index, inner product), and the
    document's own id and metadata as the index keeps them, each as JSON
    text in a VARCHAR (`doc_id`, `metadata`; "" for none, so that they come
    back exactly, ints as ints; each at most 65,535 bytes of UTF-8).
    Collections made before those two fields search as before, without them. Queries are
    encoded with `model` and cut with `tokenize`, as the documents were; by
    default those stored with a collection filled by `from_index`.

    `create=False` opens only an existing Milvus Lite file (a search must not
    leave an empty database behind)."""

    def __init__(
        self,
        uri: str,
        collection: str = DEFAULT_COLLECTION,
        *,
        model: Any = None,
        tokenize: Any = None,
        token: Optional[str] = None,
        create: bool = True,
    ):
        self.uri = uri
        self.collection = collection
        self.model = model
        self.tokenize = tokenize
        self.client = _client(uri, token, create)
        self._store = CollectionStore(self.client, uri, collection)
        self._searching = CollectionSearch(self.client, uri, collection)

    def close(self) -> None:
        self.client.close()

    def __enter__(self) -> "MilvusIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def exists(self) -> bool:
        return self._store.exists()

    def create(self, *, replace: bool = False) -> None:
        """Create the collection; an existing one is an error unless `replace`
        (then it is dropped first: `from_index` replaces without that gap)."""
        self._store.create(replace=replace)

    def insert(
        self,
        texts: Sequence[str],
        vectors: Sequence[Mapping[int, float]],
        *,
        start: int = 0,
        ids: Optional[Sequence[DocId]] = None,
        metadata: Optional[Sequence[Dict[str, Any]]] = None,
    ) -> None:
        """Insert documents numbered from `start` with their vectors keyed by
        term id (e.g. `ids.encode_document(model, tokens, ids=True)`), and
        their own ids and metadata if given. A document without any weight
        is left out: it could never match."""
        self._store.insert(self.collection, texts, vectors, start, ids, metadata)

    def add_index(self, index: SparseIndex, *, progress: Any = None) -> None:
        """Insert every document of a SparseIndex (it must keep its texts)."""
        check_index(index)
        self._store.add_index(self.collection, index, progress)

    def stored(self) -> Optional[StoredModel]:
        """The model and tokenizer description stored with the collection by
        `from_index`, or None for a collection filled otherwise."""
        return self._store.stored()

    def use_stored(self) -> Optional[StoredModel]:
        """Take the stored model and tokenizer where none was given; the
        stored record (None when there is none)."""
        stored = self.stored()
        if stored is not None:
            if self.model is None:
                self.model = stored.model
            if self.tokenize is None:
                self.tokenize = tokenizer_from_record(stored.tokenizer)
        return stored

    def search_vectors(self, queries: Sequence[Mapping[int, float]], top_k: int = 10) -> List[List[Hit]]:
        """The `top_k` documents for each query vector keyed by term id, best
        first, ties in document order: the hits, scores and order of
        `SparseIndex.search_vectors` on the same documents."""
        return self._searching.vectors(queries, top_k)

    def search(self, query: str, top_k: int = 10) -> List[Hit]:
        return self.search_many([query], top_k)[0]

    def search_many(self, queries: Iterable[str], top_k: int = 10) -> List[List[Hit]]:
        """Cut and encode each query, then `search_vectors`. Without a model
        or tokenizer given, those stored with the collection are used."""
        if self.model is None or self.tokenize is None:
            self.use_stored()
        if self.model is None or self.tokenize is None:
            raise ValueError("searching text needs the model and the tokenizer: pass model= and tokenize=")
        vectors = [by_term_id(self.model.encode_query(self.tokenize(q))) for q in queries]
        return self.search_vectors(vectors, top_k)

    @classmethod
    def from_index(
        cls,
        index: SparseIndex,
        uri: str,
        collection: str = DEFAULT_COLLECTION,
        *,
        replace: bool = False,
        token: Optional[str] = None,
        progress: Any = None,
    ) -> "MilvusIndex":
        """A collection holding the documents of `index`, with its model and
        tokenizer stored beside them. It is filled under a name of its own
        and then put in place under `collection` (an alias), so that a
        failure or a kill at any moment leaves the previous collection
        answering; fillings left by killed runs are dropped."""
        check_index(index)
        milvus = cls(uri, collection, model=index.model, tokenize=index.tokenize, token=token)
        try:
            if milvus.exists() and not replace:
                raise ValueError(f"Milvus collection {collection!r} already exists at {uri}")
            milvus._store.fill(index, progress)
        except BaseException:
            milvus.close()
            raise
        return milvus
