# The companion's native helpers (csrc/kit), built with the package.
from typing import AbstractSet, Callable, Dict, List, Optional, Set, Tuple

import numpy as np

# ---- the tokenizer's terms (bind_terms.cc) ----

def text_terms(
    words: List[str],
    dropped: Set[str],
    fold_memo: Dict[str, str],
    fold: Optional[Callable[[str], str]],
    bigrams: bool,
    memo_limit: int,
    known: Optional[AbstractSet[str]] = None,
) -> List[List[str]]:
    """The terms of each text in `words` (the words of a cut, texts separated
    by line feed words): the words not in `dropped` that hold a letter or
    digit, mapped through `fold` when given (each distinct word once, kept
    in `fold_memo`, emptied at `memo_limit` words), then with `bigrams` the
    pairs of Chinese characters of each run of kept words (a dropped
    stop word does not end a run; punctuation and other characters do),
    and, given `known`, the Chinese characters of each kept word of two or
    more characters that is not in it (tested before folding)."""

def cjk_bigrams(words: List[str]) -> List[str]:
    """The overlapping pairs of Chinese characters of each run of
    consecutive words; any other character ends a run."""

# ---- the index's scoring (bind_search.cc) ----
# Postings are terms x documents in compressed rows: `starts` and `docs` of
# one integer type (int32 or int64), documents ascending within a row, and
# `weights` float32 or float64; queries are compressed rows too (int64 starts
# and terms, weights of the postings' type). A score adds query weight x
# document weight in the query's term order in that type; a zero sum is no hit.

def term_bounds(starts: np.ndarray, docs: np.ndarray, weights: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The largest and the smallest weight of each term's row (0 for an empty row)."""

def top_k(
    starts: np.ndarray,
    docs: np.ndarray,
    weights: np.ndarray,
    documents: int,
    high: np.ndarray,
    low: np.ndarray,
    query_starts: np.ndarray,
    query_terms: np.ndarray,
    query_weights: np.ndarray,
    k: int,
    candidates: Optional[np.ndarray] = None,
    prune: bool = True,
    threads: int = 1,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The best k hits of each query, best first, ties in document order, as
    (offsets, scores, docs): query q's hits are [offsets[q], offsets[q + 1]).
    Exact, pruned with the term bounds `high` and `low` (see `term_bounds`).
    `candidates` (ascending distinct int64 positions) restricts the search
    and scores densely, as `prune=False` does; `threads` share the queries,
    the interpreter lock released."""

def scores(
    starts: np.ndarray,
    docs: np.ndarray,
    weights: np.ndarray,
    documents: int,
    query_terms: np.ndarray,
    query_weights: np.ndarray,
) -> np.ndarray:
    """The score of every document for one query, of the weights' type."""
