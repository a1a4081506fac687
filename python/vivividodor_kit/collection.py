"""A searchable collection: an index (in memory or in Milvus) together with
the id and metadata of each of its documents, as the retrievers and the
service hand them out.

The ids and metadata are the index's own (`SparseIndex.fit(ids=...,
metadata=...)`, kept by Milvus too); a document indexed without an id is
known by its position as a string.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from .index import Hit, SparseIndex
from .term_options import INDEX_DEFAULTS, TermOptions

PathLike = Union[str, "os.PathLike[str]"]


class Found(NamedTuple):
    """A hit with what the caller gave for its document."""

    score: float
    doc: int  # position of the document, from 0
    id: str
    text: str
    metadata: Dict[str, Any]


def _mapping(doc: int, value: Any) -> Dict[str, Any]:
    if not isinstance(value, Mapping):
        raise TypeError(f"the metadata of document {doc} must be a mapping, not {type(value).__name__}")
    return dict(value)


def _given(
    documents: int, ids: Optional[Sequence[str]], metadata: Optional[Sequence[Mapping[str, Any]]]
) -> Tuple[Optional[List[str]], Optional[List[Dict[str, Any]]]]:
    """The ids (as strings, as the frameworks know them) and metadata (as
    dicts) a framework gives for `documents` documents, checked."""
    id_list = [str(i) for i in ids] if ids is not None else None
    dicts = [_mapping(n, m) for n, m in enumerate(metadata)] if metadata is not None else None
    if id_list is not None and len(set(id_list)) != len(id_list):
        raise ValueError("document ids must be unique")
    for name, values in (("ids", id_list), ("metadata", dicts)):
        if values is not None and len(values) != documents:
            raise ValueError(f"{len(values)} {name} for {documents} documents")
    return id_list, dicts


class Collection:
    """Documents searched by BM25, in a `SparseIndex` or a
    `vivividodor_kit.milvus.MilvusIndex`, with their ids and metadata.

    `search_many` gives what `index.search_many` gives, in the same order,
    each hit with its document's id and metadata.
    """

    def __init__(self, index: Any):
        self.index = index

    @property
    def tokenize(self) -> Any:
        return self.index.tokenize

    @property
    def model(self) -> Any:
        return self.index.model

    def __len__(self) -> int:
        if isinstance(self.index, SparseIndex):
            return len(self.index)
        count = self.index.client.get_collection_stats(self.index.collection).get("row_count", 0)
        return int(count)

    @classmethod
    def from_texts(
        cls,
        texts: Iterable[str],
        ids: Optional[Sequence[str]] = None,
        metadata: Optional[Sequence[Mapping[str, Any]]] = None,
        *,
        options: Optional[TermOptions] = None,
        b: float = 0.75,
        k1: float = 1.2,
        **term_options: Any,
    ) -> "Collection":
        """Index texts as `SparseIndex` does, with a model trained on them
        with `b` and `k1`. Terms are made as `options` says (default: the
        index's own term options), with any `TermOptions` keyword given
        (`search=True`, `mode="words"`, ...) changed."""
        texts = list(texts)
        options = (options or INDEX_DEFAULTS).replace(**term_options)
        index = SparseIndex(options.build(), b=b, k1=k1)
        id_list, dicts = _given(len(texts), ids, metadata)
        index.fit(texts, progress=False, ids=id_list, metadata=dicts)
        return cls(index)

    @classmethod
    def load(cls, directory: PathLike, *, mmap: bool = False) -> "Collection":
        """A collection saved with `save`, or any index directory that
        `SparseIndex.save` wrote (documents indexed without ids known by
        position)."""
        index = SparseIndex.load(directory, mmap=mmap)
        if index.texts is None:
            raise ValueError(f"{directory}: the index keeps no document texts")
        return cls(index)

    @classmethod
    def over_milvus(
        cls,
        uri: str,
        directory: Optional[PathLike] = None,
        collection: Optional[str] = None,
        *,
        token: Optional[str] = None,
    ) -> "Collection":
        """Search a Milvus collection filled from an index (`MilvusIndex.from_index`
        or `vivividodor index --milvus`). With `directory`, the index saved
        there gives the model and the tokenizer; without, those stored with
        the collection serve. The documents' ids and metadata are those the
        collection keeps (positions for a document without an id)."""
        from .milvus import DEFAULT_COLLECTION, MilvusIndex

        name = collection or DEFAULT_COLLECTION
        if directory is None:
            milvus = MilvusIndex(uri, name, token=token, create=False)
            if milvus.use_stored() is None:
                milvus.close()
                raise ValueError(
                    f"Milvus collection {name!r} at {uri} keeps no model: give the index it was filled from"
                )
            return cls(milvus)
        local = SparseIndex.load(directory, mmap=True)
        milvus = MilvusIndex(uri, name, model=local.model, tokenize=local.tokenize, token=token, create=False)
        return cls(milvus)

    def to_milvus(self, uri: str, collection: Optional[str] = None, *, replace: bool = False) -> "Collection":
        """The same documents put into a new Milvus collection, searched there."""
        from .milvus import DEFAULT_COLLECTION, MilvusIndex

        if not isinstance(self.index, SparseIndex):
            raise TypeError("only a collection searched in memory can be copied into Milvus")
        milvus = MilvusIndex.from_index(self.index, uri, collection or DEFAULT_COLLECTION, replace=replace)
        return Collection(milvus)

    def save(self, directory: PathLike) -> None:
        """The index directory (`SparseIndex.save`), ids and metadata with it."""
        if not isinstance(self.index, SparseIndex):
            raise TypeError("a collection in Milvus is saved by Milvus itself")
        self.index.save(directory)

    def found(self, hit: Hit) -> Found:
        doc_id = str(hit.id) if hit.id is not None else str(hit.doc)
        return Found(hit.score, hit.doc, doc_id, hit.text or "", dict(hit.metadata or {}))

    def search_many(self, queries: Sequence[str], top_k: int) -> List[List[Found]]:
        if isinstance(top_k, bool) or not isinstance(top_k, int):
            raise TypeError(f"top_k must be an int, not {type(top_k).__name__}")
        return [[self.found(hit) for hit in hits] for hits in self.index.search_many(list(queries), top_k)]

    def search(self, query: str, top_k: int = 10) -> List[Found]:
        if not isinstance(query, str):
            raise TypeError(f"a query must be str, not {type(query).__name__}")
        return self.search_many([query], top_k)[0]
