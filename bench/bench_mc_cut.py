"""The cost of cutting cells at the filter box's edges in kel's Monte-Carlo
occupancy: a square grid, whose default box is the cell itself (the plain
splat), against a grid one cell narrower along one axis, where the box reaches
a fraction of a cell and every cell is sampled piece by piece. Both through
kel.voxelize with its defaults (16 samples, adaptive and stratified, one
thread), rounds interleaved.

Usage: python bench/bench_mc_cut.py [--rounds 5]
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

import numpy as np

import kel

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj, load_polygon  # noqa: E402
from timing import alternate  # noqa: E402

CASES = [("aus_10m_mainland", (256, 256), (256, 255)), ("spot", (48, 48, 48), (48, 47, 48))]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    print(f"times best / median of {args.rounds} rounds, ms")
    for name, square, cut in CASES:
        V, S = load_polygon(name) if len(square) == 2 else load_obj(name)
        V = np.ascontiguousarray(fit_into_grid(V))
        mesh = kel.prepare(V, S)
        times = alternate({str(shape): (lambda shape=shape: kel.voxelize(mesh, shape, method="mc", seed=1,
                                                                         workers=1))
                           for shape in (square, cut)}, rounds=args.rounds)
        (a, ta), (b, tb) = times.items()
        best = min(tb) / min(ta)
        median = statistics.median(tb) / statistics.median(ta)
        print(f"{name:<18} {a:>14} {1e3 * min(ta):8.1f} / {1e3 * statistics.median(ta):8.1f}   "
              f"{b:>14} {1e3 * min(tb):8.1f} / {1e3 * statistics.median(tb):8.1f}   ratio {best:.2f} / {median:.2f}")


if __name__ == "__main__":
    main()
