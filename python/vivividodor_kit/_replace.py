"""Outputs that replace earlier ones as a unit.

Every writer (an index directory, a vectors directory, a model file, the
`index` command's several outputs together) writes into staging beside each
destination and then puts all of them in place at once:

- A directory is swapped with its staging in one step (Linux renameat2
  RENAME_EXCHANGE); a file goes in with one rename. Until then the old
  outputs stand untouched; if a later output cannot be put in place, the
  ones already moved are put back.
- SIGINT and SIGTERM raise an exception while outputs are written (so that
  the staging is removed) and wait while they are put in place; afterwards
  the signal goes on to the handler that was there before.
- Staging is named `.NAME.new-*` and locked while its writer lives, so the
  staging of a writer that was killed outright is removed by the next one.
- Destinations are resolved through symbolic links: an output goes where
  the link points, and the link stays.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import fcntl
import glob
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
from pathlib import Path
from types import FrameType
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Union

PathLike = Union[str, "os.PathLike[str]"]

_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class _Interrupted(BaseException):
    """SIGTERM or SIGINT, carried out of a writer as an exception."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


Handler = Union[Callable[[int, Optional[FrameType]], object], int, None]


class SignalGuard:
    """While active, SIGINT and SIGTERM raise `_Interrupted` (or, inside
    `deferred`, are held back until its end). On leaving, the previous
    handlers come back and a signal that arrived is delivered to them.
    Does nothing outside the main thread, where handlers cannot be set, and
    leaves alone a signal that is ignored or handled outside Python."""

    def __init__(self) -> None:
        self._previous: Dict[int, Handler] = {}
        self._deferring = False
        self._pending: Optional[int] = None
        self.committed = False  # set once the outputs are all in place

    def __enter__(self) -> "SignalGuard":
        if threading.current_thread() is not threading.main_thread():
            return self
        for signum in _SIGNALS:
            previous = signal.getsignal(signum)
            if previous is signal.SIG_IGN or previous is None:
                continue
            self._previous[signum] = previous
            signal.signal(signum, self._handle)
        return self

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if self._pending is None:
            self._pending = signum
        if not self._deferring:
            raise _Interrupted(signum)

    @contextlib.contextmanager
    def deferred(self) -> Iterator[None]:
        self._deferring = True
        try:
            yield
        finally:
            self._deferring = False
        if self._pending is not None:
            raise _Interrupted(self._pending)

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)
        self._previous.clear()
        if self._pending is None:
            return
        # The old handler decides: the default ends the process, SIGINT's
        # raises KeyboardInterrupt. One that returns leaves an ordinary error.
        signal.raise_signal(self._pending)
        if isinstance(exc, _Interrupted):
            name = signal.Signals(self._pending).name
            raise InterruptedError(f"interrupted by {name}") from None


# ----------------------------------------------------------------------
# Single steps

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def exchange(first: PathLike, second: PathLike) -> bool:
    """Swap two paths in one step (Linux renameat2); False where unsupported."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    result = renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE)
    return result == 0


def fsync_directory(path: PathLike) -> None:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def _aside(target: Path) -> Path:
    """A free name beside `target` for its previous version (swept like staging)."""
    fd, name = tempfile.mkstemp(prefix=f".{target.name}.new-", suffix=".old", dir=target.parent)
    os.close(fd)
    os.unlink(name)
    return Path(name)


class _Moved(NamedTuple):
    """A staging put in place; `previous` holds what was there before (None: nothing)."""

    target: Path
    staging: Path
    previous: Optional[Path]
    swapped: bool  # exchanged in one step: the previous version sits at `staging`


def put_directory(staging: Path, target: Path) -> _Moved:
    """Put the directory `staging` at `target`, the old one kept aside."""
    if not os.path.lexists(target):
        os.rename(staging, target)
        return _Moved(target, staging, None, False)
    if exchange(staging, target):
        return _Moved(target, staging, staging, True)
    # Without an atomic swap: the old one is moved aside first, so that one
    # whole version exists under one of the two names at every moment.
    previous = _aside(target)
    os.rename(target, previous)
    os.rename(staging, target)
    return _Moved(target, staging, previous, False)


def keep_previous(staging: Path, target: Path, keep_in: Optional[Path] = None) -> _Moved:
    """The move of the file `staging` to `target`, not made yet, with the old
    file kept aside (linked, in `keep_in` if given, else beside it) for
    `put_back`; `os.replace(staging, target)` then makes it."""
    previous = None
    if os.path.lexists(target):
        previous = keep_in / target.name if keep_in is not None else _aside(target)
        try:
            os.link(target, previous)
        except OSError:  # a file system without hard links
            shutil.copy2(target, previous)
    return _Moved(target, staging, previous, False)


def put_file(staging: Path, target: Path) -> _Moved:
    """Put the file `staging` at `target` in one rename, the old one kept aside."""
    moved = keep_previous(staging, target)
    os.replace(staging, target)
    return moved


def put_back(done: Sequence[_Moved]) -> List[Path]:
    """Undo the moves, the last first; returns the targets that could not be put back."""
    failed = []
    for moved in reversed(done):
        try:
            if moved.swapped:
                if not exchange(moved.staging, moved.target):
                    raise OSError("cannot swap back")
            elif moved.previous is None:
                if not os.path.lexists(moved.staging):  # else the move never happened
                    os.rename(moved.target, moved.staging)
            else:
                os.replace(moved.previous, moved.target)
        except OSError:
            failed.append(moved.target)
    return failed


# ----------------------------------------------------------------------
# Staging


def resolve(path: PathLike) -> Path:
    """The destination a path names: through symbolic links, absolute."""
    return Path(os.path.realpath(os.fspath(path)))


def _sweep(parent: Path, patterns: Sequence[str]) -> None:
    """Remove staging that no living writer holds (its lock is free)."""
    for pattern in patterns:
        for stale in parent.glob(pattern):
            try:
                handle = os.open(stale, os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # a writer at work holds it
            else:
                _remove(stale)
            finally:
                os.close(handle)


def _new_staging(target: Path, directory: bool, extra_patterns: Sequence[str]) -> "tuple[Path, int]":
    """A locked staging path beside `target`; stale ones are swept first,
    under a lock on the parent, so that no writer takes another's new
    staging (not yet locked) for an abandoned one."""
    parent = target.parent
    parent_fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(parent_fd, fcntl.LOCK_EX)
        _sweep(parent, [f".{glob.escape(target.name)}.new-*", *extra_patterns])
        prefix = f".{target.name}.new-"
        if directory:
            staging = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
            handle = os.open(staging, os.O_RDONLY)
        else:
            handle, name = tempfile.mkstemp(prefix=prefix, dir=parent)
            staging = Path(name)
        fcntl.flock(handle, fcntl.LOCK_EX)
        # Made private by tempfile; the output gets the modes a plain create would give.
        os.chmod(handle, (0o777 if directory else 0o666) & ~_umask())
    finally:
        os.close(parent_fd)
    return staging, handle


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class Outputs:
    """Outputs staged together and put in place together (`commit`), or
    not at all: leaving without a commit removes every staging.

        with Outputs() as outputs:
            model = outputs.file("model.json")
            index = outputs.directory("idx", check=refuse_foreign)
            ... write into model and index ...
            outputs.commit()
    """

    def __init__(self) -> None:
        self._guard = SignalGuard()
        self._staged: Dict[Path, Path] = {}  # destination -> staging
        self._directories: Dict[Path, bool] = {}
        self._locks: List[int] = []
        self._done: List[_Moved] = []
        self.committed = False

    def __enter__(self) -> "Outputs":
        self._guard.__enter__()
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        try:
            for staging in self._staged.values():
                if os.path.lexists(staging):
                    _remove(staging)
            for moved in self._done:
                if moved.previous is not None:
                    _remove(moved.previous)
        finally:
            for handle in self._locks:
                os.close(handle)
            self._locks.clear()
            self._guard.__exit__(exc_type, exc, traceback)

    def directory(
        self, target: PathLike, check: Optional[Callable[[Path], None]] = None, extra_patterns: Sequence[str] = ()
    ) -> Path:
        """The staging directory for the directory `target` (made on the first
        call). `check(destination)` refuses an existing destination that is
        not to be replaced by raising."""
        return self._stage(target, True, check, extra_patterns)

    def file(self, target: PathLike) -> Path:
        """The staging file for the file `target` (an empty file, made on the
        first call). A device or a pipe (/dev/stdout) is written directly:
        there is nothing to replace."""
        with contextlib.suppress(OSError):
            mode = os.stat(target).st_mode
            if not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
                return Path(target)

        def refuse_directory(destination: Path) -> None:
            if destination.is_dir():
                raise IsADirectoryError(21, "Is a directory", os.fspath(target))

        return self._stage(target, False, refuse_directory, ())

    def _stage(
        self, target: PathLike, directory: bool, check: Optional[Callable[[Path], None]], patterns: Sequence[str]
    ) -> Path:
        destination = resolve(target)
        if self._directories.get(destination) == directory:
            return self._staged[destination]
        for other in self._staged:
            if other == destination or other in destination.parents or destination in other.parents:
                raise FileExistsError(17, "it is also another output, or holds one", os.fspath(target))
        if check is not None and os.path.lexists(destination):
            check(destination)
        if not destination.parent.is_dir():
            raise FileNotFoundError(2, "No such directory", os.fspath(Path(target).parent))
        with self._guard.deferred():  # a signal in between would leave the staging unlisted, so never removed
            staging, handle = _new_staging(destination, directory, patterns)
            self._locks.append(handle)
            self._staged[destination] = staging
            self._directories[destination] = directory
        return staging

    def commit(self) -> None:
        """Put every staged output in place: all of them, or on an error none."""
        for destination, staging in self._staged.items():
            if not self._directories[destination]:
                with open(staging, "rb") as handle:
                    os.fsync(handle.fileno())
            else:
                fsync_directory(staging)
        with self._guard.deferred():
            try:
                for destination, staging in self._staged.items():
                    put = put_directory if self._directories[destination] else put_file
                    self._done.append(put(staging, destination))
            except BaseException:
                put_back(self._done)
                self._done.clear()
                raise
            self.committed = self._guard.committed = True
        for destination in self._staged:
            fsync_directory(destination.parent)
