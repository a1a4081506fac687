"""Searching a sparse index: queries as text, tokens or vectors, answered by
the native exact top-k."""

from __future__ import annotations

from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Union

import numpy as np

from . import _index_counting as counting
from . import _index_scoring as scoring
from . import _speedups
from ._index_documents import DocId, Hit, hits, refuse_str
from ._index_state import IndexState
from .tokenizer import Tokenizer, _thread_count


class Searching(IndexState):
    """The methods that search an index."""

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
        refuse_str(queries, "search_many takes a list of queries, not a str (search takes one)")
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
        refuse_str(token_lists, "search_tokens takes a list of token lists, not a str")
        vectors = []
        for tokens in token_lists:
            refuse_str(tokens, "a query's tokens must be a list of str, not a str")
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
        scoring.check_top_k(top_k)
        workers = _thread_count(threads)
        candidates = scoring.candidates(docs, ids, self._position_of, self._documents)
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
        return hits(found, self.texts, self.ids, self.metadata)

    def get_scores(self, query: Union[str, Sequence[str]]) -> np.ndarray:
        """The score of every document for a query (a text, or its tokens),
        as an array in document order of the index's dtype; 0 where a
        document shares no term with it."""
        vector = self.query_vector(query) if isinstance(query, str) else self.model.encode_query(list(query))
        _, terms, weights = self._query_rows([vector])
        starts, docs, entries, documents = self._search_arrays()[:4]
        return _speedups.scores(starts, docs, entries, documents, terms, weights)

    def _query_rows(self, vectors: Sequence[Mapping[str, float]]) -> counting.Rows:
        return scoring.query_rows(vectors, self.vocabulary, self.dtype)

    def _search_arrays(self) -> scoring.Arrays:
        self._postings, arrays = self._scorer.arrays(self._postings, self._documents)
        return arrays

    def _position_of(self, doc_id: DocId) -> int:
        return scoring.position_of(doc_id, self.ids, self._positions_by_id)
