"""Timing helper shared by the benchmarks."""

from __future__ import annotations

import time
from collections.abc import Callable


def best_time(fn: Callable[[], object], reset: Callable[[], object] | None = None,
              repeat: int = 5, clock: Callable[[], float] = time.perf_counter) -> float:
    """Smallest time of `repeat` calls of fn, each after reset (untimed)."""
    best = float("inf")
    for _ in range(repeat):
        if reset is not None:
            reset()
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
    return best
