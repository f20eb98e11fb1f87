"""``kel zonal RASTER SHAPES -s OP ...``: statistics of a raster over each
feature of a file of polygons, as a table (CSV or Parquet), one row per feature.

Option names follow exactextract's command line where they fit (-s/--stat,
--include-col, -o/--output). The raster is a file rasterio reads (GeoTIFF
and the like), all of its bands, read over each feature's windows. The
shapes are GeoJSON, or any vector file pyogrio reads (GeoPackage,
Shapefile, ...; its first layer). They are reprojected to the raster's CRS
when their file names its own (the layer's CRS, a GeoJSON "crs" member);
without one they are longitude and latitude facing a geographic raster,
and need --assume-crs facing a projected one. The table is written whole
or not at all; a progress bar counts the features on a terminal.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import io
import json
import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

from .arguments import thread_count
from .errors import CliError

SUFFIXES = (".csv", ".parquet")


def add_parser(sub: Any) -> None:
    parser = sub.add_parser(
        "zonal", help="statistics of a raster over each feature of a file of polygons (CSV or Parquet table)",
        description=__doc__.split("\n\n")[0].replace("``", ""),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="operations: count, sum, mean, min, max, median, quantile(q=0.25), mode, majority, minority, "
               "variety, variance, stdev, coefficient_of_variation, weighted_mean, weighted_sum (with --weights); "
               "per feature arrays: cell_id, coverage, values, center_x, center_y, unique, frac, weighted_frac.\n"
               "example: kel zonal temperature.tif countries.geojson -s mean -s max --id ISO_A3 -o out.csv")
    parser.add_argument("raster", help="a raster file rasterio reads (GeoTIFF, ...): every band")
    parser.add_argument("shapes", help="a file of Polygon and MultiPolygon features: GeoJSON, or any vector file pyogrio reads "
                        "(GeoPackage, Shapefile, ...)")
    parser.add_argument("-s", "--stat", action="append", dest="stats", metavar="OP",
                        help="an operation (repeat for more; default: count, sum, mean, min, max)")
    parser.add_argument("--id", metavar="PROPERTY", help="a feature property written as the first column")
    parser.add_argument("--include-col", "--include-cols", action="append", dest="include", metavar="A,B",
                        help="feature properties copied into the table (comma-separated, repeatable)")
    parser.add_argument("--weights", metavar="RASTER", help="a one-band raster of the same grid for weighted_*")
    parser.add_argument("--nodata", type=float, help="the raster's nodata value (default: the file's own)")
    parser.add_argument("--assume-crs", metavar="CRS",
                        help="the CRS of whichever side has none (shapes or raster), e.g. EPSG:4326")
    parser.add_argument("-o", "--output", metavar="FILE", help="NAME.csv or NAME.parquet (default: CSV on stdout)")
    parser.add_argument("--force", action="store_true", help="overwrite an existing output file")
    parser.add_argument("-w", "--workers", type=thread_count, metavar="N", help="threads (default: all cores)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction,
                        help="a progress bar of the features on stderr (default: on a terminal)")
    parser.set_defaults(run=run)


def _exists(path: str, what: str) -> Path:
    p = Path(path)
    if not p.is_file():
        raise CliError(f"{path}: no such {what} file")
    return p


def _open_raster(path: Path, name: str) -> Any:
    """An open rasterio dataset of a georeferenced raster file."""
    from .._optional import require

    rasterio = require("rasterio", "rasterio", f"reading the {name}", "geo")
    import warnings

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            ds = rasterio.open(path)
    except rasterio.errors.RasterioIOError as e:
        raise CliError(f"{path}: not a readable raster ({' '.join(str(e).split())})") from None
    if ds.transform.is_identity and ds.crs is None:
        ds.close()
        raise CliError(f"{path}: the {name} has no transform (no georeferencing)")
    return ds


#: What pyogrio looks for when imported, for its DataFrame readers and writers (a second of imports,
#: geopandas' included): the command reads a vector file's raw arrays and needs none of them.
_DATAFRAMES = ("geopandas", "pandas", "pyarrow", "pyproj")


@contextlib.contextmanager
def _without(*modules: str) -> Iterator[None]:
    """Imports made meanwhile find ``modules`` missing, unless already imported."""
    hidden = [m for m in modules if m not in sys.modules]
    for m in hidden:
        sys.modules[m] = None  # type: ignore[assignment]
    try:
        yield
    finally:
        for m in hidden:
            if sys.modules.get(m, 0) is None:
                del sys.modules[m]


def _loads() -> Any:
    """orjson's parser where it is installed (its errors are json's), else the standard library's."""
    try:
        import orjson
    except ImportError:
        return json.loads
    return orjson.loads


def _features(path: Path, names: list[str]) -> tuple[Any, int, Any]:
    """The shapes of a file, their number and a reader of the properties
    ``names`` (name -> one value per feature, or the number of the first
    feature that lacks it):
    GeoJSON read as it is, with its "crs" member; any other vector file
    (GeoPackage, Shapefile, ...) through pyogrio, with its layer's CRS."""
    if path.suffix.lower() not in (".json", ".geojson"):
        from .._optional import require
        from ..geo._tables import read_vector

        with _without(*_DATAFRAMES) if "pyogrio" not in sys.modules else contextlib.nullcontext():
            require("pyogrio.raw", "pyogrio", f"reading {path.suffix or 'these'} files of shapes", "geo")
        try:
            read = read_vector(path)
        except Exception as e:  # pyogrio's own message names what it could not read
            raise CliError(f"{path}: not a readable vector file ({' '.join(str(e).split())})") from None
        return read, len(read), lambda name: list(read.properties[name]) if name in read.properties else 0
    from ..geo._projection import shapes_crs
    from ..geo._shapes import FeatureArrays, features as arrays_of

    try:
        data = _loads()(path.read_bytes())
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise CliError(f"{path}: not a readable JSON file ({' '.join(str(e).split())})") from None
    if isinstance(data, dict) and data.get("type") == "FeatureCollection":
        features = [f for f in data.get("features") or [] if isinstance(f, dict)]
    elif isinstance(data, dict) and data.get("type") == "Feature":
        features = [data]
    else:
        raise CliError(f"{path}: not a GeoJSON Feature or FeatureCollection")
    # The features as arrays at once: the parsed coordinates, several times their size, are let go
    # before the raster is read.
    try:
        shapes = FeatureArrays(arrays_of({"type": "FeatureCollection", "features": features}))
    except ValueError as e:
        raise CliError(f"{path}: {e}") from None
    shapes.crs = shapes_crs(data)
    # Only the properties asked for are kept: any object left of the parse would hold its memory.
    props = [f.get("properties") or {} for f in features]
    kept: dict[str, list[Any] | int] = {}
    for name in dict.fromkeys(names):
        lacking = [i for i, p in enumerate(props) if name not in p]
        kept[name] = lacking[0] if lacking else [p[name] for p in props]
    del data, features, props
    return shapes, len(shapes), kept.__getitem__


def _columns(column: Any, names: list[str], flag: str) -> dict[str, list[Any]]:
    out = {}
    for name in names:
        values = column(name)
        if isinstance(values, int):
            raise CliError(f"{flag}: feature {values} has no property {name!r}")
        out[name] = values
    return out


def _cell(value: Any) -> Any:
    """A table entry: numbers as numbers, arrays as lists."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def _write(table: dict[str, list[Any]], output: Path | None) -> None:
    if output is None:
        _csv(table, sys.stdout)
        return
    from ..files._atomic import atomic_write

    if output.suffix.lower() == ".parquet":
        from .._optional import require

        pa = require("pyarrow", "pyarrow", "writing Parquet", "geo")
        import pyarrow.parquet as pq

    with atomic_write(output) as tmp:  # nothing half-written is left
        if output.suffix.lower() == ".parquet":
            pq.write_table(pa.table(table), tmp)
        else:
            with open(tmp, "w", newline="") as f:
                _csv(table, f)


def _csv(table: dict[str, list[Any]], out: io.TextIOBase | Any) -> None:
    writer = csv.writer(out)
    writer.writerow(table)
    for row in zip(*table.values()):
        writer.writerow([json.dumps(v) if isinstance(v, list) else v for v in row])


def run(args: argparse.Namespace) -> int:
    from .. import geo
    from ..geo import _zonal

    stats = args.stats or list(geo.STATS)
    try:
        ops = _zonal.operations(stats, None)
    except ValueError as e:
        raise CliError(str(e), 2) from None
    output = Path(args.output) if args.output else None
    if output is not None:
        if output.suffix.lower() not in SUFFIXES:
            raise CliError(f"-o {output}: write NAME.csv or NAME.parquet", 2)
        if output.exists() and not args.force:
            raise CliError(f"{output} exists; --force overwrites it")
    raster_path, shapes_path = _exists(args.raster, "raster"), _exists(args.shapes, "shapes")
    weights_path = _exists(args.weights, "weights") if args.weights else None
    include = [c.strip() for cols in args.include or [] for c in cols.split(",") if c.strip()]
    shapes, count, column = _features(shapes_path, ([args.id] if args.id else []) + include)
    ids = _columns(column, [args.id], "--id") if args.id else {}
    extra = _columns(column, include, "--include-col")
    import rasterio

    # Each feature's windows are read once: GDAL's block cache (5% of the memory by default) would only grow
    # (16 MB: a peak of 278 MB against 382 MB with 256 MB, the world at 0.05 degrees).
    cache = {} if "GDAL_CACHEMAX" in os.environ else {"GDAL_CACHEMAX": 16 * 2**20}
    if "GDAL_NUM_THREADS" not in os.environ:  # blocks decoded on every thread
        cache["GDAL_NUM_THREADS"] = str(args.workers) if args.workers else "ALL_CPUS"
    with rasterio.Env(**cache), _open_raster(raster_path, "raster") as ds:
        weights = weights_nodata = None
        if weights_path is not None:
            with _open_raster(weights_path, "weights raster") as w:
                if w.count != 1 or w.shape != ds.shape or tuple(w.transform) != tuple(ds.transform):
                    raise CliError(f"{weights_path}: the weights must be one band on the raster's grid")
                weights, weights_nodata = w.read(1), w.nodata
        bands = ds.count
        try:
            # Window by window: each feature's cells are read, never the whole raster.
            result = geo.zonal_stats(shapes, ds, None, stats, nodata=args.nodata, weights=weights,
                                     weights_nodata=weights_nodata, workers=args.workers, assume_crs=args.assume_crs,
                                     band=None if bands == 1 else list(range(1, bands + 1)),
                                     progress=sys.stderr.isatty() if args.progress is None else args.progress)
        except ValueError as e:
            message = str(e).replace("assume_crs=", "--assume-crs").replace("assume_crs:", "--assume-crs:")
            raise CliError(f"{raster_path}: {message}") from None
    table: dict[str, list[Any]] = {**ids, **extra}
    for label, _, _ in ops:
        column = result[label]
        if bands == 1:
            table[label] = [_cell(v) for v in column]
        else:
            for b in range(bands):
                table[f"band_{b + 1}_{label}"] = [_cell(v) for v in column[:, b]]
    _write(table, output)
    if output is not None:
        print(f"{shapes_path}: {count} features x {bands} band{'s' * (bands > 1)} of {raster_path} "
              f"-> {output}", file=sys.stderr)
    return 0
