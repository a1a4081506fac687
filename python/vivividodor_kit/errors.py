"""The companion's exceptions, under one root.

    VivividodorError
    ├── ModelFileError        (also a ValueError)   a file or text that is not a BM25 model
    ├── IndexFormatError      (also a ValueError)   a directory that holds no saved index, or a damaged one
    ├── ResourceFormatError   (also a ValueError)   a resource file or line that breaks its format
    ├── ResourceLoadError     (also a RuntimeError) resource files the engine refuses
    ├── PruningError          (also a ValueError)   a pruning parameter that cannot be used
    ├── CorpusError           (also a ValueError)   input a cluster run cannot index
    ├── ClusterError          (also a RuntimeError) a cluster run that could not finish
    ├── ReplaceError          (also an OSError)     new resource files that could not be moved into place
    ├── MilvusDatabaseError   (also a ValueError)   a Milvus Lite database that is missing or locked
    └── BuildError                                  resources that could not be built
        ├── InputError                              unusable input lines (all of them listed)
        └── ResourceCheckError                      written files that do not load

Each keeps the built-in base it always had, so `except ValueError` and the
like go on catching what they caught; `except VivividodorError` catches them
all.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Sequence

from ._types import PathLike

if TYPE_CHECKING:
    from .builder import LineProblem

# Longest engine message quoted in an error: a bad line can be megabytes long.
MAX_MESSAGE_CHARS = 500


class VivividodorError(Exception):
    """The root of every exception the companion raises on purpose."""


class ModelFileError(VivividodorError, ValueError):
    """A model file or model text that is not a BM25 model."""


class IndexFormatError(VivividodorError, ValueError):
    """A directory that does not hold a saved index, or holds a damaged one."""


class ResourceFormatError(VivividodorError, ValueError):
    """A resource file, or a line meant for one, breaks its format."""

    def __init__(self, path: Optional[PathLike], line: Optional[int], message: str):
        self.path = None if path is None else str(path)
        self.line = line
        self.reason = message
        where = ""
        if self.path is not None:
            where = f"{self.path}:{line}: " if line is not None else f"{self.path}: "
        super().__init__(where + message)


class ResourceLoadError(VivividodorError, RuntimeError):
    """The engine refused the resource files. The message keeps the
    engine's own words and adds, in front, the file and line to blame where
    they can be found (`path` and `line`, else None)."""

    def __init__(self, engine_message: str, where: Optional[ResourceFormatError] = None):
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


class PruningError(VivividodorError, ValueError):
    """A rule parameter that cannot be used."""


class CorpusError(VivividodorError, ValueError):
    """Input that cannot be indexed: a line that is not UTF-8, no terms at all."""


class ClusterError(VivividodorError, RuntimeError):
    """The cluster could not finish the run (workers lost too often, say)."""


class ReplaceError(VivividodorError, OSError):
    """The new files could not all be moved into place."""


class MilvusDatabaseError(VivividodorError, ValueError):
    """A Milvus Lite database that cannot be opened: missing, or locked."""


class BuildError(VivividodorError):
    """The resources could not be built; nothing was written."""


class InputError(BuildError):
    """Input lines that cannot be used. `problems` lists them all."""

    def __init__(self, problems: Sequence[LineProblem]):
        self.problems = list(problems)
        first = self.problems[0]
        more = len(self.problems) - 1
        message = str(first)
        if more:
            message += f" (and {more} more bad line{'s' if more > 1 else ''})"
        super().__init__(message + "; nothing was written")


class ResourceCheckError(BuildError):
    """The written files did not pass the load check."""


__all__ = [
    "BuildError",
    "ClusterError",
    "CorpusError",
    "IndexFormatError",
    "InputError",
    "MilvusDatabaseError",
    "ModelFileError",
    "PruningError",
    "ReplaceError",
    "ResourceCheckError",
    "ResourceFormatError",
    "ResourceLoadError",
    "VivividodorError",
]
