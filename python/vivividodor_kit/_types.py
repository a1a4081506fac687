"""Type aliases shared across the companion."""

from __future__ import annotations

import os
from typing import Callable, List, Mapping, Union

# A file name as the companion takes it everywhere: a str or a path object.
PathLike = Union[str, "os.PathLike[str]"]

# Text in, terms out: a `Tokenizer`, `whitespace_tokens` or any such function.
Tokenize = Callable[[str], List[str]]

# A sparse vector: term -> weight.
SparseVector = Mapping[str, float]
