"""Monte-Carlo occupancy of kel._native with winding numbers from the mesh's tree
against the sum over every simplex (exact=True, the sum kel_ext uses), side by
side in one run on the same samples (one seed), one thread.

Meshes fitted into [-0.9, 0.9]^3: boot (39 906 triangles), spot (5 856), the
open mountain (76 098 lines of OBJ); 2D: the Australia outline (9 461 segments).
The exact sum runs on a coarser grid (it takes seconds to minutes); the table
gives both times per sample, their ratio, and the largest difference of the
two grids on the coarse grid (same samples).

Usage: python bench/bench_mc_tree.py [--rounds 3]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

from kel import _native

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj, load_polygon  # noqa: E402

CASES = [("boot", 3, 16, 64), ("spot", 3, 16, 64), ("mountain", 3, 16, 64), ("aus_10m_mainland", 2, 64, 512)]
SAMPLES = 16


def run(vertices, simplices, n, exact, tree=None):
    shape = (n,) * vertices.shape[1]
    out = np.zeros(shape)
    t0 = time.perf_counter()
    _native.voxelize_mc(vertices, simplices, out, shape, (0,) * len(shape), SAMPLES, 3, 1.0 / n, 7, True,
                        tree=tree, exact=exact)
    return time.perf_counter() - t0, out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print(f"{SAMPLES} samples per cell, adaptive and stratified; times best / median of {args.rounds}")
    print(f"{'case':<20}{'exact coarse':>16}{'tree coarse':>16}{'ratio':>8}{'max diff':>10}{'tree fine':>18}")
    for name, dim, coarse, fine in CASES:
        vertices, simplices = load_polygon(name) if dim == 2 else load_obj(name)
        vertices = np.ascontiguousarray(fit_into_grid(vertices))
        tree = _native.build_tree(vertices, simplices)
        exact, treed, fine_times = [], [], []
        diff = 0.0
        for _ in range(args.rounds):
            te, a = run(vertices, simplices, coarse, True)
            tt, b = run(vertices, simplices, coarse, False, tree)
            tf, _ = run(vertices, simplices, fine, False, tree)
            exact.append(te)
            treed.append(tt)
            fine_times.append(tf)
            diff = max(diff, float(np.abs(a - b).max()))
        ratio = statistics.median(exact) / statistics.median(treed)
        print(f"{name + f' {coarse}^{dim}':<20}{min(exact):7.2f}/{statistics.median(exact):<7.2f} s"
              f"{min(treed):7.3f}/{statistics.median(treed):<7.3f}s{ratio:8.0f}{diff:10.1e}"
              f"   {fine}^{dim}: {min(fine_times):.2f}/{statistics.median(fine_times):.2f} s", flush=True)


if __name__ == "__main__":
    main()
