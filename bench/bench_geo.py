"""Per-feature coverage of the world's countries: kel.geo.coverage against exactextract.

All 177 features of tests/data/polygons/world_110m.geojson on global grids of
0.05 degrees (7200 x 3600) and 0.01 degrees (36000 x 18000, never held as a
dense array by either side): every cell each feature touches with its
fraction. kel.geo runs on one thread and on all cores; exactextract (single
threaded) computes its "cell_id" and "coverage" operations over a NumPy raster
source whose values are one broadcast zero, so no raster is read or stored.
Both consume the results feature by feature (kel.geo.iter_coverage, one
exact_extract call per feature), so the 0.01-degree run never holds more than
one feature's cells.

Each side runs in a process of its own, and the rounds are interleaved (one
run of every side per round), so that a busy machine slows all sides alike.
Prints best and median of the rounds, their ratio to exactextract's, the
cells found and each side's peak resident memory (its process's, imports
included). --before DIR adds kel.geo as imported from DIR, another build of
the kel package (e.g. pip install --no-deps --target DIR <checkout>), so that
two versions are measured side by side.

Usage: python bench/bench_geo.py [--steps 0.05 0.01] [--repeat 3] [--before DIR]
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

WORLD = Path(__file__).resolve().parents[1] / "tests" / "data" / "polygons" / "world_110m.geojson"


def grid(step):
    rows, cols = round(180 / step), round(360 / step)
    return (rows, cols), (step, 0.0, -180.0, 0.0, -step, 90.0)


def run_kel(features, out_shape, transform, workers):
    import kel.geo

    cells, area = 0, 0.0
    for part in kel.geo.iter_coverage(features, out_shape, transform, workers=workers):
        cells += len(part.fraction)
        area += part.fraction.sum()
    return cells, area


def run_exactextract(features, out_shape):
    from exactextract import exact_extract
    from exactextract.raster import NumPyRasterSource

    source = NumPyRasterSource(np.broadcast_to(np.float32(0), out_shape), -180, -90, 180, 90)
    cells, area = 0, 0.0
    for feature in features:
        result = exact_extract(source, [feature], ["cell_id", "coverage"], output="geojson")[0]["properties"]
        coverage = np.asarray(result["coverage"])
        cells += int(np.count_nonzero(coverage > 0))
        area += coverage.sum()
    return cells, area


def side(kind, step, workers):
    """One side's process: a run per line "run" on standard input, its time,
    cells and area as a JSON line; "quit" answers with the peak memory."""
    features = json.loads(WORLD.read_text())["features"]
    out_shape, transform = grid(step)
    if kind == "exactextract":
        fn = lambda: run_exactextract(features, out_shape)  # noqa: E731
    else:
        fn = lambda: run_kel(features, out_shape, transform, workers)  # noqa: E731
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        if line.strip() == "quit":
            print(json.dumps({"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}), flush=True)
            return
        t0 = time.perf_counter()
        cells, area = fn()
        print(json.dumps({"time": time.perf_counter() - t0, "cells": cells, "area": float(area)}), flush=True)


class Side:
    def __init__(self, label, kind, step, workers, path=None):
        self.label, self.times, self.out = label, [], None
        args = [sys.executable, __file__, "--side", kind, "--steps", str(step), "--workers", str(workers)]
        if path:
            args += ["--path", path]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._read()

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.label}: the side's process ended")
        return json.loads(line)

    def run(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        self.out = self._read()
        self.times.append(self.out["time"])

    def quit(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        peak = self._read()["peak_mb"]
        self.proc.wait()
        return peak


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=float, nargs="+", default=[0.05, 0.01])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--before", help="directory of another build of the kel package, measured beside this one")
    ap.add_argument("--no-exactextract", action="store_true")
    ap.add_argument("--side", help=argparse.SUPPRESS)
    ap.add_argument("--workers", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        if args.path:
            sys.path.insert(0, args.path)
        return side(args.side, args.steps[0], args.workers)

    from kel._checks import available_cores

    try:
        import exactextract  # noqa: F401
        with_ee = not args.no_exactextract
    except ImportError:  # the table then shows only kel.geo
        with_ee = False
    features = json.loads(WORLD.read_text())["features"]
    cores = available_cores()
    print(f"{len(features)} features, {sum(len(r) for f in features for p in _polygons(f) for r in p)} "
          f"positions; {cores} cores; best / median of {args.repeat} interleaved rounds")
    print(f"{'grid':>22} {'side':>28} {'best s':>8} {'median s':>9} {'ee/best':>8} {'ee/median':>9} "
          f"{'cells':>11} {'area (cells)':>14} {'peak MB':>8}")
    for step in args.steps:
        out_shape, _ = grid(step)
        name = f"{step:g} deg {out_shape[1]}x{out_shape[0]}"
        plan = [("kel.geo, 1 thread", "kel", 1, None), (f"kel.geo, {cores} threads", "kel", cores, None)]
        if args.before:
            plan += [("kel.geo before, 1 thread", "kel", 1, args.before),
                     (f"kel.geo before, {cores} threads", "kel", cores, args.before)]
        if with_ee:
            plan.append(("exactextract", "exactextract", 1, None))
        sides = [Side(label, kind, step, workers, path) for label, kind, workers, path in plan]
        for _ in range(args.repeat):
            for s in sides:
                s.run()
        peaks = [s.quit() for s in sides]
        ee = sides[-1] if with_ee else None
        for s, peak in zip(sides, peaks):
            best, median = min(s.times), statistics.median(s.times)
            ratios = (f"{min(ee.times) / best:7.1f}x {statistics.median(ee.times) / median:8.1f}x" if ee and s is not ee
                      else f"{'':>8} {'':>9}")
            print(f"{name:>22} {s.label:>28} {best:8.3f} {median:9.3f} {ratios} {s.out['cells']:11d} "
                  f"{s.out['area']:14.1f} {peak:8.0f}")


def _polygons(feature):
    g = feature["geometry"]
    return [g["coordinates"]] if g["type"] == "Polygon" else g["coordinates"]


if __name__ == "__main__":
    main()
