# The companion's native helpers (csrc/kit), built with the package.
from typing import AbstractSet, Callable, Dict, List, Optional, Set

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
