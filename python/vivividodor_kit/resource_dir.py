"""A resource directory whose five files change as one unit.

A build writes its files into a scratch folder inside the output directory
and then puts them in place:

- Where the output directory holds nothing but resource files, their
  checksum list and our scratch, the new files go into a directory beside it
  (``.NAME.new-*``, swept like other staging) that is swapped with the output
  directory in one step. A kill at any moment leaves the old set or the new
  one, whole.
- Where it also holds other files (the user's), the files are moved in one
  by one. Five renames cannot happen at once, so the guarantee there is
  weaker: a kill that nothing can intercept (SIGKILL, a crash) between two
  moves leaves files of two builds. The checksum list (``SHA256SUMS``, the
  format ``sha256sum -c`` reads) is put in place before the first file and
  names the new files, so `verify_resources` finds such a directory and
  refuses it; an error during the moves puts the old files back.
- SIGINT and SIGTERM that arrive while the files are being put in place wait
  until that is complete.
- The scratch folder is removed on every way out, SIGTERM included: the
  signal is turned into an exception while the build runs, and once the
  scratch is gone it is delivered again to whatever handled it before. The
  scratch of a build killed outright is removed by the next build.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import shutil
import stat
import tempfile
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence

from ._replace import (
    SignalGuard,
    _new_staging,
    _sweep,
    fsync_directory,
    keep_previous,
    put_back,
    put_directory,
    resolve,
)
from ._types import PathLike
from .errors import ReplaceError, ResourceFormatError
from .paths import RESOURCE_FILE_NAMES

MANIFEST_NAME = "SHA256SUMS"


def file_digest(path: PathLike) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def differing_files(directory: Path, digests: Dict[str, str]) -> List[str]:
    """The names whose file in `directory` is missing, unreadable or does not
    have its checksum in `digests`."""
    differing = []
    for name, digest in digests.items():
        try:
            actual = file_digest(directory / name)
        except OSError:
            actual = ""
        if actual != digest:
            differing.append(name)
    return differing


def write_manifest(directory: PathLike, names: Sequence[str] = RESOURCE_FILE_NAMES) -> Path:
    """Write the checksum list of `names` (files in `directory`) into it."""
    base = Path(directory)
    lines = "".join(f"{file_digest(base / name)}  {name}\n" for name in names)
    target = base / MANIFEST_NAME
    target.write_text(lines, encoding="ascii")
    return target


def read_manifest(directory: PathLike) -> Optional[Dict[str, str]]:
    """Name to checksum, or None when the directory has no checksum list."""
    path = Path(directory) / MANIFEST_NAME
    try:
        text = path.read_text(encoding="ascii")
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as exc:
        raise ResourceFormatError(path, None, f"cannot read the checksum list: {exc}") from None
    entries: Dict[str, str] = {}
    for number, line in enumerate(text.splitlines(), 1):
        digest, _, name = line.partition("  ")
        if len(digest) != 64 or not name or "/" in name:
            raise ResourceFormatError(path, number, "not a 'checksum  file name' line")
        entries[name] = digest.lower()
    return entries


def verify_resources(directory: PathLike) -> None:
    """Refuse a resource directory whose files do not match its checksum list.

    A directory without ``SHA256SUMS`` (hand-made, or written by an older
    builder) passes unchecked. Raises `ResourceFormatError` naming the files
    that differ: the directory then holds files of two builds, after an
    interrupted build or a hand edit.
    """
    entries = read_manifest(directory)
    if entries is None:
        return
    base = Path(directory)
    differing = differing_files(base, entries)
    if differing:
        raise ResourceFormatError(
            base,
            None,
            f"{', '.join(differing)} {'does' if len(differing) == 1 else 'do'} not match "
            f"{MANIFEST_NAME}, so the files come from different builds (an interrupted build-resources?); "
            f"build them again, or delete {MANIFEST_NAME} if you changed them on purpose",
        )


SCRATCH_PREFIX = ".building-"


@contextlib.contextmanager
def scratch_folder(output: Path) -> Iterator[Path]:
    """A new folder inside `output`, removed on the way out. It is locked
    while it exists, so that a later build can tell the scratch of a build
    that was killed outright (and could clean nothing up) from that of one
    still running, and removes the former. Both happen under a lock on
    `output` itself, so that no build takes another's new scratch, not yet
    locked, for an abandoned one."""
    directory = os.open(output, os.O_RDONLY)
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)
        _remove_abandoned(output)
        scratch = Path(tempfile.mkdtemp(prefix=SCRATCH_PREFIX, dir=output))
        handle = os.open(scratch, os.O_RDONLY)
        fcntl.flock(handle, fcntl.LOCK_EX)
    finally:
        os.close(directory)  # which releases its lock
    try:
        yield scratch
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        os.close(handle)


def _remove_abandoned(output: Path) -> None:
    _sweep(output, [SCRATCH_PREFIX + "*"])


def replace_files(scratch: Path, output: Path, names: Sequence[str], guard: SignalGuard) -> None:
    """Put `names` and the checksum list from `scratch` in place in `output`,
    all or nothing (`ReplaceError` on an error, the old files kept)."""
    ours = {MANIFEST_NAME, *names, scratch.name}
    if all(entry in ours for entry in os.listdir(output)):
        _swap_directory(scratch, output, names, guard)
    else:
        _move_each_file(scratch, output, names, guard)


def _swap_directory(scratch: Path, output: Path, names: Sequence[str], guard: SignalGuard) -> None:
    """Gather the files in a directory beside `output`, then swap the two."""
    target = resolve(output)
    with guard.deferred():  # from the making of the staging on, so that it is always removed
        staging, handle = _new_staging(target, True, ())
        moved = None
        try:
            os.chmod(staging, stat.S_IMODE(os.stat(target).st_mode))
            for name in [MANIFEST_NAME, *names]:
                os.replace(scratch / name, staging / name)
            fsync_directory(staging)
            moved = put_directory(staging, target)
            guard.committed = True
            fsync_directory(target.parent)
        except OSError as exc:
            raise ReplaceError(
                f"cannot move the new files into {output}: {exc.strerror or exc}; it was left as it was"
            ) from None
        finally:
            # After the swap the old set (our scratch inside) is what goes.
            shutil.rmtree(staging, ignore_errors=True)
            if moved is not None and moved.previous is not None:
                shutil.rmtree(moved.previous, ignore_errors=True)
            os.close(handle)


def _move_each_file(scratch: Path, output: Path, names: Sequence[str], guard: SignalGuard) -> None:
    """Move the files into `output` one by one, the checksum list first; on
    an error the files already moved are put back as they were."""
    backups = scratch / ".previous"
    backups.mkdir()
    done: List[Any] = []
    with guard.deferred():
        try:
            for name in [MANIFEST_NAME, *names]:
                # Listed before it is made, so that a move that fails is undone too.
                done.append(keep_previous(scratch / name, output / name, keep_in=backups))
                os.replace(scratch / name, output / name)
            guard.committed = True
        except BaseException as exc:
            failed = [target.name for target in put_back(done)]
            if not isinstance(exc, OSError):
                raise
            detail = exc.strerror or str(exc)
            if failed:
                raise ReplaceError(
                    f"cannot move the new files into {output}: {detail}; could not put back "
                    f"{', '.join(failed)}, so the loaders refuse the directory until it is built again"
                ) from None
            raise ReplaceError(f"cannot move the new files into {output}: {detail}; it was left as it was") from None
