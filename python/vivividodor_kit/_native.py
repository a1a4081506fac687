"""Building the native objects with the companion's checks around them.

The engine writes its log lines itself (they reach standard error, or
Python's own sys.stderr); nothing here touches the process's file
descriptors, so concurrent loads and other threads' output stay intact.
"""

from __future__ import annotations

import os
from typing import Optional, Sequence

import vivividodor

from . import formats
from .paths import ResourcePaths

# Longest engine message quoted in an error: a bad line can be megabytes long.
MAX_MESSAGE_CHARS = 500


class ResourceLoadError(RuntimeError):
    """The engine refused the resource files. The message keeps the
    engine's own words and adds, in front, the file and line to blame where
    they can be found (`path` and `line`, else None)."""

    def __init__(self, engine_message: str, where: Optional[formats.ResourceFormatError] = None):
        self.engine_message = engine_message
        self.path = where.path if where is not None else None
        self.line = where.line if where is not None else None
        shown = engine_message.rstrip().replace("\r", "\\r").replace("\n", "\\n")
        if len(shown) > MAX_MESSAGE_CHARS:
            shown = shown[:MAX_MESSAGE_CHARS] + " ..."
        text = f"the resources do not load: {shown}"
        if where is not None:
            place = f"{where.path}:{where.line}" if where.line is not None else f"{where.path}"
            text = f"the resources do not load: {place}: {shown} ({where.reason})"
        super().__init__(text)


def open_jieba(paths: Sequence[formats.PathLike]) -> vivividodor.Jieba:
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
