"""libigl's winding numbers on the points of bench_winding_tree, for comparison.

Run the C++ benchmark with --dump DIR first; it writes the 3D sample points of its
first grid and the double-precision tree's winding numbers there. Then, from the
repository root (with libigl installed):
    python bench/bench_winding_tree_igl.py DIR [--runs 3] [--exact-points 200000]

Per mesh: igl.fast_winding_number (its own hierarchy with a far-field expansion,
built inside the call) on all points, and igl.winding_number (exact) on --exact-points
of them drawn at random (the points come slab by slab: the first ones all lie below the
shape); points per second (best and median of the runs; process
CPU time, libigl limited to one thread) and the largest difference from the tree.
"""

import argparse
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("IGL_NUM_THREADS", "1")

import igl  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj  # noqa: E402


def timed(run, runs):
    """Result of run() and its best and median process CPU times over `runs` calls."""
    times, result = [], None
    for _ in range(runs):
        t0 = time.process_time()
        result = run()
        times.append(time.process_time() - t0)
    times.sort()
    return result, times[0], times[len(times) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dump", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--exact-points", type=int, default=200000)
    args = parser.parse_args()
    print(f"{'mesh':10}{'function':22}{'points':>10}{'Mpt/s':>8}{'med':>8}{'max |igl - tree|':>18}")
    for name in ("boot", "spot", "mountain"):
        path = args.dump / f"points_{name}.f64"
        if not path.exists():
            continue
        points = np.fromfile(path).reshape(-1, 3)
        tree = np.fromfile(args.dump / f"winding_{name}.f64")
        V, F = load_obj(name)
        V, F = fit_into_grid(V, margin=0.1), F.astype(np.int64)
        pick = np.sort(np.random.default_rng(0).choice(len(points), args.exact_points,
                                                       replace=False))
        for label, function, P, W in (
                ("fast_winding_number", igl.fast_winding_number, points, tree),
                ("winding_number", igl.winding_number, points[pick], tree[pick])):
            result, best, median = timed(lambda: function(V, F, P), args.runs)
            print(f"{name:10}{label:22}{len(P):>10}{len(P) / best / 1e6:>8.2f}"
                  f"{len(P) / median / 1e6:>8.2f}{np.abs(result - W).max():>18.2e}", flush=True)


if __name__ == "__main__":
    main()
