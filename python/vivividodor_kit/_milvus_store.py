"""Storing documents in a Milvus collection: its schema, filling it whole
under a name of its own and switching the alias to it, and the model and
tokenizer stored beside the documents (see `vivividodor_kit.milvus`)."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import tempfile
import time
import zlib
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import index as index_module
from . import models
from .ids import term_id
from .index import DocId, SparseIndex

# Milvus reserves the largest 32-bit index; a term hashed there is filed one
# below (a collision like any other).
_TOP_ID = 2**32 - 1
MAX_TEXT_BYTES = 65535
_INSERT_BATCH = 2000
# A filling of collection NAME is made under NAME + this + a stamp and then
# put in place under NAME, an alias; leftovers of a killed run carry it too.
_GENERATION = "__vivividodor_"
# The collection property holding the model and the tokenizer (JSON).
_RECORD = "vivividodor"
_RECORD_FORMAT = 1
# A document's own id and metadata, each as JSON text ("" for none).
EXTRA_FIELDS = ("doc_id", "metadata")


class StoredModel(NamedTuple):
    """What a collection filled by `from_index` keeps beside its documents."""

    model: Any  # vivividodor.BM25
    fingerprint: str
    tokenizer: Optional[Dict[str, Any]]


def _milvus_key(key: int) -> int:
    return key - 1 if key == _TOP_ID else key


def milvus_vector(vector: Mapping[int, float]) -> Dict[int, float]:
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


def tokenizer_from_record(record: Optional[Dict[str, Any]]) -> Any:
    return index_module._rebuild_tokenizer(record)


def _is_generation_of(name: str, collection: str) -> bool:
    return re.fullmatch(re.escape(collection + _GENERATION) + r"[0-9a-f]{16}", name) is not None


class CollectionStore:
    """Writes and describes the Milvus collection `collection` at `uri`
    through `client`."""

    def __init__(self, client: Any, uri: str, collection: str):
        self.client = client
        self.uri = uri
        self.collection = collection

    def exists(self) -> bool:
        return bool(self.client.has_collection(self.collection))

    def create(self, *, replace: bool = False) -> None:
        """Create the collection; an existing one is an error unless `replace`
        (then it is dropped first: `fill` replaces without that gap)."""
        if self.exists():
            if not replace:
                raise ValueError(f"Milvus collection {self.collection!r} already exists at {self.uri}")
            self.client.drop_collection(self.collection)
        self.create_collection(self.collection)

    def create_collection(self, name: str) -> None:
        from pymilvus import DataType

        schema = self.client.create_schema(auto_id=False, enable_dynamic_field=False)
        schema.add_field("id", DataType.INT64, is_primary=True)
        schema.add_field("text", DataType.VARCHAR, max_length=MAX_TEXT_BYTES)
        schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
        for field in EXTRA_FIELDS:
            schema.add_field(field, DataType.VARCHAR, max_length=MAX_TEXT_BYTES)
        index_params = self.client.prepare_index_params()
        index_params.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
        self.client.create_collection(name, schema=schema, index_params=index_params)

    def insert(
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
            stored = {k: w for k, w in milvus_vector(vector).items() if w != 0.0}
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

    def add_index(self, name: str, index: SparseIndex, progress: Any) -> None:
        """Insert every document of a SparseIndex into collection `name`."""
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
            self.insert(name, index.texts[start:end], vectors, start, *_extras(index, start, end))
            if progress is not None:
                progress(end - start)
        self.client.flush(name)

    def fill(self, index: SparseIndex, progress: Any) -> None:
        """Fill a new collection and put it in place under our name; the old
        one answers until then. A failure drops the new one; a kill leaves it
        for `sweep` of the next successful run."""
        staging = f"{self.collection}{_GENERATION}{time.time_ns():016x}"
        self.create_collection(staging)
        try:
            self.add_index(staging, index, progress)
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
        self.switch(staging)
        self.sweep(keep=staging)

    def alias_target(self) -> Optional[str]:
        """The filling our name is an alias of; None when it is not one."""
        for name in self.client.list_collections():
            if _is_generation_of(name, self.collection):
                if self.collection in self.client.list_aliases(name).get("aliases", []):
                    return str(name)
        return None

    def switch(self, staging: str) -> None:
        if self.alias_target() is not None:
            self.client.alter_alias(staging, self.collection)  # one step
            return
        if self.client.has_collection(self.collection):
            # A collection of that very name (filled by an older version, or
            # by hand) must go before an alias can take its name.
            self.client.drop_collection(self.collection)
        self.client.create_alias(staging, self.collection)

    def sweep(self, keep: str) -> None:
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


def check_index(index: SparseIndex) -> None:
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
