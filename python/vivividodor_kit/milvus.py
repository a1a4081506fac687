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

import base64
import hashlib
import json
import os
import re
import tempfile
import time
import zlib
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple

import numpy as np

from . import index as index_module
from . import models
from .errors import MilvusDatabaseError
from .ids import by_term_id, term_id
from .index import DocId, Hit, SparseIndex

DEFAULT_COLLECTION = "vivividodor"
# Milvus reserves the largest 32-bit index; a term hashed there is filed one
# below (a collision like any other).
_TOP_ID = 2**32 - 1
# The most hits one Milvus search may return.
MAX_TOP_K = 16384
MAX_TEXT_BYTES = 65535
_INSERT_BATCH = 2000
# A filling of collection NAME is made under NAME + this + a stamp and then
# put in place under NAME, an alias; leftovers of a killed run carry it too.
_GENERATION = "__vivividodor_"
# The collection property holding the model and the tokenizer (JSON).
_RECORD = "vivividodor"
_RECORD_FORMAT = 1
# A document's own id and metadata, each as JSON text ("" for none).
_EXTRA_FIELDS = ("doc_id", "metadata")


class _Document(NamedTuple):
    """A document read back from the collection."""

    text: str
    vector: Dict[int, float]
    id: Optional[DocId]
    metadata: Optional[Dict[str, Any]]


class StoredModel(NamedTuple):
    """What a collection filled by `from_index` keeps beside its documents."""

    model: Any  # vivividodor.BM25
    fingerprint: str
    tokenizer: Optional[Dict[str, Any]]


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


def _milvus_key(key: int) -> int:
    return key - 1 if key == _TOP_ID else key


def _milvus_vector(vector: Mapping[int, float]) -> Dict[int, float]:
    result: Dict[int, float] = {}
    for key, weight in vector.items():
        key = _milvus_key(key)
        result[key] = result.get(key, 0.0) + float(weight)
    return result


def first_too_long(texts: Iterable[str]) -> Optional[Tuple[int, int]]:
    """(position, UTF-8 bytes) of the first text longer than a Milvus text
    field keeps, or None when all fit."""
    for number, text in enumerate(texts):
        size = len(text.encode("utf-8"))
        if size > MAX_TEXT_BYTES:
            return number, size
    return None


def _too_long_message(what: str, size: int) -> str:
    return f"{what} is {size} bytes, longer than Milvus keeps in a text field ({MAX_TEXT_BYTES} bytes)"


def _as_json(value: Any) -> str:
    """A document's id or metadata as the JSON text stored for it; "" for none."""
    return "" if value is None else json.dumps(value, ensure_ascii=False, allow_nan=False)


def _from_json(text: Optional[str]) -> Any:
    return json.loads(text) if text else None


def _first_too_long_extra(values: Optional[Sequence[Any]], what: str, start: int = 0) -> Optional[str]:
    """The refusal of the first id or metadata whose JSON text is longer than
    a Milvus text field keeps, or None when all fit."""
    found = first_too_long(_as_json(value) for value in values or ())
    if found is None:
        return None
    return _too_long_message(f"the {what} of document {start + found[0]} as JSON", found[1])


def model_text(model: Any) -> bytes:
    """The model file text of a `vivividodor.BM25`, as `dump` writes it."""
    with tempfile.TemporaryDirectory(prefix="vivividodor-") as directory:
        path = os.path.join(directory, "model.json")
        model.dump(path)
        with open(path, "rb") as handle:
            return handle.read()


def model_fingerprint(model: Any) -> str:
    """SHA-256 of the model's text: equal fingerprints, equal models."""
    return hashlib.sha256(model_text(model)).hexdigest()


def _model_from_text(text: bytes, source: str) -> Any:
    with tempfile.TemporaryDirectory(prefix="vivividodor-") as directory:
        path = os.path.join(directory, "model.json")
        with open(path, "wb") as handle:
            handle.write(text)
        try:
            return models.load_model(path)
        except models.ModelFileError as exc:
            raise ValueError(f"{source}: the stored model does not load: {exc}") from None


# The tokenizer is stored as the saved index describes it; these two are the
# only places that know the description's form.
def _tokenizer_record(index: SparseIndex) -> Optional[Dict[str, Any]]:
    return index._tokenizer_description()


def _tokenizer_from_record(record: Optional[Dict[str, Any]]) -> Any:
    return index_module._rebuild_tokenizer(record)


def _is_generation_of(name: str, collection: str) -> bool:
    return re.fullmatch(re.escape(collection + _GENERATION) + r"[0-9a-f]{16}", name) is not None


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
        self._loaded = False
        self._extra_fields: List[str] = []  # those the collection has (older ones have none)

    def close(self) -> None:
        self.client.close()

    def __enter__(self) -> "MilvusIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def exists(self) -> bool:
        return bool(self.client.has_collection(self.collection))

    def create(self, *, replace: bool = False) -> None:
        """Create the collection; an existing one is an error unless `replace`
        (then it is dropped first: `from_index` replaces without that gap)."""
        if self.exists():
            if not replace:
                raise ValueError(f"Milvus collection {self.collection!r} already exists at {self.uri}")
            self.client.drop_collection(self.collection)
        self._create_collection(self.collection)

    def _create_collection(self, name: str) -> None:
        from pymilvus import DataType

        schema = self.client.create_schema(auto_id=False, enable_dynamic_field=False)
        schema.add_field("id", DataType.INT64, is_primary=True)
        schema.add_field("text", DataType.VARCHAR, max_length=MAX_TEXT_BYTES)
        schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
        for field in _EXTRA_FIELDS:
            schema.add_field(field, DataType.VARCHAR, max_length=MAX_TEXT_BYTES)
        index_params = self.client.prepare_index_params()
        index_params.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
        self.client.create_collection(name, schema=schema, index_params=index_params)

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
        self._insert(self.collection, texts, vectors, start, ids, metadata)

    def _insert(
        self,
        name: str,
        texts: Sequence[str],
        vectors: Sequence[Mapping[int, float]],
        start: int,
        ids: Optional[Sequence[DocId]] = None,
        metadata: Optional[Sequence[Dict[str, Any]]] = None,
    ) -> None:
        for given, what in ((vectors, "vectors"), (ids, "ids"), (metadata, "metadata")):
            if given is not None and len(given) != len(texts):
                raise ValueError(f"{len(texts)} texts for {len(given)} {what}")
        _refuse_too_long(texts, ids, metadata, start)
        rows = []
        for number, (text, vector) in enumerate(zip(texts, vectors), start):
            stored = {k: w for k, w in _milvus_vector(vector).items() if w != 0.0}
            if not stored:  # Milvus refuses an empty vector; such a document never matches anyway
                continue
            at = number - start
            doc_id = _as_json(ids[at] if ids is not None else None)
            extra = _as_json(metadata[at] if metadata is not None else None)
            rows.append({"id": number, "text": text, "vector": stored, "doc_id": doc_id, "metadata": extra})
            if len(rows) >= _INSERT_BATCH:
                self.client.insert(name, rows)
                rows = []
        if rows:
            self.client.insert(name, rows)

    def add_index(self, index: SparseIndex, *, progress: Any = None) -> None:
        """Insert every document of a SparseIndex (it must keep its texts)."""
        _check_index(index)
        self._add_index(self.collection, index, progress)

    def _add_index(self, name: str, index: SparseIndex, progress: Any) -> None:
        assert index.texts is not None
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
            self._insert(name, index.texts[start:end], vectors, start, *_extras(index, start, end))
            if progress is not None:
                progress(end - start)
        self.client.flush(name)

    # ------------------------------------------------------------------
    # A whole collection at a time

    def _fill(self, index: SparseIndex, progress: Any) -> None:
        """Fill a new collection and put it in place under our name; the old
        one answers until then. A failure drops the new one; a kill leaves it
        for `_sweep` of the next successful run."""
        staging = f"{self.collection}{_GENERATION}{time.time_ns():016x}"
        self._create_collection(staging)
        try:
            self._add_index(staging, index, progress)
            text = model_text(index.model)
            record = {
                "format": _RECORD_FORMAT,
                "model": base64.b64encode(zlib.compress(text)).decode("ascii"),
                "model_sha256": hashlib.sha256(text).hexdigest(),
                "tokenizer": _tokenizer_record(index),
            }
            self.client.alter_collection_properties(staging, properties={_RECORD: json.dumps(record)})
        except BaseException:
            try:
                self.client.drop_collection(staging)
            except Exception:
                pass  # left for the next run's sweep
            raise
        self._switch(staging)
        self._sweep(keep=staging)

    def _alias_target(self) -> Optional[str]:
        """The filling our name is an alias of; None when it is not one."""
        for name in self.client.list_collections():
            if _is_generation_of(name, self.collection):
                if self.collection in self.client.list_aliases(name).get("aliases", []):
                    return str(name)
        return None

    def _switch(self, staging: str) -> None:
        if self._alias_target() is not None:
            self.client.alter_alias(staging, self.collection)  # one step
            return
        if self.client.has_collection(self.collection):
            # A collection of that very name (filled by an older version, or
            # by hand) must go before an alias can take its name.
            self.client.drop_collection(self.collection)
        self.client.create_alias(staging, self.collection)

    def _sweep(self, keep: str) -> None:
        """Drop earlier fillings of our collection, and those a killed run left."""
        for name in self.client.list_collections():
            if name != keep and _is_generation_of(name, self.collection):
                try:
                    self.client.drop_collection(name)
                except Exception:
                    pass  # still in use elsewhere: the next run tries again

    def stored(self) -> Optional[StoredModel]:
        """The model and tokenizer description stored with the collection by
        `from_index`, or None for a collection filled otherwise."""
        try:
            properties = self.client.describe_collection(self.collection).get("properties") or {}
        except Exception:
            if not self.exists():
                raise ValueError(f"no Milvus collection {self.collection!r} at {self.uri}") from None
            raise
        if _RECORD not in properties:
            return None
        source = f"Milvus collection {self.collection!r}"
        try:
            record = json.loads(properties[_RECORD])
            text = zlib.decompress(base64.b64decode(record["model"]))
            fingerprint = str(record["model_sha256"])
        except (ValueError, KeyError, TypeError, zlib.error) as exc:
            raise ValueError(f"{source}: the stored model is damaged ({exc})") from None
        if hashlib.sha256(text).hexdigest() != fingerprint:
            raise ValueError(f"{source}: the stored model is damaged (its fingerprint does not match)")
        return StoredModel(_model_from_text(text, source), fingerprint, record.get("tokenizer"))

    def use_stored(self) -> Optional[StoredModel]:
        """Take the stored model and tokenizer where none was given; the
        stored record (None when there is none)."""
        stored = self.stored()
        if stored is not None:
            if self.model is None:
                self.model = stored.model
            if self.tokenize is None:
                self.tokenize = _tokenizer_from_record(stored.tokenizer)
        return stored

    # ------------------------------------------------------------------
    # Searching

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
                doc_id, metadata = (_from_json(row.get(field)) for field in _EXTRA_FIELDS)
                into[int(row["id"])] = _Document(row["text"], vector, doc_id, metadata)

    def search_vectors(self, queries: Sequence[Mapping[int, float]], top_k: int = 10) -> List[List[Hit]]:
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
        prepared = [_milvus_vector(query) for query in queries]
        # The first candidates of every query come from one call.
        positives = [_positive(query) for query in prepared]
        first = iter(self._search([p for p in positives if p], _first_limit(top_k), ""))
        found = [next(first) if p else [] for p in positives]
        # ... and are read in one go too; later rounds read what they add.
        stored: Dict[int, _Document] = {}
        self._fetch((number for hits in found for number, _ in hits), stored)
        return [self._search_one(q, top_k, f, stored) for q, f in zip(prepared, found)]

    def _load(self) -> None:
        """Make a collection searchable in this session (one written by
        another process starts released)."""
        if not self._loaded:
            if not self.exists():
                raise ValueError(f"no Milvus collection {self.collection!r} at {self.uri}")
            self.client.load_collection(self.collection)
            fields = {field["name"] for field in self.client.describe_collection(self.collection)["fields"]}
            self._extra_fields = [field for field in _EXTRA_FIELDS if field in fields]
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
        _check_index(index)
        milvus = cls(uri, collection, model=index.model, tokenize=index.tokenize, token=token)
        try:
            if milvus.exists() and not replace:
                raise ValueError(f"Milvus collection {collection!r} already exists at {uri}")
            milvus._fill(index, progress)
        except BaseException:
            milvus.close()
            raise
        return milvus


def _check_index(index: SparseIndex) -> None:
    """Refuse an index Milvus cannot take whole, before anything is written."""
    if index.texts is None:
        raise ValueError("the index keeps no document texts to store in Milvus")
    _refuse_too_long(index.texts, index.ids, index.metadata)


def _refuse_too_long(
    texts: Sequence[str],
    ids: Optional[Sequence[DocId]],
    metadata: Optional[Sequence[Dict[str, Any]]],
    start: int = 0,
) -> None:
    too_long = first_too_long(texts)
    if too_long is not None:
        raise ValueError(_too_long_message(f"document {start + too_long[0]}", too_long[1]))
    for values, what in ((ids, "id"), (metadata, "metadata")):
        refusal = _first_too_long_extra(values, what, start)
        if refusal is not None:
            raise ValueError(refusal)


def _extras(index: SparseIndex, start: int, end: int) -> Tuple[Optional[List[DocId]], Optional[List[Dict[str, Any]]]]:
    """The ids and metadata of documents start..end of the index, if it keeps them."""
    ids = index.ids[start:end] if index.ids is not None else None
    return ids, index.metadata[start:end] if index.metadata is not None else None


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
