"""Reading many features: the command and kel.geo on 10^5 small triangles, and
the share of reading in the coverage of a densified world.

Two inputs, generated here:

- 10^5 triangles (half of them clockwise) as a GeoJSON FeatureCollection with
  a numeric property; timed: `kel info`, `kel rasterize -r 16`,
  `--per-feature` and `--burn` at 256 (each a process of its own, wall time
  and peak memory from GNU time), and kel.geo reading them (JSON parsed
  outside the timing, then the features turned into vertex and segment arrays).
- the world of tests/data/polygons/world_110m.geojson densified with shapely's
  `segmentize` to about 10^5 vertices; timed: kel.geo reading it and its
  whole coverage at 0.25 degrees (kel.geo.coverage, reading included), so that
  reading's share of the coverage shows; as parsed GeoJSON and as shapely
  geometries.

Rounds interleave the measurements; prints best and median of each.

Usage: python bench/bench_zonal_shapes.py [--repeat 3] [--features 100000]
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

WORLD = Path(__file__).resolve().parents[1] / "tests" / "data" / "polygons" / "world_110m.geojson"


def triangles(n: int, path: Path) -> None:
    rng = np.random.default_rng(0)
    corners = rng.uniform([-170, -80], [170, 80], (n, 2))
    features = []
    for i, (x, y) in enumerate(corners.tolist()):
        ring = [[x, y], [x + 0.3, y], [x, y + 0.3], [x, y]]
        features.append({"type": "Feature", "properties": {"id": i, "v": float(i % 7)},
                         "geometry": {"type": "Polygon", "coordinates": [ring if i % 2 else ring[::-1]]}})
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))


def densified_world(vertices: int) -> dict:
    import shapely

    world = json.loads(WORLD.read_text())
    geoms = [shapely.geometry.shape(f["geometry"]) for f in world["features"]]
    total = sum(len(shapely.get_coordinates(g)) for g in geoms)
    length = sum(g.length for g in geoms)
    step = length / max(vertices - total, 1)
    out = [shapely.segmentize(g, step) for g in geoms]
    return {"type": "FeatureCollection",
            "features": [{"type": "Feature", "properties": f["properties"], "geometry": shapely.geometry.mapping(g)}
                         for f, g in zip(world["features"], out)]}


def command(args: list[str]) -> tuple[float, float]:
    """Wall seconds and peak MB of one `kel` process."""
    run = subprocess.run(["/usr/bin/time", "-f", "%e %M", sys.executable, "-m", "kel", *args],
                         capture_output=True, text=True)
    if run.returncode:
        raise RuntimeError(run.stderr)
    seconds, kb = run.stderr.strip().splitlines()[-1].split()
    return float(seconds), float(kb) / 1024


def in_process(kind: str, path: Path) -> float:
    """Seconds of one kel.geo measurement in a fresh process."""
    code = f"""
import json, time, sys
import kel.geo as geo
from kel.geo._shapes import features
data = json.loads(open({str(path)!r}).read())
if {kind!r}.endswith("shapely"):
    import shapely.geometry
    data = [shapely.geometry.shape(f["geometry"]) for f in data["features"]]
t = time.perf_counter()
if {kind!r}.startswith("read"):
    features(data)
else:
    geo.coverage(data, (720, 1440), (0.25, 0, -180, 0, -0.25, 90))
print(time.perf_counter() - t)
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if run.returncode:
        raise RuntimeError(run.stderr)
    return float(run.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--features", type=int, default=100_000)
    ap.add_argument("--world-vertices", type=int, default=100_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tri = Path(tmp) / "triangles.geojson"
        triangles(args.features, tri)
        world = Path(tmp) / "world.geojson"
        dense = densified_world(args.world_vertices)
        world.write_text(json.dumps(dense))
        vertices = sum(len(r) for f in dense["features"] for p in _polygons(f) for r in p)
        out = Path(tmp) / "out"
        plan = {
            "kel info": lambda: command(["info", str(tri)]),
            "kel rasterize -r 16": lambda: command(["rasterize", str(tri), "-r", "16", "-o", str(out), "--force"]),
            "--per-feature -r 256": lambda: command(["rasterize", str(tri), "-r", "256", "--per-feature",
                                                     "-o", str(out / "pf.npz"), "--force"]),
            "--burn v -r 256": lambda: command(["rasterize", str(tri), "-r", "256", "--burn", "v",
                                                "-o", str(out / "b.npz"), "--force"]),
            "kel.geo read, triangles": lambda: (in_process("read", tri), 0.0),
            "kel.geo read, world": lambda: (in_process("read", world), 0.0),
            "kel.geo coverage 0.25, world": lambda: (in_process("coverage", world), 0.0),
            "kel.geo read, world shapely": lambda: (in_process("read-shapely", world), 0.0),
            "kel.geo coverage, world shapely": lambda: (in_process("coverage-shapely", world), 0.0),
        }
        times: dict[str, list[float]] = {k: [] for k in plan}
        peaks: dict[str, float] = {k: 0.0 for k in plan}
        for _ in range(args.repeat):
            for name, fn in plan.items():
                seconds, peak = fn()
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
    print(f"{args.features} triangles; world densified to {vertices} positions; "
          f"best / median of {args.repeat} interleaved rounds")
    for name, t in times.items():
        peak = f"{peaks[name]:8.0f} MB" if peaks[name] else ""
        print(f"{name:>32} {min(t):8.3f} s {statistics.median(t):8.3f} s {peak}")
    for label, suffix in (("GeoJSON", ", world"), ("shapely", ", world shapely")):
        read = times["kel.geo read" + suffix]
        cover = times[("kel.geo coverage 0.25" if label == "GeoJSON" else "kel.geo coverage") + suffix]
        print(f"{'reading / coverage, ' + label:>32} {min(read) / min(cover):8.1%} (best) "
              f"{statistics.median(read) / statistics.median(cover):8.1%} (median)")


def _polygons(feature):
    g = feature["geometry"]
    return [g["coordinates"]] if g["type"] == "Polygon" else g["coordinates"]


if __name__ == "__main__":
    main()
