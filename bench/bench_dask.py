"""A grid beyond memory: 200000^2 cells of the Australia outline (320 GB in
float64), as a lazy kel.dask array of which a few blocks are computed.

Rows: building the lazy array; computing 4 blocks the outline crosses on
dask's threaded scheduler, against the same 4 windows by direct kel.voxelize
calls (the largest difference is printed); the vector-Jacobian product of a
dense dask adjoint over a 4000^2 window of the grid in 1000^2 blocks, against
one direct call. Each row: best and median of the rounds.

Usage: python bench/bench_dask.py [--rounds 3] [--chunk 2000]
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

import dask
import dask.array as da
import numpy as np

import kel
import kel.dask as kd
from kel import Grid

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from meshdata import load_polygon  # noqa: E402
from timing import alternate  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--chunk", type=int, default=2000)
    args = parser.parse_args()
    V, S = load_polygon("aus_10m_mainland")  # longitude, latitude
    S = S[:, ::-1]  # the file's outline runs clockwise
    grid = Grid.around(V, (200_000, 200_000), margin=0.02)
    c = args.chunk
    lazy = kd.voxelize(V, S, grid, chunks=c)
    print(f"grid {grid.shape} over {np.round(grid.bounds, 3).tolist()}, cells of {grid.pitch[0]:.3g} x {grid.pitch[1]:.3g} degrees, "
          f"{lazy.numblocks} blocks of {c}^2")
    # Blocks under four vertices of the outline, so that each holds a piece of coast.
    picked = sorted({tuple(((V[i] - [lo for lo, _ in grid.bounds]) / grid.pitch).astype(int) // c)
                     for i in np.linspace(0, len(V) - 1, 4).astype(int)})
    windows = [grid[i * c:(i + 1) * c, j * c:(j + 1) * c] for i, j in picked]
    # A window on the coast, where the adjoint reaches vertices.
    centre = ((V[0] - [lo for lo, _ in grid.bounds]) / grid.pitch).astype(int)
    window = grid[centre[0] - 2000:centre[0] + 2000, centre[1] - 2000:centre[1] + 2000]
    adjoint = da.random.default_rng(0).normal(size=window.shape, chunks=1000)
    dense = adjoint.compute()

    def lazy_blocks() -> list[np.ndarray]:
        return list(dask.compute(*(lazy.blocks[ij] for ij in picked), scheduler="threads"))

    variants = {
        "build the lazy 200000^2 array": lambda: kd.voxelize(V, S, grid, chunks=c),
        "4 blocks, dask threads": lazy_blocks,
        "4 windows, direct calls": lambda: [kel.voxelize(V, S, w) for w in windows],
        "vjp 4000^2 in 16 blocks, dask threads":
            lambda: kd.voxelize_vjp(V, S, adjoint, window).compute(scheduler="threads"),
        "vjp 4000^2, one direct call": lambda: kel.voxelize_vjp(V, S, dense, grid=window),
    }
    times = alternate(variants, args.rounds)
    for name, t in times.items():
        print(f"{name:<40} best {min(t) * 1e3:9.1f} ms   median {statistics.median(t) * 1e3:9.1f} ms")
    blocks = lazy_blocks()
    diff = max(float(np.abs(b - kel.voxelize(V, S, w)).max()) for b, w in zip(blocks, windows))
    coast = [float(b.mean()) for b in blocks]
    vjp_diff = float(np.abs(kd.voxelize_vjp(V, S, adjoint, window).compute() -
                            kel.voxelize_vjp(V, S, dense, grid=window)).max())
    vjp_size = float(np.abs(kel.voxelize_vjp(V, S, dense, grid=window)).max())
    print(f"blocks against direct windows: largest difference {diff:.3g}; mean coverage of the blocks "
          f"{', '.join(f'{m:.3f}' for m in coast)}; vjp largest difference {vjp_diff:.3g} "
          f"(largest entry {vjp_size:.3g})")


if __name__ == "__main__":
    main()
