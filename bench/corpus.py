"""Where the benchmark scripts find their real corpora.

The corpora are not part of the repository. The folder holding all of them
comes from a script's --corpus-dir option; without it, from the
VIVIVIDODOR_CORPUS environment variable; without that, it is the first
`shared/corpus` beside the repository or one of its parents. Scripts that
need one corpus take its own folder (`require`): --corpus-dir, else
<that folder>/<name>. When the files are not there, the script stops with a
message that says what it needs and where it looked.
"""

import os
import sys
from typing import Iterable, Optional, Sequence

ENVIRONMENT = "VIVIVIDODOR_CORPUS"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What each corpus is, for the message when it is missing.
DESCRIPTIONS = {
    "sighan2005-pku": (
        "the PKU part of the Second International Chinese Word Segmentation Bakeoff (SIGHAN 2005): "
        "pku_test.utf8, pku_test_gold.utf8 and pku_training_words.utf8 of its icwb2-data release"
    ),
    "cmrc2018": "the trial part of CMRC 2018 (SQuAD-style JSON)",
    "ud-gsdsimp": "the dev and test parts of the Universal Dependencies Simplified Chinese GSD treebank",
}


def find_corpus(given: Optional[str] = None) -> str:
    """The folder holding all the corpora."""
    if given:
        return given
    if os.environ.get(ENVIRONMENT):
        return os.environ[ENVIRONMENT]
    here = REPO
    while os.path.dirname(here) != here:
        candidate = os.path.join(os.path.dirname(here), "shared", "corpus")
        if os.path.isdir(candidate):
            return candidate
        here = os.path.dirname(here)
    return os.path.join(os.path.dirname(REPO), "shared", "corpus")


def require_files(corpus: str, names: Iterable[str]) -> None:
    """Exits with a clear message if any of the files is missing."""
    missing = [name for name in names if not os.path.isfile(os.path.join(corpus, name))]
    if missing:
        sys.exit(f"corpus directory {corpus} lacks: {', '.join(missing)}\npass --corpus-dir or set {ENVIRONMENT}")


def corpus_file(given: Optional[str], name: str) -> str:
    """The path of file `name` of the corpora folder (`find_corpus(given)`);
    exits with a clear message if it is missing."""
    folder = find_corpus(given)
    require_files(folder, [name])
    return os.path.join(folder, name)


def default_dir(name: str) -> str:
    """The folder of corpus `name` when no --corpus-dir is given."""
    return os.path.normpath(os.path.join(find_corpus(), name))


def require(name: str, directory: Optional[str], files: Sequence[str], script: str) -> str:
    """The folder holding `files` of corpus `name`; exits with a clear
    message when one of them is missing."""
    folder = os.path.abspath(directory or default_dir(name))
    missing = [f for f in files if not os.path.isfile(os.path.join(folder, f))]
    if missing:
        if directory:
            where = "--corpus-dir"
        elif os.environ.get(ENVIRONMENT):
            where = f"${ENVIRONMENT}/{name}"
        else:
            where = f"the default folder (set ${ENVIRONMENT} to the folder holding {name}/, or pass --corpus-dir)"
        sys.exit(
            f"{script}: needs {DESCRIPTIONS.get(name, name)}; {', '.join(missing)} not found in {folder}, from {where}"
        )
    return folder
