"""What an index keeps of each document beside its terms (its text, the id
and metadata the user gave) and what a search hands back of it: `Hit`."""

from __future__ import annotations

import json
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

# A document's own id, as the user gave it when indexing.
DocId = Union[str, int]


class _HitFields(NamedTuple):
    score: float
    doc: int  # position of the document in the indexed sequence, from 0
    text: Optional[str]  # the document, or None when the index keeps no texts


class Hit(_HitFields):
    """A search result. It is the tuple (score, doc, text), as it always was
    (unpacking and comparing look at these three only); the document's `id`
    and `metadata`, as given when indexing, ride along as attributes, None
    when the index keeps none."""

    id: Optional[DocId] = None
    metadata: Optional[Dict[str, Any]] = None

    def __new__(
        cls,
        score: float,
        doc: int,
        text: Optional[str],
        id: Optional[DocId] = None,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> "Hit":
        hit = super().__new__(cls, score, doc, text)
        if id is not None:
            hit.id = id
        if metadata is not None:
            hit.metadata = metadata
        return hit

    def __repr__(self) -> str:
        return f"Hit(score={self.score!r}, doc={self.doc!r}, text={self.text!r}, id={self.id!r}, metadata={self.metadata!r})"

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return (Hit, (self.score, self.doc, self.text, self.id, self.metadata))


class Extras(NamedTuple):
    """What the user gives beside each document added."""

    ids: Optional[List[DocId]]
    metadata: Optional[List[Dict[str, Any]]]


def checked_ids(ids: Iterable[DocId], known: Mapping[DocId, int]) -> List[DocId]:
    refuse_str(ids, "ids must be a list of document ids, not a str")
    checked = list(ids)
    seen = set(known)
    for doc_id in checked:
        if isinstance(doc_id, bool) or not isinstance(doc_id, (str, int)):
            raise TypeError(f"document ids must be str or int, not {type(doc_id).__name__}")
        if doc_id in seen:
            raise ValueError(f"document id {doc_id!r} is given twice")
        seen.add(doc_id)
    return checked


def checked_metadata(metadata: Iterable[Dict[str, Any]]) -> List[Dict[str, Any]]:
    checked = list(metadata)
    for item in checked:
        if not isinstance(item, dict):
            raise TypeError(f"metadata must be dicts, one a document, not {type(item).__name__}")
        try:
            json.dumps(item, allow_nan=False)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"metadata must be JSON-able: {exc}") from None
    return checked


def refuse_str(value: object, message: str) -> None:
    """A str is an iterable of str too: where a list is meant, it is a slip."""
    if isinstance(value, str):
        raise TypeError(message)


def checked_extras(
    documents: int,
    kept: Tuple[Optional[List[DocId]], Optional[List[Dict[str, Any]]]],
    ids: Optional[Iterable[DocId]],
    metadata: Optional[Iterable[Dict[str, Any]]],
    known: Mapping[DocId, int],
) -> Extras:
    """The ids and metadata of documents to add to an index holding
    `documents` and keeping `kept`, checked before any work; `known`: the
    ids it holds already, by position."""
    for name, given, keeps_them in (("ids", ids, kept[0]), ("metadata", metadata, kept[1])):
        if documents and (given is None) != (keeps_them is None):
            keeps = "keeps" if keeps_them is not None else "keeps no"
            raise ValueError(f"this index {keeps} document {name}: give {name} for all documents or for none")
    id_list = None if ids is None else checked_ids(ids, known)
    return Extras(id_list, None if metadata is None else checked_metadata(metadata))


def check_texts(documents: int, kept: Optional[List[str]], texts: Optional[Sequence[str]]) -> None:
    if documents and (texts is None) != (kept is None):
        keeps = "keeps" if kept is not None else "keeps no"
        raise ValueError(f"this index {keeps} document texts: give texts for all documents or for none")


# Made as plain tuples of the class (no Python-level __new__ a hit): a batch
# makes many, and this is its serial part.
_new_tuple = tuple.__new__


def hits(
    found: Tuple[np.ndarray, np.ndarray, np.ndarray],
    texts: Optional[List[str]],
    ids: Optional[List[DocId]],
    metadata: Optional[List[Dict[str, Any]]],
) -> List[List[Hit]]:
    """The native scorer's hits of each query (row offsets, scores,
    documents) as `Hit`s."""
    offsets, scores, docs = found
    positions = docs.tolist()
    shown = [texts[d] for d in positions] if texts is not None else [None] * len(positions)
    made = [_new_tuple(Hit, fields) for fields in zip(scores.tolist(), positions, shown)]
    for hit, doc in zip(made, positions) if ids is not None or metadata is not None else ():
        hit.id = ids[doc] if ids is not None else None
        hit.metadata = metadata[doc] if metadata is not None else None
    bounds = offsets.tolist()
    return [made[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
