# The companion's native helpers (csrc/kit), built with the package.
from typing import List, Set

def kept_words(words: List[str], dropped: Set[str]) -> List[str]:
    """The words not in `dropped` that hold a letter or digit, in order; a
    line feed word is kept (it separates the texts of a batch)."""

def cjk_bigrams(words: List[str]) -> List[str]:
    """The overlapping pairs of Chinese characters of each run of
    consecutive words; any other character ends a run."""
