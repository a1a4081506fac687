"""Paths and fixtures that several test files share.

Test files import the constants (``from conftest import FIXTURES``): pytest
puts this folder on the import path, and parametrize lists need them at
import time, before any fixture exists.
"""

import os
from pathlib import Path

import pytest

from vivividodor import Jieba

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
