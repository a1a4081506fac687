"""Where the benchmark scripts find the corpus, which is never part of the
repository: --corpus-dir, else the VIVIVIDODOR_CORPUS environment variable,
else the first `shared/corpus` beside the repository or one of its parents."""

import os
import sys
from typing import Iterable, Optional

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_corpus(given: Optional[str] = None) -> str:
    if given:
        return given
    if os.environ.get("VIVIVIDODOR_CORPUS"):
        return os.environ["VIVIVIDODOR_CORPUS"]
    here = REPO
    while os.path.dirname(here) != here:
        candidate = os.path.join(os.path.dirname(here), "shared", "corpus")
        if os.path.isdir(candidate):
            return candidate
        here = os.path.dirname(here)
    return os.path.join(os.path.dirname(REPO), "shared", "corpus")


def require(corpus: str, names: Iterable[str]) -> None:
    """Exits with a clear message if any of the files is missing."""
    missing = [name for name in names if not os.path.isfile(os.path.join(corpus, name))]
    if missing:
        sys.exit(f"corpus directory {corpus} lacks: {', '.join(missing)}\npass --corpus-dir or set VIVIVIDODOR_CORPUS")
