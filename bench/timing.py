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


def alternate(variants: dict[str, Callable[[], object]], rounds: int = 5,
              clock: Callable[[], float] = time.perf_counter) -> dict[str, list[float]]:
    """Wall times of each variant over `rounds` rounds (after one warm-up call
    each); rounds visit the variants in turn, so a busy spell of a shared
    machine does not fall on one variant alone."""
    for fn in variants.values():
        fn()
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            t0 = clock()
            fn()
            times[name].append(clock() - t0)
    return times
