"""Batches of meshes: one kel.voxelize call on B shapes (a pool task per
shape) against a loop of B single calls, and against the batch on one worker.

The shapes are spot (23 062 triangles) scaled and moved a little, B = 64 by
default, at 32^3, float32 (held-out-sized meshes at a training loop's size).
Rounds alternate the variants; each row gives best / median and the loop's
time over the variant's.

Usage: python bench/bench_batches.py [--shapes 64] [--resolution 32] [--rounds 7]
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import sys
from pathlib import Path

import numpy as np

import kel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from meshdata import fit_into_grid, load_obj  # noqa: E402
from timing import alternate  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", type=int, default=64)
    parser.add_argument("--resolution", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    V, S = load_obj("spot")
    V = fit_into_grid(V)
    rng = np.random.default_rng(0)
    batch = np.stack([V * rng.uniform(0.8, 1.0) + rng.uniform(-0.05, 0.05, 3) for _ in range(args.shapes)])
    batch = batch.astype(np.float32)
    shape = (args.resolution,) * 3
    print(f"cores: {len(os.sched_getaffinity(0))}; load average at start: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    variants = {
        "loop of single calls (default workers)": lambda: [kel.voxelize(v, S, shape) for v in batch],
        "loop of single calls (workers=1)": lambda: [kel.voxelize(v, S, shape, workers=1) for v in batch],
        "batch, workers=1": lambda: kel.voxelize(batch, S, shape, workers=1),
        "batch, default workers": lambda: kel.voxelize(batch, S, shape),
    }
    times = alternate(variants, args.rounds)
    loop = times["loop of single calls (workers=1)"]
    print(f"B={args.shapes} at {args.resolution}^3, best / median of {args.rounds} rounds")
    for name, t in times.items():
        print(f"{name:<40} {min(t) * 1e3:>8.1f} / {statistics.median(t) * 1e3:>8.1f} ms   "
              f"loop(w=1)/this {min(loop) / min(t):.2f}x / {statistics.median(loop) / statistics.median(t):.2f}x")
    # Processor time of all threads, one more call each: what a variant costs
    # in work, whatever the machine's load.
    for name, fn in variants.items():
        c0 = resource.getrusage(resource.RUSAGE_SELF)
        fn()
        c1 = resource.getrusage(resource.RUSAGE_SELF)
        print(f"{name:<40} processor time {(c1.ru_utime + c1.ru_stime - c0.ru_utime - c0.ru_stime) * 1e3:8.1f} ms")
    print(f"load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
