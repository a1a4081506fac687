"""Paths and fixtures that several test files share.

Test files import the constants (``from conftest import FIXTURES``): pytest
puts this folder on the import path, and parametrize lists need them at
import time, before any fixture exists.
"""

import io
import os
import sys
from pathlib import Path

import pytest

from vivividodor import Jieba
from vivividodor_kit.cli import main

# The small hand-written resource files of tests/fixtures.
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"

# The five fixture resources of the tokenizer tests, by constructor argument.
JIEBA_PATHS = {
    "dict_path": os.path.join(FIXTURES, "jieba_dict.utf8"),
    "hmm_path": os.path.join(FIXTURES, "jieba_hmm_model.utf8"),
    "user_dict_path": os.path.join(FIXTURES, "jieba_user.utf8"),
    "idf_path": os.path.join(FIXTURES, "jieba_idf.utf8"),
    "stop_word_path": os.path.join(FIXTURES, "jieba_stop_words.utf8"),
}


def fixture(name):
    """The path of a file in tests/fixtures, as str."""
    return str(FIXTURES / name)


@pytest.fixture(scope="module")
def tokenizer():
    """A Jieba on the fixture resources, shared by a file's tests."""
    return Jieba(**JIEBA_PATHS)


def run(capsys, *argv, stdin=None):
    """Runs the command in this process: (exit code, stdout, stderr)."""
    if stdin is not None:
        sys.stdin = io.TextIOWrapper(io.BytesIO(stdin.encode("utf-8")), encoding="utf-8")
    try:
        code = main(list(argv))
    finally:
        sys.stdin = sys.__stdin__
    out, err = capsys.readouterr()
    return code, out, err
