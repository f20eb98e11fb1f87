"""Per-feature coverage of the world's countries: kel.geo.coverage against exactextract.

All 177 features of tests/data/polygons/world_110m.geojson on global grids of
0.05 degrees (7200 x 3600) and 0.01 degrees (36000 x 18000, never held as a
dense array by either side): every cell each feature touches with its
fraction. kel.geo runs on one thread and on all cores; exactextract (single
threaded) computes its "cell_id" and "coverage" operations over a NumPy raster
source whose values are one broadcast zero, so no raster is read or stored.
Both consume the results feature by feature (kel.geo.iter_coverage, one
exact_extract call per feature), so the 0.01-degree run never holds more than
one feature's cells. Prints best and median of the rounds, the cells found
and the peak resident memory of the whole process after each side.

Usage: python bench/bench_geo.py [--steps 0.05 0.01] [--repeat 3]
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import time
from pathlib import Path

import numpy as np

import kel.geo
from kel.geo._windows import default_workers

WORLD = Path(__file__).resolve().parents[1] / "tests" / "data" / "polygons" / "world_110m.geojson"

try:
    from exactextract import exact_extract
    from exactextract.raster import NumPyRasterSource
except ImportError:  # the table then shows only kel.geo
    exact_extract = None


def grid(step):
    rows, cols = round(180 / step), round(360 / step)
    return (rows, cols), (step, 0.0, -180.0, 0.0, -step, 90.0)


def run_kel(features, out_shape, transform, workers):
    cells, area = 0, 0.0
    for part in kel.geo.iter_coverage(features, out_shape, transform, workers=workers):
        cells += len(part.fraction)
        area += part.fraction.sum()
    return cells, area


def run_exactextract(features, out_shape):
    rows, cols = out_shape
    source = NumPyRasterSource(np.broadcast_to(np.float32(0), out_shape), -180, -90, 180, 90)
    cells, area = 0, 0.0
    for feature in features:
        result = exact_extract(source, [feature], ["cell_id", "coverage"], output="geojson")[0]["properties"]
        coverage = np.asarray(result["coverage"])
        cells += int(np.count_nonzero(coverage > 0))
        area += coverage.sum()
    return cells, area


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=float, nargs="+", default=[0.05, 0.01])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    features = json.loads(WORLD.read_text())["features"]
    cores = default_workers()
    print(f"{len(features)} features, {sum(len(r) for f in features for p in _polygons(f) for r in p)} "
          f"positions; {cores} cores; best / median of {args.repeat} rounds")
    print(f"{'grid':>22} {'side':>20} {'best s':>8} {'median s':>9} {'cells':>11} {'area (cells)':>14} {'peak MB':>8}")
    for step in args.steps:
        out_shape, transform = grid(step)
        name = f"{step:g} deg {out_shape[1]}x{out_shape[0]}"
        rows = [("kel.geo, 1 thread", lambda: run_kel(features, out_shape, transform, 1)),
                (f"kel.geo, {cores} threads", lambda: run_kel(features, out_shape, transform, None))]
        if exact_extract is not None:
            rows.append(("exactextract", lambda: run_exactextract(features, out_shape)))
        best = {}
        for label, fn in rows:
            b, m, (cells, area) = timed(fn, args.repeat)
            best[label] = b
            print(f"{name:>22} {label:>20} {b:8.3f} {m:9.3f} {cells:11d} {area:14.1f} {peak_mb():8.0f}")
        if exact_extract is not None:
            for label in list(best)[:2]:
                print(f"{'':>22} {label:>20} {best['exactextract'] / best[label]:.1f}x faster than exactextract (best)")


def _polygons(feature):
    g = feature["geometry"]
    return [g["coordinates"]] if g["type"] == "Polygon" else g["coordinates"]


if __name__ == "__main__":
    main()
