"""Scoring an index's postings: query vectors as rows over its vocabulary,
the postings as the native exact top-k of `_speedups` takes them, and the
documents a search may be restricted to."""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from . import _speedups
from ._index_documents import DocId, refuse_str

# Row starts, documents and weights of the postings, the number of
# documents, and each term's weight bounds.
Arrays = Tuple[np.ndarray, np.ndarray, np.ndarray, int, np.ndarray, np.ndarray]


class Scorer:
    """The postings as the native scorer takes them (rows sorted, row starts
    of the entries' index type) and each term's weight bounds; kept until
    the postings change."""

    def __init__(self) -> None:
        self._for: Any = None  # the postings the arrays were made of
        self._arrays: Optional[Arrays] = None

    def arrays(self, postings: Any, documents: int) -> Tuple[Any, Arrays]:
        """The postings with their rows sorted (the same object if they
        were), and the arrays made of them."""
        if self._arrays is None or self._for is not postings:
            if not postings.has_sorted_indices:
                postings = postings.sorted_indices()
            starts = postings.indptr.astype(postings.indices.dtype, copy=False)
            high, low = _speedups.term_bounds(starts, postings.indices, postings.data)
            self._for, self._arrays = postings, (starts, postings.indices, postings.data, documents, high, low)
        return self._for, self._arrays


def check_top_k(top_k: int) -> None:
    if isinstance(top_k, bool) or not isinstance(top_k, int):
        raise TypeError(f"top_k must be an int, not {type(top_k).__name__}")
    if top_k < 1:
        raise ValueError(f"top_k must be at least 1, not {top_k}")


def query_rows(
    vectors: Sequence[Mapping[str, float]], vocabulary: Mapping[str, int], dtype: np.dtype
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Query vectors as compressed rows over the vocabulary, unknown terms left out."""
    get = vocabulary.get
    starts = [0]
    terms: List[int] = []
    weights: List[float] = []
    for vector in vectors:
        for term, weight in vector.items():
            column = get(term)
            if column is not None:
                terms.append(column)
                weights.append(weight)
        starts.append(len(terms))
    return (
        np.asarray(starts, dtype=np.int64),
        np.asarray(terms, dtype=np.int64),
        np.asarray(weights, dtype=dtype),
    )


def candidates(
    docs: Optional[Iterable[int]],
    ids: Optional[Iterable[DocId]],
    position_of: Callable[[DocId], int],
    documents: int,
) -> Optional[np.ndarray]:
    """The positions a search is restricted to, ascending, or None."""
    if docs is not None and ids is not None:
        raise ValueError("restrict a search by docs or by ids, not both")
    if ids is not None:
        refuse_str(ids, "ids must be a list of document ids, not a str")
        docs = [position_of(i) for i in ids]
    if docs is None:
        return None
    refuse_str(docs, "docs must be a list of document positions, not a str")
    positions = np.asarray(list(docs))
    if positions.size and (positions.dtype.kind not in "iu" or positions.ndim != 1):
        raise TypeError("docs must be document positions (int)")
    positions = np.unique(positions.astype(np.int64))
    if positions.size and (positions[0] < 0 or positions[-1] >= documents):
        bad = int(positions[0] if positions[0] < 0 else positions[-1])
        raise IndexError(f"document {bad} out of range (the index holds {documents})")
    return positions


def position_of(doc_id: DocId, ids: Optional[List[DocId]], positions: Callable[[], Dict[DocId, int]]) -> int:
    """The position of the document with id `doc_id`."""
    if ids is None:
        raise ValueError("this index keeps no document ids: restrict by docs (positions) instead")
    try:
        return positions()[doc_id]
    except (KeyError, TypeError):
        raise KeyError(f"no document with id {doc_id!r}") from None
