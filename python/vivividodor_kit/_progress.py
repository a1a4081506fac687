"""Progress bars on standard error (tqdm), shown only where someone watches."""

from __future__ import annotations

import sys
from typing import Any, Iterable, Optional, Protocol, TypeVar

T = TypeVar("T")


class ProgressBar(Protocol):
    def update(self, n: int = 1) -> Any: ...

    def close(self) -> None: ...


class _Hidden:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def shown(show: Optional[bool]) -> bool:
    """`show`, or when it is None whether standard error is a terminal."""
    if show is not None:
        return show
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def progress_bar(
    total: Optional[int],
    desc: str,
    unit: str,
    show: Optional[bool] = None,
    *,
    unit_scale: bool = False,
    leave: bool = True,
) -> ProgressBar:
    """A bar to `update` by hand and `close`; one that draws nothing when not shown."""
    if not shown(show):
        return _Hidden()
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit=unit, unit_scale=unit_scale, leave=leave, file=sys.stderr)


def with_progress(
    iterable: Iterable[T], total: Optional[int], desc: str, unit: str, show: Optional[bool] = None
) -> Iterable[T]:
    """`iterable`, counted on a bar as it is consumed when shown."""
    if not shown(show):
        return iterable
    from tqdm import tqdm

    return tqdm(iterable, total=total, desc=desc, unit=unit, unit_scale=True, file=sys.stderr)
