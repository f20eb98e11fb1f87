"""A GeoTIFF larger than the memory it may use: 40 000 x 20 000 float32 cells
(0.009 degrees, 3.2 GB of values; tiled, deflate), generated here strip by
strip, aggregated over the densified world (mean, sum, count per country) by
`kel zonal` in a process of its own, whose peak resident memory (GNU time)
must stay within 2 GB; exactextract on the same files beside it unless
--kel-only.

Usage: python bench/bench_zonal_large.py [--cols 40000] [--rows 20000] [--limit-mb 2048] [--kel-only]
Exits with status 1 when kel's peak exceeds the limit.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_zonal import EE_TABLE, timed  # noqa: E402
from bench_zonal_shapes import densified_world  # noqa: E402


def write_raster(path: Path, rows: int, cols: int) -> None:
    """Values smooth enough to compress (a few hundred MB on disk), with nodata where they are negative."""
    import rasterio

    transform = rasterio.Affine(360 / cols, 0, -180, 0, -180 / rows, 90)
    x = np.linspace(0, 40 * np.pi, cols, dtype=np.float32)
    with rasterio.open(path, "w", driver="GTiff", height=rows, width=cols, count=1, dtype="float32",
                       crs="EPSG:4326", transform=transform, nodata=-9999.0, tiled=True, blockxsize=512,
                       blockysize=512, compress="deflate", BIGTIFF="YES") as ds:
        for r0 in range(0, rows, 512):
            n = min(512, rows - r0)
            y = np.linspace(r0, r0 + n, n, endpoint=False, dtype=np.float32)[:, None] * np.float32(0.001)
            block = np.round(15 + 10 * np.sin(x[None, :] + y) * np.cos(3 * y), 1).astype(np.float32)
            block[block < 6] = -9999.0
            ds.write(block, 1, window=((r0, r0 + n), (0, cols)))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cols", type=int, default=40_000)
    ap.add_argument("--rows", type=int, default=20_000)
    ap.add_argument("--limit-mb", type=float, default=2048.0)
    ap.add_argument("--kel-only", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        shapes, raster = Path(tmp) / "world.geojson", Path(tmp) / "large.tif"
        shapes.write_text(json.dumps(densified_world(100_000)))
        write_raster(raster, args.rows, args.cols)
        print(f"{args.rows} x {args.cols} float32 GeoTIFF, {raster.stat().st_size / 2**20:.0f} MB on disk")
        runs = {"kel zonal": [sys.executable, "-m", "kel", "zonal", str(raster), str(shapes), "-s", "mean", "-s",
                              "sum", "-s", "count", "-o", str(Path(tmp) / "kel.csv"), "--force"]}
        if not args.kel_only:
            runs["exactextract"] = [sys.executable, "-c", EE_TABLE, str(raster), str(shapes), str(Path(tmp) / "ee.csv"),
                                    "mean", "sum", "count"]
        peaks = {}
        for label, cmd in runs.items():
            seconds, peak, _ = timed(cmd)
            peaks[label] = peak
            print(f"{label:>14} {seconds:9.1f} s {peak:9.0f} MB peak")
        if not args.kel_only:
            kel = np.genfromtxt(Path(tmp) / "kel.csv", delimiter=",", names=True)
            ee = np.genfromtxt(Path(tmp) / "ee.csv", delimiter=",", names=True)
            worst = np.nanmax(np.abs(kel["mean"] - ee["mean"]) / np.maximum(np.abs(ee["mean"]), 1e-9))
            print(f"{'':>14} largest relative difference of the means: {worst:.2e}")
        if peaks["kel zonal"] > args.limit_mb:
            print(f"kel zonal peaked at {peaks['kel zonal']:.0f} MB, above {args.limit_mb:.0f} MB")
            sys.exit(1)


if __name__ == "__main__":
    main()
