"""Adding documents to a sparse index: `fit`, `add` and their token forms,
all or nothing."""

from __future__ import annotations

from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence

import numpy as np

from . import _index_counting as counting
from . import _index_statistics as statistics
from ._index_documents import DocId, Extras, check_texts, checked_extras
from ._index_state import IndexState
from .tokenizer import Tokenizer


class Building(IndexState):
    """The methods that add documents to an index."""

    def _token_lists(self, texts: List[str], threads: Optional[int]) -> Iterator[List[str]]:
        if self.tokenize is None:
            raise ValueError("this index has no tokenizer: pass tokenize= or use the *_tokens methods")
        if isinstance(self.tokenize, Tokenizer):
            return self.tokenize.imap(texts, threads)
        return map(self.tokenize, texts)

    def fit(
        self,
        documents: Iterable[str],
        *,
        threads: Optional[int] = None,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> int:
        """Train the model on the documents and index them; returns how many
        documents had terms. `threads` goes to `Tokenizer.imap`; `progress`
        shows a bar (default: when standard error is a terminal). `ids`
        (distinct str or int) and `metadata` (JSON-able dicts), one a
        document, come back with each hit and are saved with the index."""
        extras = self._checked_extras(ids, metadata)
        texts = list(documents)
        return self._index(self._token_lists(texts, threads), texts, True, progress, len(texts), extras)

    def add(
        self,
        documents: Iterable[str],
        *,
        threads: Optional[int] = None,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> None:
        """Index documents with the model as it is (no training)."""
        extras = self._checked_extras(ids, metadata)
        texts = list(documents)
        self._index(self._token_lists(texts, threads), texts, False, progress, len(texts), extras)

    def fit_tokens(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]] = None,
        *,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> int:
        """`fit` for documents given as their tokens; `texts`, if given, are
        what hits show."""
        return self._index(token_lists, texts, True, progress, None, self._checked_extras(ids, metadata))

    def add_tokens(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]] = None,
        *,
        progress: Optional[bool] = None,
        ids: Optional[Iterable[DocId]] = None,
        metadata: Optional[Iterable[Dict[str, Any]]] = None,
    ) -> None:
        """`add` for documents given as their tokens."""
        self._index(token_lists, texts, False, progress, None, self._checked_extras(ids, metadata))

    def _checked_extras(self, ids: Optional[Iterable[DocId]], metadata: Optional[Iterable[Dict[str, Any]]]) -> Extras:
        known = self._positions_by_id() if self.ids else {}
        return checked_extras(self._documents, (self.ids, self.metadata), ids, metadata, known)

    def _keep_extras(self, extras: Extras, documents: int) -> None:
        for name, given in (("ids", extras.ids), ("metadata", extras.metadata)):
            if given is not None and len(given) != documents:
                raise ValueError(f"{len(given)} {name} for {documents} documents")
        if extras.ids is not None:
            self.ids = (self.ids or []) + extras.ids
            self._id_positions = None
        if extras.metadata is not None:
            self.metadata = (self.metadata or []) + extras.metadata

    def _index(
        self,
        token_lists: Iterable[Sequence[str]],
        texts: Optional[Sequence[str]],
        train: bool,
        progress: Optional[bool],
        total: Optional[int],
        extras: Extras,
    ) -> int:
        """Index the documents, all or none: whatever goes wrong midway (a bad
        document, an interrupt) leaves the index and its model as they were."""
        check_texts(self._documents, self.texts, texts)
        before = statistics.Snapshot(self, train)
        if train and self._statistics is not None and not before.statistics_hold_model():
            # The model was trained or loaded directly: keep that, train through the engine.
            self._statistics = None
        try:
            total = len(texts) if total is None and texts is not None else total
            parts = counting.count_documents(token_lists, self.vocabulary, total, progress)  # type: ignore[arg-type]
            documents = sum(len(p.lengths) for p in parts)
            if texts is not None and len(texts) != documents:
                raise ValueError(f"{len(texts)} texts for {documents} documents")
            self._keep_extras(extras, documents)
            trained = sum(int(np.count_nonzero(p.lengths)) for p in parts) if train else 0
            if train and trained == 0:
                raise ValueError("no document has any term to index")
            # The model changes only now, once every document has been counted.
            before.model_trained = train
            if train:
                statistics.train(self.model, self._statistics, parts, trained, self.terms)
            self._append(counting.weighted_rows(self.model, parts, self.dtype))
            if texts is not None:
                self.texts = (self.texts or []) + list(texts)
            return trained
        except BaseException:
            before.restore(self)
            raise

    def _append(self, rows: counting.Rows) -> None:
        """Add documents given as compressed rows over the vocabulary."""
        width = len(self.vocabulary)
        self._postings = counting.appended(self._postings, self._documents, rows, width, self.dtype)
        self._documents += len(rows[0]) - 1
