"""Where the benchmark scripts find their real corpora.

The corpora are not part of the repository. A script takes the folder of the
one it needs from its --corpus-dir option; without it, from
$VIVIVIDODOR_CORPUS/<name>, where VIVIVIDODOR_CORPUS is the folder holding all
of them; without that, from the developers' shared folder beside the
repository (../shared/corpus/<name>). When the files are not there, the
script stops with a message that says what it needs and where it looked.
"""

import os
import sys
from typing import Optional, Sequence

ENVIRONMENT = "VIVIVIDODOR_CORPUS"
BESIDE_REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus")

# What each corpus is, for the message when it is missing.
DESCRIPTIONS = {
    "sighan2005-pku": (
        "the PKU part of the Second International Chinese Word Segmentation Bakeoff (SIGHAN 2005): "
        "pku_test.utf8, pku_test_gold.utf8 and pku_training_words.utf8 of its icwb2-data release"
    ),
    "cmrc2018": "the trial part of CMRC 2018 (SQuAD-style JSON)",
    "ud-gsdsimp": "the dev and test parts of the Universal Dependencies Simplified Chinese GSD treebank",
}


def default_dir(name: str) -> str:
    """The folder of corpus `name` when no --corpus-dir is given."""
    root = os.environ.get(ENVIRONMENT) or BESIDE_REPOSITORY
    return os.path.normpath(os.path.join(root, name))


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
