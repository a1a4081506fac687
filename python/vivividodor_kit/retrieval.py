"""The retrieval names as they were first published; they live in
`tokenizer` and `index` now."""

from __future__ import annotations

from typing import Mapping

from .index import Hit, SparseIndex
from .tokenizer import Tokenizer, is_term, whitespace_tokens

SparseVector = Mapping[str, float]


def sparse_dot(a: SparseVector, b: SparseVector) -> float:
    """The dot product of two sparse vectors: the score of a document vector
    against a query vector."""
    if len(a) > len(b):
        a, b = b, a
    return sum(weight * b[key] for key, weight in a.items() if key in b)


__all__ = ["Hit", "SparseIndex", "SparseVector", "Tokenizer", "is_term", "sparse_dot", "whitespace_tokens"]
