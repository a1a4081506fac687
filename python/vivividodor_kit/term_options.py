"""How text becomes index terms: the one description of a tokenizer.

`TermOptions` names the resources, the term mode, the cut, the stop words,
normalisation and script folding. It builds the tokenizer, travels to
worker processes (small, hashable, picklable), and is what a saved index or
a Milvus collection records, as a plain JSON dict, so that queries are
later cut as the documents were.

The shipped resources are recorded by the name "default", never by where
this installation keeps them, so that a saved index loads on another
machine or in another virtual environment. Other resource files are
recorded as they were given.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

from ._types import PathLike, Tokenize
from .paths import RESOURCE_FILE_NAMES, ResourcePaths, default_paths

# The name a shipped resource file is recorded under.
SHIPPED = "default"

# Term modes: the words of the cut; the words plus the overlapping pairs of
# Chinese characters of each run of kept words (a stop word left out does not
# end a run, punctuation does; a pair and a word of the same two characters
# are one term); and those plus the single characters of each word the
# dictionaries do not know (the HMM's guesses, often names, whose other cuts
# elsewhere then still meet).
WORDS = "words"
WORDS_BIGRAMS = "words+bigrams"
WORDS_BIGRAMS_UNKNOWN = "words+bigrams+unknown"
MODES = (WORDS, WORDS_BIGRAMS, WORDS_BIGRAMS_UNKNOWN)

# Script folding, applied to the words after the cut: the OpenCC table used.
FOLDS = {"simplified": "t2s", "traditional": "s2t"}

# Each resource slot: what it is, the keyword and the command option that supply it.
_SLOTS = (
    ("dictionary", "paths[0]", "--dict"),
    ("HMM model", "paths[1]", "--hmm"),
    ("user dictionary", "paths[2]", "--user-dict"),
    ("IDF table", "paths[3]", "--idf"),
    ("stop-word list", "paths[4]", "--stop-words"),
)

_FIELDS = ("paths", "mode", "search", "drop_stop_words", "normalize", "fold", "pretokenized")


class TermOptions:
    """How documents and queries become terms; immutable, options keyword-only.

    `paths`: the five resource files (`ResourcePaths` order), each one a
    path or "default" for the shipped file; None for all shipped ones.
    `mode`: "words", "words+bigrams" or "words+bigrams+unknown". `search`: the query cut (long words
    and their sub-words). `drop_stop_words`: leave out the stop-word list's
    words. `normalize`: NFKC and case folding of every term. `fold`:
    "simplified" or "traditional" to map every term to that script after
    the cut, or None. `pretokenized`: the text is already segmented; terms
    are its white-space fields (the other options then do not apply).
    """

    __slots__ = _FIELDS
    paths: Optional[Tuple[str, ...]]
    mode: str
    search: bool
    drop_stop_words: bool
    normalize: bool
    fold: Optional[str]
    pretokenized: bool

    def __init__(
        self,
        *,
        paths: Optional[Sequence[PathLike]] = None,
        mode: str = WORDS,
        search: bool = False,
        drop_stop_words: bool = True,
        normalize: bool = False,
        fold: Optional[str] = None,
        pretokenized: bool = False,
    ):
        if mode not in MODES:
            raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
        if fold is not None and fold not in FOLDS:
            raise ValueError(f"fold must be None or one of {', '.join(FOLDS)}, not {fold!r}")
        values = {
            "paths": _named_paths(paths),
            "mode": mode,
            "search": bool(search),
            "drop_stop_words": bool(drop_stop_words),
            "normalize": bool(normalize),
            "fold": fold,
            "pretokenized": bool(pretokenized),
        }
        for name, value in values.items():
            object.__setattr__(self, name, value)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("TermOptions is immutable: use replace()")

    def _key(self) -> Tuple[Any, ...]:
        return tuple(getattr(self, name) for name in _FIELDS)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, TermOptions) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        return "TermOptions(" + ", ".join(f"{n}={getattr(self, n)!r}" for n in _FIELDS) + ")"

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_from_keywords, (self.keywords(),))

    def keywords(self) -> Dict[str, Any]:
        """The options as keyword arguments of `TermOptions`."""
        return {name: getattr(self, name) for name in _FIELDS}

    def replace(self, **changes: Any) -> "TermOptions":
        """A copy with some options changed."""
        return TermOptions(**{**self.keywords(), **changes})

    def resource_paths(self) -> ResourcePaths:
        """The five files to load, the shipped ones found in this installation."""
        if self.paths is None:
            return default_paths()
        shipped = default_paths() if SHIPPED in self.paths else None
        return ResourcePaths(*(shipped[i] if p == SHIPPED and shipped else p for i, p in enumerate(self.paths)))

    def check_resources(self) -> None:
        """FileNotFoundError naming the option that supplies a missing custom file."""
        for (what, keyword, flag), path in zip(_SLOTS, self.paths or ()):
            files = path.replace(";", "|").split("|") if keyword == "paths[2]" else [path]
            for file in files:
                if file and file != SHIPPED and not os.path.exists(file):
                    raise FileNotFoundError(
                        f"the {what} {file} is missing: give it with TermOptions {keyword} (the command's {flag})"
                    )

    def build(self) -> Tokenize:
        """The tokenizer these options describe."""
        from .tokenizer import Tokenizer, whitespace_tokens

        if self.pretokenized:
            return whitespace_tokens
        self.check_resources()
        return Tokenizer(options=self)

    def to_dict(self) -> Dict[str, Any]:
        """A plain JSON dict, read back by `from_dict`."""
        if self.pretokenized:
            return {"kind": "whitespace"}
        return {
            "kind": "jieba",
            "paths": SHIPPED if self.paths is None else list(self.paths),
            "mode": self.mode,
            "search": self.search,
            "drop_stop_words": self.drop_stop_words,
            "normalize": self.normalize,
            "fold": self.fold,
        }

    @classmethod
    def from_dict(cls, description: Mapping[str, Any]) -> "TermOptions":
        """Options from `to_dict`, or from an index saved before modes existed
        (absolute paths, no mode: the words, as then)."""
        kind = description.get("kind")
        if kind == "whitespace":
            return cls(pretokenized=True)
        if kind != "jieba":
            raise ValueError(f"unknown tokenizer kind {kind!r}")
        paths = description.get("paths")
        if paths is None:  # null or absent: the shipped resources
            paths = SHIPPED
        if paths != SHIPPED and (not isinstance(paths, list) or not all(isinstance(p, str) for p in paths)):
            raise ValueError(f"tokenizer paths must be {SHIPPED!r} or a list of five paths, not {paths!r}")
        return cls(
            paths=None if paths == SHIPPED else paths,
            mode=description.get("mode", WORDS),
            search=bool(description.get("search")),
            drop_stop_words=bool(description.get("drop_stop_words", True)),
            normalize=bool(description.get("normalize")),
            fold=description.get("fold"),
        )


def _from_keywords(keywords: Dict[str, Any]) -> TermOptions:
    return TermOptions(**keywords)


def _named_paths(paths: Optional[Sequence[PathLike]]) -> Optional[Tuple[str, ...]]:
    """The paths with each shipped file replaced by its name; None when all are shipped."""
    if paths is None:
        return None
    if isinstance(paths, (str, bytes)) or len(paths) != len(RESOURCE_FILE_NAMES):
        raise TypeError(f"paths must be a sequence of five resource paths, not {paths!r}")
    named = []
    for slot, path in enumerate(paths):
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"a resource path must be a str or path object, not {type(path).__name__}")
        text = os.fspath(path)
        named.append(SHIPPED if _is_shipped(text, slot) else text)
    return None if all(p == SHIPPED for p in named) else tuple(named)


def _is_shipped(path: str, slot: int) -> bool:
    """Whether path names the shipped file of its slot: the name itself, or
    the file in the resources of this or any other installation of the
    package (how indexes saved before recorded them)."""
    if path == SHIPPED:
        return True
    if not path:
        return False
    parts = Path(path).parts
    return parts[-3:] == ("vivividodor_kit", "resources", RESOURCE_FILE_NAMES[slot])


# What `SparseIndex()` and the command's `index` and `search` use when given
# no term options: the best retrieval measured (bench/retrieval_quality.py).
INDEX_DEFAULTS = TermOptions(mode=WORDS_BIGRAMS_UNKNOWN, fold="simplified")


def options_of(tokenize: Any) -> Optional[TermOptions]:
    """The options a tokenizer was built from, or None for any other callable."""
    from .tokenizer import Tokenizer, whitespace_tokens

    if isinstance(tokenize, Tokenizer):
        return tokenize.term_options
    if tokenize is whitespace_tokens:
        return TermOptions(pretokenized=True)
    return None
