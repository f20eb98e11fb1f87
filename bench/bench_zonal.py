"""Zonal statistics from files in to table out: `kel zonal` against exactextract,
and 365 daily steps through kel.geo.weights against exactextract looping.

Inputs, generated here: the world of tests/data/polygons/world_110m.geojson
densified with shapely's `segmentize` to about 10^5 vertices (GeoJSON), and a
global float32 GeoTIFF (tiled, deflate) per grid step with a nodata value.

1. Files in, table out: mean, sum and count of every country, as a CSV.
   kel: the `kel zonal` command (the GeoJSON, and the same features in a
   GeoPackage when geopandas is there to write one). exactextract: a script that opens the raster
   with rasterio (exactextract reads it block by block), reads the GeoJSON with
   json and writes its results with csv. Each run is a process of its own
   (wall time and peak resident memory from GNU time, imports included);
   rounds interleave the sides. Two more sides give the floor of any such
   command: Python importing NumPy, and NumPy with rasterio.
2. Time steps: a (steps, 720, 1440) float32 cube at 0.25 degrees held in
   memory; mean of every country for every step. kel: `kel.geo.weights(...,
   normalize=True)` once, then one sparse product for all steps, and (apart)
   one product per step; and `kel.geo.zonal_stats` of the whole cube (one
   scan of the cells for every step, NaN and nodata checked). exactextract: one `exact_extract` call per step over
   a NumPy raster source. Timed inside each process, after the reading.

Prints best and median of each side, their ratios and peak memory. The
machine is shared: figures vary with its load.

``--stats median majority minority variety`` times other operations in
part 1 (the value-distribution ones: each feature's coverage per distinct
value); ``--before DIR`` adds a side running another build of kel installed
in DIR (``pip install --target DIR``), to compare two builds process by
process; ``--integers`` writes a raster of few distinct whole values;
``--in-memory`` times, in part 1, the same raster made in memory as a
NumPy array (``kel.geo.zonal_stats`` against exactextract's NumPy source,
timed inside each process after the raster is made).

The single product over all steps converts the float32 cube to float64 and
reads it across its steps; one product per step does neither and is faster.

Usage: python bench/bench_zonal.py [--steps 0.25 0.05] [--repeat 3] [--days 365] [--ee-days 20]
       [--stats OP ...] [--before DIR] [--integers] [--no-geopackage] [--in-memory]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_zonal_shapes import densified_world  # noqa: E402

EE_TABLE = """
import csv, json, sys
import rasterio
from exactextract import exact_extract
raster, shapes, out = sys.argv[1:4]
ops = sys.argv[4:]
features = json.load(open(shapes))["features"]
with rasterio.open(raster) as ds:
    rows = exact_extract(ds, features, ops, output="geojson")
with open(out, "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(ops)
    for r in rows:
        w.writerow([r["properties"][k] for k in ops])
"""

IN_MEMORY = """
import json, sys, time
import numpy as np
side, shapes, step, integers = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"
ops = sys.argv[5:]
features = json.load(open(shapes))["features"]
raster = np.random.default_rng(1).normal(15, 8, (round(180 / step), round(360 / step))).astype(np.float32)
if integers:
    raster = np.round(raster)
t = time.perf_counter()
if side == "kel":
    import kel.geo as geo
    geo.zonal_stats(features, raster, (step, 0, -180, 0, -step, 90), ops)
else:
    from exactextract import exact_extract
    from exactextract.raster import NumPyRasterSource
    exact_extract(NumPyRasterSource(raster, -180, -90, 180, 90), features, ops, output="geojson")
print(time.perf_counter() - t)
"""

CUBE = """
import json, sys, time
import numpy as np
side, shapes, days = sys.argv[1], sys.argv[2], int(sys.argv[3])
features = json.load(open(shapes))["features"]
rng = np.random.default_rng(0)
cube = rng.normal(15, 8, (days, 720, 1440)).astype(np.float32)
t = time.perf_counter()
if side == "kel":
    import kel.geo as geo
    w = geo.weights(features, (720, 1440), (0.25, 0, -180, 0, -0.25, 90), normalize=True)
    means = w @ cube.reshape(days, -1).T
elif side == "kel-per-step":
    import kel.geo as geo
    w = geo.weights(features, (720, 1440), (0.25, 0, -180, 0, -0.25, 90), normalize=True)
    means = np.stack([w @ step.ravel() for step in cube], axis=1)
elif side == "kel-zonal":
    import kel.geo as geo
    means = geo.zonal_stats(features, cube, (0.25, 0, -180, 0, -0.25, 90), ["mean"])["mean"]
else:
    from exactextract import exact_extract
    from exactextract.raster import NumPyRasterSource
    means = []
    for step in cube:
        rows = exact_extract(NumPyRasterSource(step, -180, -90, 180, 90), features, ["mean"], output="geojson")
        means.append([r["properties"]["mean"] for r in rows])
print(time.perf_counter() - t)
"""


def timed(args: list[str], env: dict[str, str] | None = None) -> tuple[float, float, str]:
    """Wall seconds, peak MB and standard output of one process."""
    run = subprocess.run(["/usr/bin/time", "-f", "%e %M", *args], capture_output=True, text=True, env=env)
    if run.returncode:
        raise RuntimeError(run.stderr[-2000:])
    seconds, kb = run.stderr.strip().splitlines()[-1].split()
    return float(seconds), float(kb) / 1024, run.stdout


def write_raster(path: Path, step: float, integers: bool = False) -> None:
    import rasterio

    rows, cols = round(180 / step), round(360 / step)
    transform = rasterio.Affine(step, 0, -180, 0, -step, 90)
    with rasterio.open(path, "w", driver="GTiff", height=rows, width=cols, count=1, dtype="float32",
                       crs="EPSG:4326", transform=transform, nodata=-9999.0, tiled=True, blockxsize=512,
                       blockysize=512, compress="deflate") as ds:
        rng = np.random.default_rng(1)
        for r0 in range(0, rows, 1024):  # in bands of rows, lest the writer hold the whole grid
            n = min(1024, rows - r0)
            block = rng.normal(15, 8, (n, cols)).astype(np.float32)
            if integers:  # few distinct values, many cells of each
                block = np.round(block)
            block[block < 0] = -9999.0
            ds.write(block, 1, window=((r0, r0 + n), (0, cols)))


def report(name: str, sides: dict[str, list[float]], peaks: dict[str, float], reference: str) -> None:
    ref = sides[reference]
    for label, t in sides.items():
        ratio = "" if label == reference else \
            f"{min(ref) / min(t):6.2f}x {statistics.median(ref) / statistics.median(t):6.2f}x"
        peak = f"{peaks[label]:8.0f} MB" if label in peaks else ""
        print(f"{name:>14} {label:>24} {min(t):9.3f} s {statistics.median(t):9.3f} s {ratio:>16} {peak}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=float, nargs="*", default=[0.25, 0.05],
                    help="grid steps in degrees (none: only the time steps)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--days", type=int, default=365, help="daily steps (0: no time steps)")
    ap.add_argument("--ee-days", type=int, default=20, help="steps exactextract loops over (its time per step is flat)")
    ap.add_argument("--vertices", type=int, default=100_000)
    ap.add_argument("--stats", nargs="+", default=["mean", "sum", "count"], help="operations of the table")
    ap.add_argument("--before", help="a directory holding another build of kel (a side of its own)")
    ap.add_argument("--integers", action="store_true", help="a raster of whole values")
    ap.add_argument("--no-geopackage", action="store_true", help="leave out the GeoPackage side")
    ap.add_argument("--in-memory", action="store_true", help="also the raster as a NumPy array in memory")
    args = ap.parse_args()
    import os

    before_env = None if args.before is None else \
        {**os.environ, "PYTHONPATH": os.pathsep.join([args.before, os.environ.get("PYTHONPATH", "")])}
    with tempfile.TemporaryDirectory() as tmp:
        shapes = Path(tmp) / "world.geojson"
        world = densified_world(args.vertices)
        shapes.write_text(json.dumps(world))
        try:  # the same features in a GeoPackage, read through pyogrio
            if args.no_geopackage:
                raise ImportError
            import geopandas

            package = Path(tmp) / "world.gpkg"
            geopandas.read_file(shapes).to_file(package, driver="GPKG")
        except ImportError:
            package = None
        n = sum(len(r) for f in world["features"] for p in
                ([f["geometry"]["coordinates"]] if f["geometry"]["type"] == "Polygon" else f["geometry"]["coordinates"])
                for r in p)
        print(f"{len(world['features'])} features, {n} positions; best / median of {args.repeat} interleaved rounds; "
              "ratios are exactextract's time over kel's (best, median)")
        for step in args.steps:
            raster = Path(tmp) / f"r{step:g}.tif"
            write_raster(raster, step, args.integers)
            stats = [a for op in args.stats for a in ("-s", op)]
            plan = {
                "kel zonal": [sys.executable, "-m", "kel", "zonal", str(raster), str(shapes), *stats,
                              "-o", str(Path(tmp) / "kel.csv"), "--force"],
                "exactextract": [sys.executable, "-c", EE_TABLE, str(raster), str(shapes), str(Path(tmp) / "ee.csv"),
                                 *args.stats],
            }
            # The floor of any Python command on this machine: the interpreter with NumPy, and with rasterio.
            plan["python: import numpy"] = [sys.executable, "-c", "import numpy"]
            plan["python: numpy, rasterio"] = [sys.executable, "-c", "import numpy, rasterio"]
            if args.before is not None:
                plan["kel zonal, before"] = [*plan["kel zonal"][:-2], str(Path(tmp) / "kel_before.csv"), "--force"]
            if package is not None:
                plan["kel zonal, GeoPackage"] = [*plan["kel zonal"][:5], str(package), *plan["kel zonal"][6:-2],
                                                 str(Path(tmp) / "kel_gpkg.csv"), "--force"]
            times: dict[str, list[float]] = {k: [] for k in plan}
            peaks: dict[str, float] = {k: 0.0 for k in plan}
            for _ in range(args.repeat):
                for label, cmd in plan.items():
                    seconds, peak, _ = timed(cmd, before_env if label.endswith("before") else None)
                    times[label].append(seconds)
                    peaks[label] = max(peaks[label], peak)
            kel_rows = np.genfromtxt(Path(tmp) / "kel.csv", delimiter=",", names=True)
            ee_rows = np.genfromtxt(Path(tmp) / "ee.csv", delimiter=",", names=True)
            report(f"{step:g} deg", times, peaks, "exactextract")
            for name in ee_rows.dtype.names:
                # exactextract's fractions are single precision: near ties of majority and minority may differ
                worst = np.nanmax(np.abs(kel_rows[name] - ee_rows[name]) / np.maximum(np.abs(ee_rows[name]), 1e-9))
                print(f"{'':>14} largest relative difference of {name} from exactextract's: {worst:.2e}")
            if args.before is not None:
                before_rows = np.genfromtxt(Path(tmp) / "kel_before.csv", delimiter=",", names=True)
                for name in ee_rows.dtype.names:
                    if np.array_equal(kel_rows[name], before_rows[name], equal_nan=True):
                        print(f"{'':>14} {name}: the same as before")
                        continue
                    worst = np.nanmax(np.abs(kel_rows[name] - before_rows[name]) /
                                      np.maximum(np.abs(before_rows[name]), 1e-300))
                    print(f"{'':>14} {name}: within {worst:.2e} of before")
            raster.unlink()
            if not args.in_memory:
                continue
            memory = {"kel zonal_stats": ("kel", None), "exactextract": ("ee", None)}
            if args.before is not None:
                memory["kel zonal_stats, before"] = ("kel", before_env)
            times = {k: [] for k in memory}
            peaks = {k: 0.0 for k in memory}
            for _ in range(args.repeat):
                for label, (side, env) in memory.items():
                    _, peak, out = timed([sys.executable, "-c", IN_MEMORY, side, str(shapes), str(step),
                                          str(int(args.integers)), *args.stats], env)
                    times[label].append(float(out.strip().splitlines()[-1]))
                    peaks[label] = max(peaks[label], peak)
            report(f"{step:g} deg, NumPy", times, peaks, "exactextract")
        if args.days <= 0:
            return
        # Time steps: inside the processes, after the cube is made.
        plan = {"kel weights, one product": ["kel", args.days], "kel weights, per step": ["kel-per-step", args.days],
                "kel zonal_stats of the stack": ["kel-zonal", args.days], "exactextract per step": ["ee", args.ee_days]}
        times = {k: [] for k in plan}
        peaks = {}
        for _ in range(args.repeat):
            for label, (side, days) in plan.items():
                _, peak, out = timed([sys.executable, "-c", CUBE, side, str(shapes), str(days)])
                times[label].append(float(out.strip().splitlines()[-1]) * args.days / days)
                peaks[label] = max(peaks.get(label, 0.0), peak)
        print(f"{args.days} daily steps at 0.25 deg (exactextract timed over {args.ee_days} steps and scaled; "
              "peak memory includes the cube)")
        report("steps", times, peaks, "exactextract per step")


if __name__ == "__main__":
    main()
