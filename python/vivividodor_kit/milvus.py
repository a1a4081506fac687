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
exact scores here; the candidate list grows until no document left out can
beat the last hit.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np

from .ids import by_term_id, term_id
from .index import Hit, SparseIndex

DEFAULT_COLLECTION = "vivividodor"
# Milvus reserves the largest 32-bit index; a term hashed there is filed one
# below (a collision like any other).
_TOP_ID = 2**32 - 1
# The most hits one Milvus search may return.
_MAX_LIMIT = 16384
_MAX_TEXT_BYTES = 65535
_INSERT_BATCH = 2000


def _client(uri: str, token: Optional[str]) -> Any:
    try:
        from pymilvus import MilvusClient
    except ImportError:
        raise ImportError('the Milvus adapter needs pymilvus: pip install "vivividodor[milvus]"') from None
    return MilvusClient(uri, token=token) if token else MilvusClient(uri)


def _milvus_key(key: int) -> int:
    return key - 1 if key == _TOP_ID else key


def _milvus_vector(vector: Mapping[int, float]) -> Dict[int, float]:
    result: Dict[int, float] = {}
    for key, weight in vector.items():
        key = _milvus_key(key)
        result[key] = result.get(key, 0.0) + float(weight)
    return result


class MilvusIndex:
    """Documents and their BM25 vectors in one Milvus collection: fields `id`
    (the document's position, INT64 primary key), `text` (VARCHAR) and
    `vector` (SPARSE_FLOAT_VECTOR, inverted index, inner product). Queries are
    encoded with `model` and cut with `tokenize`, as the documents were."""

    def __init__(
        self,
        uri: str,
        collection: str = DEFAULT_COLLECTION,
        *,
        model: Any = None,
        tokenize: Any = None,
        token: Optional[str] = None,
    ):
        self.uri = uri
        self.collection = collection
        self.model = model
        self.tokenize = tokenize
        self.client = _client(uri, token)
        self._loaded = False

    def close(self) -> None:
        self.client.close()

    def __enter__(self) -> "MilvusIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def exists(self) -> bool:
        return bool(self.client.has_collection(self.collection))

    def create(self, *, replace: bool = False) -> None:
        """Create the collection; an existing one is an error unless `replace`."""
        from pymilvus import DataType

        if self.exists():
            if not replace:
                raise ValueError(f"Milvus collection {self.collection!r} already exists at {self.uri}")
            self.client.drop_collection(self.collection)
        schema = self.client.create_schema(auto_id=False, enable_dynamic_field=False)
        schema.add_field("id", DataType.INT64, is_primary=True)
        schema.add_field("text", DataType.VARCHAR, max_length=_MAX_TEXT_BYTES)
        schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
        index_params = self.client.prepare_index_params()
        index_params.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
        self.client.create_collection(self.collection, schema=schema, index_params=index_params)

    def insert(self, texts: Sequence[str], vectors: Sequence[Mapping[int, float]], *, start: int = 0) -> None:
        """Insert documents numbered from `start` with their vectors keyed by
        term id (e.g. `ids.encode_document(model, tokens, ids=True)`). A
        document without any weight is left out: it could never match."""
        if len(texts) != len(vectors):
            raise ValueError(f"{len(texts)} texts for {len(vectors)} vectors")
        rows = []
        for number, (text, vector) in enumerate(zip(texts, vectors), start):
            if len(text.encode("utf-8")) > _MAX_TEXT_BYTES:
                raise ValueError(
                    f"document {number} is longer than Milvus keeps in a text field ({_MAX_TEXT_BYTES} bytes)"
                )
            stored = {k: w for k, w in _milvus_vector(vector).items() if w != 0.0}
            if not stored:  # Milvus refuses an empty vector; such a document never matches anyway
                continue
            rows.append({"id": number, "text": text, "vector": stored})
            if len(rows) >= _INSERT_BATCH:
                self.client.insert(self.collection, rows)
                rows = []
        if rows:
            self.client.insert(self.collection, rows)

    def add_index(self, index: SparseIndex, *, progress: Any = None) -> None:
        """Insert every document of a SparseIndex (it must keep its texts)."""
        if index.texts is None:
            raise ValueError("the index keeps no document texts to store in Milvus")
        ids = np.array([_milvus_key(term_id(t)) for t in index.terms], dtype=np.int64)
        documents = index._postings.T.tocsr()  # documents x terms
        total = len(index)
        for start in range(0, total, _INSERT_BATCH):
            end = min(start + _INSERT_BATCH, total)
            vectors: List[Dict[int, float]] = []
            for row in range(start, end):
                a, b = documents.indptr[row], documents.indptr[row + 1]
                vector: Dict[int, float] = {}
                for key, weight in zip(ids[documents.indices[a:b]].tolist(), documents.data[a:b].tolist()):
                    vector[key] = vector.get(key, 0.0) + weight
                vectors.append(vector)
            self.insert(index.texts[start:end], vectors, start=start)
            if progress is not None:
                progress(end - start)
        self.client.flush(self.collection)

    # ------------------------------------------------------------------

    def _search(self, vectors: List[Dict[int, float]], limit: int) -> List[List[int]]:
        found = self.client.search(
            self.collection,
            vectors,
            anns_field="vector",
            limit=limit,
            output_fields=[],
            search_params={"metric_type": "IP"},
        )
        return [[int(hit["id"]) for hit in hits] for hits in found]

    def _fetch(self, numbers: Iterable[int]) -> Dict[int, Tuple[str, Dict[int, float]]]:
        wanted = sorted(set(numbers))
        result: Dict[int, Tuple[str, Dict[int, float]]] = {}
        for start in range(0, len(wanted), 1000):
            part = wanted[start : start + 1000]
            rows = self.client.get(self.collection, ids=part, output_fields=["text", "vector"])
            for row in rows:
                result[int(row["id"])] = (row["text"], {int(k): float(v) for k, v in row["vector"].items()})
        return result

    def search_vectors(self, queries: Sequence[Mapping[int, float]], top_k: int = 10) -> List[List[Hit]]:
        """The `top_k` documents for each query vector keyed by term id, best
        first, ties in document order."""
        if isinstance(top_k, bool) or not isinstance(top_k, int):
            raise TypeError(f"top_k must be an int, not {type(top_k).__name__}")
        results: List[List[Hit]] = []
        for query in queries:
            results.append(self._search_one(_milvus_vector(query), top_k) if top_k > 0 else [])
        return results

    def _load(self) -> None:
        """Make a collection searchable in this session (one written by
        another process starts released)."""
        if not self._loaded:
            if not self.exists():
                raise ValueError(f"no Milvus collection {self.collection!r} at {self.uri}")
            self.client.load_collection(self.collection)
            self._loaded = True

    def _search_one(self, query: Dict[int, float], top_k: int) -> List[Hit]:
        self._load()
        positive = {k: w for k, w in query.items() if w > 0}
        negative = {k: -w for k, w in query.items() if w < 0}
        limit = min(_MAX_LIMIT, max(top_k, 1) * (1 if not negative else 4))
        while True:
            candidates: Set[int] = set()
            exhausted = True
            upper = None  # the best positive-part score of a document left out
            if positive:
                found = self.client.search(
                    self.collection,
                    [positive],
                    anns_field="vector",
                    limit=limit,
                    output_fields=[],
                    search_params={"metric_type": "IP"},
                )[0]
                candidates.update(int(h["id"]) for h in found)
                if len(found) == limit:
                    exhausted = False
                    upper = float(found[-1]["distance"])
            if negative and exhausted:
                # Every document with a positive part is in; those sharing
                # only negative terms may still rank among the hits.
                candidates.update(self._search([negative], _MAX_LIMIT)[0])
            stored = self._fetch(candidates)
            scored = sorted(
                (
                    (sum(w * vector.get(k, 0.0) for k, w in query.items()), number, text)
                    for number, (text, vector) in stored.items()
                ),
                key=lambda item: (-item[0], item[1]),
            )[:top_k]
            if not negative or exhausted or limit >= _MAX_LIMIT:
                break
            # A document left out scores at most its positive part, which is
            # at most `upper`: the hits are final once the last one reaches it.
            if len(scored) == top_k and upper is not None and scored[-1][0] > upper:
                break
            limit = min(_MAX_LIMIT, limit * 4)
        return [Hit(score, number, text) for score, number, text in scored]

    def search(self, query: str, top_k: int = 10) -> List[Hit]:
        return self.search_many([query], top_k)[0]

    def search_many(self, queries: Iterable[str], top_k: int = 10) -> List[List[Hit]]:
        """Cut and encode each query, then `search_vectors`."""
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
        """A new collection holding the documents of `index`, searched with its
        model and tokenizer."""
        milvus = cls(uri, collection, model=index.model, tokenize=index.tokenize, token=token)
        milvus.create(replace=replace)
        milvus.add_index(index, progress=progress)
        return milvus
