"""Building the native objects with the companion's checks around them.

The engine writes its log lines itself (they reach standard error, or
Python's own sys.stderr); nothing here touches the process's file
descriptors, so concurrent loads and other threads' output stay intact.
"""

from __future__ import annotations

import os
from typing import Sequence

import vivividodor

from . import formats
from ._types import PathLike
from .errors import ResourceLoadError
from .paths import ResourcePaths


def open_jieba(paths: Sequence[PathLike]) -> vivividodor.Jieba:
    """`vivividodor.Jieba` built from the five resource paths, after the cheap
    checks of `formats.check_before_loading` (which raise
    `formats.ResourceFormatError`, a ValueError, naming file and line). When
    the engine refuses the files, raises `ResourceLoadError` with the engine's
    message and the file and line it stopped at."""
    if len(paths) != len(ResourcePaths._fields):
        raise TypeError(f"five resource paths are needed, not {len(paths)}")
    for path in paths:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"a resource path must be a str or path object, not {type(path).__name__}")
    checked = ResourcePaths(*(os.fspath(p) for p in paths))
    formats.check_before_loading(checked)
    try:
        return vivividodor.Jieba(*checked)
    except Exception as exc:  # the engine's failure type is its own choice
        message = str(exc) or type(exc).__name__
        raise ResourceLoadError(message, formats.locate_load_failure(checked, message)) from exc
