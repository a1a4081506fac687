"""What a sparse index holds, as its building, searching and saving parts
read it."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Union

import numpy as np

import vivividodor

from ._index_documents import DocId
from ._index_scoring import Scorer
from ._index_statistics import Statistics
from ._types import Tokenize
from .term_options import INDEX_DEFAULTS


class IndexState:
    """The model, the vocabulary, the postings (terms x documents: row t
    lists the documents holding term t) and what each document carries;
    `SparseIndex.__init__` sets them."""

    model: vivividodor.BM25
    dtype: np.dtype
    vocabulary: Dict[str, int]
    texts: Optional[List[str]]
    ids: Optional[List[DocId]]
    metadata: Optional[List[Dict[str, Any]]]
    # "default": the index term options, built when first needed (an index
    # fed tokens never loads the resources); None: no tokenizer.
    _tokenize: Union[Tokenize, None, str]
    _postings: Any
    _documents: int
    _id_positions: Optional[Dict[DocId, int]]
    # The model's statistics as this index trained it, when only it does.
    _statistics: Optional[Statistics]
    _scorer: Scorer

    @property
    def tokenize(self) -> Optional[Tokenize]:
        """What cuts documents and queries into terms (None: no tokenizer)."""
        if isinstance(self._tokenize, str):
            self._tokenize = INDEX_DEFAULTS.build()
        return self._tokenize

    @tokenize.setter
    def tokenize(self, tokenize: Optional[Tokenize]) -> None:
        self._tokenize = tokenize

    def __len__(self) -> int:
        return self._documents

    @property
    def terms(self) -> List[str]:
        """The vocabulary's terms in column order."""
        terms = [""] * len(self.vocabulary)
        for term, column in self.vocabulary.items():
            terms[column] = term
        return terms

    def _positions_by_id(self) -> Dict[DocId, int]:
        if self._id_positions is None:
            self._id_positions = {d: i for i, d in enumerate(self.ids or [])}
        return self._id_positions
