"""Searching a Milvus collection with the exact scores of `SparseIndex`
(see `vivividodor_kit.milvus` for why candidates are asked in rounds)."""

from __future__ import annotations

import json
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple

import numpy as np

from ._milvus_store import EXTRA_FIELDS, milvus_vector
from .index import DocId, Hit

# The most hits one Milvus search may return.
MAX_TOP_K = 16384


class _Document(NamedTuple):
    """A document read back from the collection."""

    text: str
    vector: Dict[int, float]
    id: Optional[DocId]
    metadata: Optional[Dict[str, Any]]


def _from_json(text: Optional[str]) -> Any:
    return json.loads(text) if text else None


class CollectionSearch:
    """Searches the Milvus collection `collection` at `uri` through `client`."""

    def __init__(self, client: Any, uri: str, collection: str):
        self.client = client
        self.uri = uri
        self.collection = collection
        self._loaded = False
        self._extra_fields: List[str] = []  # those the collection has (older ones have none)

    def vectors(self, queries: Sequence[Mapping[int, float]], top_k: int = 10) -> List[List[Hit]]:
        """The `top_k` documents for each query vector keyed by term id, best
        first, ties in document order: the hits, scores and order of
        `SparseIndex.search_vectors` on the same documents."""
        if isinstance(top_k, bool) or not isinstance(top_k, int):
            raise TypeError(f"top_k must be an int, not {type(top_k).__name__}")
        if top_k > MAX_TOP_K:
            raise ValueError(f"Milvus returns at most {MAX_TOP_K} hits a query, not {top_k}")
        if top_k <= 0:
            return [[] for _ in queries]
        self._load()
        prepared = [milvus_vector(query) for query in queries]
        # The first candidates of every query come from one call.
        positives = [_positive(query) for query in prepared]
        first = iter(self._search([p for p in positives if p], _first_limit(top_k), ""))
        found = [next(first) if p else [] for p in positives]
        # ... and are read in one go too; later rounds read what they add.
        stored: Dict[int, _Document] = {}
        self._fetch((number for hits in found for number, _ in hits), stored)
        return [self._search_one(q, top_k, f, stored) for q, f in zip(prepared, found)]

    def _search(self, vectors: List[Dict[int, float]], limit: int, where: str) -> List[List[Tuple[int, float]]]:
        """(document, Milvus score) of the best `limit` documents for each
        vector, best first; one call for all (each call has a fixed cost)."""
        if not vectors:
            return []
        found = self.client.search(
            self.collection,
            vectors,
            anns_field="vector",
            limit=limit,
            filter=where,
            output_fields=[],
            search_params={"metric_type": "IP"},
        )
        return [[(int(hit["id"]), float(hit["distance"])) for hit in hits] for hits in found]

    def _fetch(self, numbers: Iterable[int], into: Dict[int, _Document]) -> None:
        """Read the documents not yet in `into`."""
        wanted = sorted(set(numbers) - into.keys())
        fields = ["text", "vector", *self._extra_fields]
        for start in range(0, len(wanted), 1000):
            part = wanted[start : start + 1000]
            for row in self.client.get(self.collection, ids=part, output_fields=fields):
                vector = {int(k): float(v) for k, v in row["vector"].items()}
                doc_id, metadata = (_from_json(row.get(field)) for field in EXTRA_FIELDS)
                into[int(row["id"])] = _Document(row["text"], vector, doc_id, metadata)

    def _load(self) -> None:
        """Make a collection searchable in this session (one written by
        another process starts released)."""
        if not self._loaded:
            if not self.client.has_collection(self.collection):
                raise ValueError(f"no Milvus collection {self.collection!r} at {self.uri}")
            self.client.load_collection(self.collection)
            fields = {field["name"] for field in self.client.describe_collection(self.collection)["fields"]}
            self._extra_fields = [field for field in EXTRA_FIELDS if field in fields]
            self._loaded = True

    def _search_one(
        self,
        query: Dict[int, float],
        top_k: int,
        found: List[Tuple[int, float]],
        stored: Dict[int, _Document],
    ) -> List[Hit]:
        """Milvus proposes candidates (the first ones `found`), ranked here by
        their exact scores (`stored`: the documents read so far); the
        candidates grow until no document left out can change the hits."""
        positive = _positive(query)
        negative = {k: -w for k, w in query.items() if w < 0}
        candidates: Set[int] = set()
        limit = _first_limit(top_k)
        where = ""  # once the last hit ties with documents left out: those numbered before it
        while True:
            candidates.update(number for number, _ in found)
            if negative and len(found) < limit:
                # Every document with a positive part is in; those sharing
                # only negative terms may still rank among the hits.
                candidates.update(number for number, _ in self._search([negative], MAX_TOP_K, where)[0])
            self._fetch(candidates, stored)
            hits = _ranked(query, {n: stored[n] for n in candidates if n in stored}, top_k)
            if len(found) < limit or len(hits) < top_k:
                return hits
            # A document left out scores at most its positive part, at most
            # `bound` up to rounding.
            bound = found[-1][1]
            slack = 1e-5 * abs(bound) + 1e-6
            last = hits[-1]
            if last.score > bound + slack:
                return hits
            if last.score >= bound - slack:
                # Ties with the last hit: only those numbered before it rank above it.
                if where == f"id < {last.doc}":
                    return hits
                where = f"id < {last.doc}"
            elif limit >= MAX_TOP_K:
                return hits
            else:
                limit = min(MAX_TOP_K, limit * 4)
            found = self._search([positive], limit, where)[0] if positive else []


def _positive(query: Mapping[int, float]) -> Dict[int, float]:
    return {k: w for k, w in query.items() if w > 0}


def _first_limit(top_k: int) -> int:
    """Room beyond top_k for documents tying with the last hit."""
    return min(MAX_TOP_K, 2 * top_k + 8)


def _score(query: Sequence[Tuple[int, np.float32]], vector: Mapping[int, float]) -> float:
    """The dot product as `SparseIndex` computes it: float32 products added
    in float32, in the query's term order, so that ties come out as ties."""
    total = np.float32(0.0)
    for key, weight in query:
        value = vector.get(key)
        if value is not None:
            total = np.float32(total + weight * np.float32(value))
    return float(total)


def _ranked(query: Mapping[int, float], stored: Mapping[int, _Document], top_k: int) -> List[Hit]:
    terms = [(key, np.float32(weight)) for key, weight in query.items()]
    scored = sorted(
        ((_score(terms, document.vector), number) for number, document in stored.items()),
        key=lambda item: (-item[0], item[1]),
    )
    return [
        Hit(score, number, stored[number].text, stored[number].id, stored[number].metadata)
        for score, number in scored[:top_k]
    ]
