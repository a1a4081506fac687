"""A LlamaIndex retriever that cuts Chinese text into words before BM25,
where a retriever that splits on spaces finds nothing.

Needs the `llamaindex` extra: ``pip install "vivividodor[llamaindex]"``.

    from llama_index.core.schema import TextNode
    from vivividodor_kit.llamaindex import VivividodorRetriever

    retriever = VivividodorRetriever.from_defaults(
        nodes=[TextNode(text="今天北京天气晴朗"), TextNode(text="昨晚的足球比赛很精彩")], similarity_top_k=1
    )
    retriever.retrieve("北京天气")   # [NodeWithScore(node=TextNode(text='今天北京天气晴朗', ...), score=...)]
"""

from __future__ import annotations

import asyncio
import os
from typing import Any, Iterable, List, Optional, Sequence, Union

try:
    from llama_index.core.base.base_retriever import BaseRetriever
    from llama_index.core.callbacks.base import CallbackManager
    from llama_index.core.schema import BaseNode, NodeWithScore, QueryBundle, TextNode
except ImportError:
    raise ImportError(
        'the LlamaIndex retriever needs llama-index-core: pip install "vivividodor[llamaindex]"'
    ) from None

from .collection import Collection, Found

PathLike = Union[str, "os.PathLike[str]"]
DEFAULT_TOP_K = 2


class VivividodorRetriever(BaseRetriever):
    """The `similarity_top_k` best nodes by BM25 over the engine's cut, best
    first with their scores, as `SparseIndex.search` ranks them. Nodes come
    back with their id, text and metadata.

    Build it with `from_defaults` (nodes or texts; the term options, a
    `TermOptions` as `options=` or its keywords, by default those of
    `SparseIndex`; BM25's `b` and `k1`), `from_persist_dir` (an index
    directory) or `from_milvus`.
    """

    def __init__(
        self,
        collection: Collection,
        similarity_top_k: int = DEFAULT_TOP_K,
        callback_manager: Optional[CallbackManager] = None,
        verbose: bool = False,
    ):
        if isinstance(similarity_top_k, bool) or not isinstance(similarity_top_k, int):
            raise TypeError(f"similarity_top_k must be an int, not {type(similarity_top_k).__name__}")
        self.collection = collection
        self.similarity_top_k = similarity_top_k
        super().__init__(callback_manager=callback_manager, verbose=verbose)

    @classmethod
    def from_defaults(
        cls,
        nodes: Optional[Sequence[BaseNode]] = None,
        texts: Optional[Iterable[str]] = None,
        *,
        similarity_top_k: int = DEFAULT_TOP_K,
        callback_manager: Optional[CallbackManager] = None,
        verbose: bool = False,
        **term_options: Any,
    ) -> "VivividodorRetriever":
        """Index `nodes` (documents too: their id and metadata are kept) or plain `texts`."""
        if (nodes is None) == (texts is None):
            raise ValueError("give either nodes or texts")
        if nodes is not None:
            nodes = list(nodes)
            collection = Collection.from_texts(
                [n.get_content() for n in nodes],
                [n.node_id for n in nodes],
                [n.metadata for n in nodes],
                **term_options,
            )
        else:
            assert texts is not None
            collection = Collection.from_texts(texts, **term_options)
        return cls(collection, similarity_top_k, callback_manager, verbose)

    @classmethod
    def from_persist_dir(cls, directory: PathLike, *, similarity_top_k: int = DEFAULT_TOP_K) -> "VivividodorRetriever":
        """A retriever over an index directory written by `persist` (or by
        `vivividodor index --index DIR`)."""
        return cls(Collection.load(directory), similarity_top_k)

    @classmethod
    def from_milvus(
        cls,
        uri: str,
        directory: Optional[PathLike] = None,
        collection: Optional[str] = None,
        *,
        similarity_top_k: int = DEFAULT_TOP_K,
    ) -> "VivividodorRetriever":
        """A retriever over a Milvus collection filled from an index: the one
        saved in `directory`, or none for the model and tokenizer stored with
        the collection (see `Collection.over_milvus`)."""
        return cls(Collection.over_milvus(uri, directory, collection), similarity_top_k)

    def persist(self, directory: PathLike) -> None:
        self.collection.save(directory)

    @staticmethod
    def _node(found: Found) -> NodeWithScore:
        return NodeWithScore(node=TextNode(id_=found.id, text=found.text, metadata=found.metadata), score=found.score)

    def _retrieve(self, query_bundle: QueryBundle) -> List[NodeWithScore]:
        return [self._node(f) for f in self.collection.search(query_bundle.query_str, self.similarity_top_k)]

    async def _aretrieve(self, query_bundle: QueryBundle) -> List[NodeWithScore]:
        # The cut runs without the interpreter lock: a thread keeps the loop free.
        search = self.collection.search
        found = await asyncio.get_running_loop().run_in_executor(
            None, search, query_bundle.query_str, self.similarity_top_k
        )
        return [self._node(f) for f in found]
