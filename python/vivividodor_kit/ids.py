"""Integer term ids for vector databases, which key sparse vectors by number.

A term's id is the 32-bit MurmurHash3 (x86, 32-bit variant, seed 0) of the
term's UTF-8 bytes, read as an unsigned number: 0 to 4294967295. It depends on
nothing but the term, so documents and queries encoded anywhere, at any time,
agree on it, and no vocabulary has to be shipped. Distinct terms may share an
id; their weights are then added, as the hashing trick does.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Mapping, Sequence

import mmh3

import vivividodor

SEED = 0


def term_id(term: str) -> int:
    """The id of a term: unsigned 32-bit MurmurHash3 of its UTF-8 bytes, seed 0."""
    if not isinstance(term, str):
        raise TypeError(f"a term must be str, not {type(term).__name__}")
    return mmh3.hash(term.encode("utf-8"), SEED, signed=False)


def term_ids(terms: Iterable[str]) -> List[int]:
    """`term_id` of each term."""
    return [term_id(t) for t in terms]


def by_term_id(vector: Mapping[str, float]) -> Dict[int, float]:
    """A sparse vector keyed by term re-keyed by term id; terms sharing an id
    add their weights."""
    result: Dict[int, float] = {}
    for term, weight in vector.items():
        key = term_id(term)
        result[key] = result.get(key, 0.0) + weight
    return result


def encode_document(model: vivividodor.BM25, tokens: Sequence[str], *, ids: bool = False) -> Dict[Any, float]:
    """`model.encode_document(tokens)`, keyed by term id when `ids` is true."""
    vector = model.encode_document(list(tokens))
    return by_term_id(vector) if ids else vector


def encode_query(model: vivividodor.BM25, tokens: Sequence[str], *, ids: bool = False) -> Dict[Any, float]:
    """`model.encode_query(tokens)`, keyed by term id when `ids` is true."""
    vector = model.encode_query(list(tokens))
    return by_term_id(vector) if ids else vector
