"""Closed-form 2D coverage of the largest shared polygon against exactextract.

Times voxelize_cf_f64 (and f32), voxelize_forward_cf_f64 and
voxelize_backward_cf_f64 on the Australian mainland outline (9461 vertices),
fitted into the grid, next to exactextract computing the coverage fractions of
the same polygon on the same grid, at 512^2 and 2048^2, in one run.

exactextract runs GDAL-free: a NumPy-backed raster source over [-1,1]^2 and a
GeoJSON-like feature; the operations "cell_id" and "coverage" give the
fractions of the cells the polygon touches, which are scattered into a full
grid (the scatter is timed separately). "ee count" is exactextract's cheapest
pass over the same cells (only the sum of the fractions). Its raster has x
along the columns and y along the rows from the top, so the polygon is given
as (x, y) = (component 1, component 0) and its rows are flipped before
comparing. Its fractions carry single-precision rounding, so "max |diff|" is
about 3e-8 rather than 1e-15.

Usage: PYTHONPATH=build/dev python bench/bench_cf2d.py [--sizes 512 2048] [--repeat 5]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

import kel_ext
from timing import best_time

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_polygon  # noqa: E402

try:
    from exactextract import exact_extract
    from exactextract.feature import JSONFeatureSource
    from exactextract.raster import NumPyRasterSource
except ImportError:  # the table then shows only kel_ext
    exact_extract = None


def run_exactextract(raster, feature):
    return exact_extract(raster, feature, ["cell_id", "coverage"], output="geojson")[0]["properties"]


def scatter(res, n):
    """exactextract's fractions as a full n x n grid with rows along component 0."""
    grid = np.zeros(n * n)
    grid[res["cell_id"]] = res["coverage"]
    return grid.reshape(n, n)[::-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[512, 2048])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    V, S = load_polygon("aus_10m_mainland")
    V = fit_into_grid(V)
    S = S[:, ::-1].copy()  # the outline is clockwise: reversed, its coverage is positive
    V32 = V.astype(np.float32)
    rng = np.random.default_rng(0)
    dV = rng.normal(size=V.shape)
    print(f"polygon aus_10m_mainland: {len(V)} vertices, {len(S)} segments; best of {args.repeat} runs")

    rows = []
    for n in args.sizes:
        occ = np.zeros((n, n))
        occ32 = np.zeros((n, n), np.float32)
        d_occ = np.zeros((n, n))
        d_ver = np.zeros_like(V)
        g = rng.normal(size=(n, n))

        def zero(*arrays):
            return lambda: [a.fill(0) for a in arrays]

        t_cf = best_time(lambda: kel_ext.voxelize_cf_f64(V, S, occ), zero(occ), args.repeat)
        t_cf32 = best_time(lambda: kel_ext.voxelize_cf_f32(V32, S, occ32), zero(occ32), args.repeat)
        t_fwd = best_time(lambda: kel_ext.voxelize_forward_cf_f64(V, S, occ, dV, d_occ), zero(d_occ), args.repeat)
        t_bwd = best_time(lambda: kel_ext.voxelize_backward_cf_f64(V, S, occ, d_ver, g), zero(d_ver), args.repeat)
        occ.fill(0)
        kel_ext.voxelize_cf_f64(V, S, occ)

        t_ee = t_count = t_scatter = diff = float("nan")
        if exact_extract is not None:
            raster = NumPyRasterSource(np.zeros((n, n)), xmin=-1, ymin=-1, xmax=1, ymax=1)
            ring = [[float(v[1]), float(v[0])] for v in V] + [[float(V[0, 1]), float(V[0, 0])]]
            feature = JSONFeatureSource(
                {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [ring]}}
            )
            t_ee = best_time(lambda: run_exactextract(raster, feature), lambda: None, args.repeat)
            # Its cheapest pass over the same cells: the sum of the fractions, no per-cell output.
            t_count = best_time(lambda: exact_extract(raster, feature, ["count"]), lambda: None, args.repeat)
            res = run_exactextract(raster, feature)
            t_scatter = best_time(lambda: scatter(res, n), lambda: None, args.repeat)
            # exactextract rounds its fractions to single precision.
            diff = np.abs(scatter(res, n) - occ).max()
        rows.append((n, t_cf, t_cf32, t_ee, t_scatter, t_count, diff, t_fwd, t_bwd))

    header = (
        f"{'grid':>10} | {'cf_f64 ms':>9} | {'cf_f32 ms':>9} | {'exactextract ms':>15} | {'+scatter ms':>11} | "
        f"{'ee count ms':>11} | {'ee/cf_f64':>9} | {'max |diff|':>10} | {'forward ms':>10} | {'backward ms':>11}"
    )
    print(header)
    print("-" * len(header))
    for n, t_cf, t_cf32, t_ee, t_sc, t_count, diff, t_fwd, t_bwd in rows:
        print(
            f"{f'{n}x{n}':>10} | {1e3 * t_cf:9.2f} | {1e3 * t_cf32:9.2f} | {1e3 * t_ee:15.2f} | {1e3 * t_sc:11.2f} | {1e3 * t_count:11.2f} | "
            f"{t_ee / t_cf:9.2f} | {diff:10.1e} | {1e3 * t_fwd:10.2f} | {1e3 * t_bwd:11.2f}"
        )
    if exact_extract is None:
        print("exactextract is not installed: no peer timings")


if __name__ == "__main__":
    main()
