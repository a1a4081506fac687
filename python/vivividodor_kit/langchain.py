"""A LangChain retriever that cuts Chinese text into words before BM25,
where a retriever that splits on spaces finds nothing.

Needs the `langchain` extra: ``pip install "vivividodor[langchain]"``.

    from vivividodor_kit.langchain import VivividodorRetriever

    retriever = VivividodorRetriever.from_texts(["今天北京天气晴朗", "昨晚的足球比赛很精彩"], k=1)
    retriever.invoke("北京天气")   # [Document(page_content='今天北京天气晴朗', ...)]
"""

from __future__ import annotations

import asyncio
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

try:
    from langchain_core.callbacks import AsyncCallbackManagerForRetrieverRun, CallbackManagerForRetrieverRun
    from langchain_core.documents import Document
    from langchain_core.retrievers import BaseRetriever
except ImportError:
    raise ImportError('the LangChain retriever needs langchain-core: pip install "vivividodor[langchain]"') from None
from pydantic import ConfigDict

from .collection import Collection, Found

PathLike = Union[str, "os.PathLike[str]"]


class VivividodorRetriever(BaseRetriever):
    """The `k` best documents by BM25 over the engine's cut, best first, as
    `SparseIndex.search` ranks them. Documents keep their id and metadata;
    with `score_key` set, each returned document's metadata also holds its
    score under that key.

    Build it with `from_texts`, `from_documents`, `load` (an index directory)
    or `from_milvus`; the term options (a `TermOptions` as `options=`, or
    its keywords: `search`, `mode`, `fold`, `paths`, ...; by default those
    of `SparseIndex`) and the BM25 `b` and `k1` go to `from_texts` and
    `from_documents`.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    collection: Collection
    k: int = 4
    score_key: Optional[str] = None

    @classmethod
    def from_texts(
        cls,
        texts: Iterable[str],
        metadatas: Optional[Sequence[Dict[str, Any]]] = None,
        ids: Optional[Sequence[str]] = None,
        *,
        k: int = 4,
        score_key: Optional[str] = None,
        **term_options: Any,
    ) -> "VivividodorRetriever":
        collection = Collection.from_texts(texts, ids, metadatas, **term_options)
        return cls(collection=collection, k=k, score_key=score_key)

    @classmethod
    def from_documents(
        cls, documents: Iterable[Document], *, k: int = 4, score_key: Optional[str] = None, **term_options: Any
    ) -> "VivividodorRetriever":
        documents = list(documents)
        ids = [d.id if d.id is not None else str(n) for n, d in enumerate(documents)]
        return cls.from_texts(
            [d.page_content for d in documents],
            [d.metadata for d in documents],
            ids,
            k=k,
            score_key=score_key,
            **term_options,
        )

    @classmethod
    def load(cls, directory: PathLike, *, k: int = 4, score_key: Optional[str] = None) -> "VivividodorRetriever":
        """A retriever over an index directory written by `save` (or by
        `vivividodor index --index DIR`)."""
        return cls(collection=Collection.load(directory), k=k, score_key=score_key)

    @classmethod
    def from_milvus(
        cls,
        uri: str,
        directory: Optional[PathLike] = None,
        collection: Optional[str] = None,
        *,
        k: int = 4,
        score_key: Optional[str] = None,
    ) -> "VivividodorRetriever":
        """A retriever over a Milvus collection filled from an index: the one
        saved in `directory`, or none for the model and tokenizer stored with
        the collection (see `Collection.over_milvus`)."""
        return cls(collection=Collection.over_milvus(uri, directory, collection), k=k, score_key=score_key)

    def save(self, directory: PathLike) -> None:
        self.collection.save(directory)

    def _document(self, found: Found) -> Document:
        metadata = found.metadata
        if self.score_key is not None:
            metadata[self.score_key] = found.score
        return Document(page_content=found.text, metadata=metadata, id=found.id)

    def _get_relevant_documents(self, query: str, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return [self._document(found) for found in self.collection.search(query, self.k)]

    async def _aget_relevant_documents(
        self, query: str, *, run_manager: AsyncCallbackManagerForRetrieverRun
    ) -> List[Document]:
        # The cut runs without the interpreter lock: a thread keeps the loop free.
        found = await asyncio.get_running_loop().run_in_executor(None, self.collection.search, query, self.k)
        return [self._document(f) for f in found]
