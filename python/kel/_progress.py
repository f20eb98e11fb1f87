"""Progress of calls split into bands or windows: a callable told
``(done, total)``, or a tqdm bar."""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

from ._optional import require

__all__ = ["Progress", "reporter"]

#: The ``progress`` option: a callable ``(done, total)``, True for a bar, or None.
Progress = Callable[[int, int], None] | bool | None


class _Bar:
    """A tqdm bar per split call, opened by its ``(0, total)`` and closed when
    done reaches total; calls of one band show nothing (a bar that fills at
    once only flickers)."""

    def __init__(self, unit: str = "band", **bar_options: Any) -> None:
        self._tqdm = require("tqdm", "tqdm", "progress=True").tqdm
        self._unit = unit
        self._options = bar_options
        self._bar: Any = None
        self._lock = threading.Lock()

    def __call__(self, done: int, total: int) -> None:
        with self._lock:
            if done == 0:
                self._close()
                if total > 1:
                    self._bar = self._tqdm(total=total, unit=self._unit, leave=False, **self._options)
                return
            if self._bar is not None:
                self._bar.update(done - self._bar.n)
            if done >= total:
                self._close()

    def _close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def reporter(progress: Progress, **bar_options: Any) -> Callable[[int, int], None] | None:
    """The ``progress`` option as a callable (None: nobody to tell)."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return _Bar(**bar_options)
    if not callable(progress):
        raise TypeError(f"progress must be a callable (done, total), True for a bar, or None; got {progress!r}")
    return progress
