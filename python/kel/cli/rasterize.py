"""``kel rasterize``: polygons (GeoJSON, JSON loops, SVG) into (x, y) coverage images."""

from __future__ import annotations

import argparse
import math
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .. import files, geometry, images
from ..files import grids
from ..geo import _fit as fit
from .arguments import add_batch_options, add_grid_options, positive_float
from .command import GridCommand, Laid
from .errors import PROG, CliError
from .job import Job

HELP = "rasterize polygons (GeoJSON, JSON loops, SVG) into 2D coverage images"


def _add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser], run: Any) -> None:
    parser = sub.add_parser("rasterize", help=HELP, description=HELP + ".",
                            epilog="INPUT may be a file, a folder (its polygon files) or a quoted glob "
                                   "pattern. SVG: filled shapes by their fill rules, overlapping shapes "
                                   "united, y turned up; GeoJSON: Polygon and MultiPolygon geometries "
                                   "with their holes, exteriors counted positive whichever way their "
                                   "rings run. A fitted grid (no --bounds) lies over the shape's box in the "
                                   "file's units, with square cells (-r along the longer side), and holds "
                                   "every part: GeoJSON in degrees split at the antimeridian is kept "
                                   "together past 180 degrees, and small parts far from the rest are named "
                                   "in a warning with the --bounds that fit the rest. Longitudes in degrees "
                                   "go round the globe: each polygon counts at every 360-degree shift that "
                                   "meets the grid.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="polygon files, folders or glob patterns")
    output = add_grid_options(parser, 2, 256)
    output.add_argument("--png", action="store_true",
                        help="also write NAME.png, the coverage image (x right, y up)")
    add_batch_options(parser, output)
    parser.add_argument("--tolerance", type=positive_float, default=0.1, metavar="CELLS",
                        help="largest distance between an SVG curve and its segments, in cells "
                             "(default 0.1)")
    add_features_option(parser)
    geo = parser.add_argument_group("GeoJSON features (exact coverage, per feature)")
    geo.add_argument("--per-feature", action="store_true",
                     help="write NAME.npz of every (feature, cell) pair instead of one summed grid: "
                          "feature, row, col, fraction (rows from the top), transform, shape, and "
                          "names and ids where the features have them; with -o NAME.tif, a GeoTIFF "
                          "of one band per feature (named after it); prints the features' covered "
                          "area in the file's units (square degrees on GeoJSON in degrees)")
    geo.add_argument("--burn", metavar="PROPERTY",
                     help="weight each feature by its numeric PROPERTY: the grid holds the sum of "
                          "value times coverage")
    parser.set_defaults(run=run)


def add_features_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--features", choices=files.FEATURES, default="merge",
                        help="a GeoJSON file's features go into one grid: merge adds them up, so "
                             "where features overlap a cell counts twice (default); union unites "
                             "them first")


def _load(job: Job) -> tuple[np.ndarray, np.ndarray]:
    # The SVG flattening tolerance: a fraction of a cell, in the drawing's
    # units (its extent fills 2 - 2 * margin grid units unless the grid lies
    # over the drawing's own coordinates).
    tolerance = job.settings["tolerance_cells"] * job.cell
    if job.in_file_units or job.margin is None:
        return files.load_polygon(job.source, fix_orientation=job.fix_orientation, tolerance=tolerance,
                                  features=job.settings["features"])
    return files.load_polygon(job.source, fix_orientation=job.fix_orientation,
                              relative_tolerance=tolerance / (2.0 - 2.0 * job.margin),
                              features=job.settings["features"])


@dataclass(frozen=True)
class Longitudes:
    """What `_place` found: whether the file is in degrees and the longitude
    west of which its parts were taken 360 degrees east (see `fit`)."""

    geographic: bool
    cut: float | None = None


def _place(job: Job, vertices: np.ndarray, segments: np.ndarray) -> tuple[np.ndarray, Longitudes]:
    """The shape's parts looked at before the grid is laid over them (see `fit`)."""
    if job.source.suffix.lower() == ".svg":
        parts, geojson = fit.loop_parts(vertices, segments), False
    else:
        parts, geojson = fit.json_parts(job.source)
    placed = Longitudes(geojson and fit.is_geographic(parts))
    unsplit = [p for p in parts if p.long_edge] if placed.geographic else []
    if unsplit:
        warnings.warn(f"{job.source}: {fit.describe(unsplit)} {_be(unsplit, 'crosses', 'cross')} the "
                      "antimeridian unsplit (edges that span more than 180 degrees of longitude), and "
                      "so reach the long way round the globe; RFC 7946 asks for such polygons to be cut "
                      "at 180 degrees", UserWarning, stacklevel=1)
    if not parts or not (job.fitted or job.bounds is not None):
        return vertices, placed  # --no-normalize: the grid's own [-1, 1], checked as a whole
    if job.bounds is not None:
        _check_bounds(job, parts, placed.geographic)
        return vertices, placed
    # The fit takes the parts as they lie together; any grid receives each
    # at every turn of the globe that meets it (`_lay`).
    cut = fit.antimeridian_cut(parts) if placed.geographic else None
    if cut is not None:
        moved = [p for p in parts if p.box[2] < cut]
        parts = [p.moved(cut) for p in parts]
        vertices, placed = fit.shifted(vertices, cut), Longitudes(True, cut)
        lo, hi = min(p.box[0] for p in parts), max(p.box[2] for p in parts)
        warnings.warn(f"{job.source}: the shape reaches across the antimeridian: {fit.describe(moved)} "
                      f"{_be(moved)} taken 360 degrees east, so that the grid spans longitudes "
                      f"{lo:.6g} to {hi:.6g} (past 180) rather than -180 to 180; --bounds within "
                      "-180 to 180 keep the file's longitudes", UserWarning, stacklevel=1)
    far = fit.stretch(parts)
    if far is not None:
        warnings.warn(f"{job.source}: {fit.describe(far.far, place=True)} {_be(far.far, 'lies', 'lie')} far "
                      f"from the rest of the shape ({100 * far.share:.2g}% of its area) and "
                      f"{_be(far.far, 'makes', 'make')} the grid {far.ratio:.3g} times as wide as the rest "
                      f"needs, which leaves the rest a small part of it; --bounds={_bounds_of(job, far.rest)} "
                      "fit the rest alone (cutting off what lies outside)", UserWarning, stacklevel=1)
    return vertices, placed


def _lay(job: Job, vertices: np.ndarray, segments: np.ndarray, placed: Longitudes) -> Laid:
    """The grid in the file's coordinates: as --bounds, --pitch or
    --no-normalize lay it, else fitted around the shape (`fit.fitted_box`);
    in degrees, every ring at each turn of the globe that meets it (the rule
    of `kel.geo`)."""
    from ..grid import Grid

    if job.fitted and job.pitch is None:
        shape, bounds = fit.fitted_box(vertices.min(axis=0), vertices.max(axis=0), job.resolution,
                                       job.margin or 0.0, placed.geographic)
        box = Grid(shape, bounds)
    else:
        box, vertices, _ = job.grid(vertices)
    own = geometry.signed_area(vertices, segments)  # before the grid adds or drops copies
    if placed.geographic:
        vertices, segments = _turns(vertices, segments, box.bounds[0])
    return Laid(box, vertices, segments, geometry.Transform(1.0, np.zeros(2)), own)


def _turns(vertices: np.ndarray, segments: np.ndarray, x_range: tuple[float, float]) -> tuple[np.ndarray, np.ndarray]:
    """Each ring of a soup of segments at every turn of 360 degrees that
    meets ``x_range`` (`kel.geo._longitude.repeat`); a soup that forms no
    rings moves as one."""
    from ..geo._longitude import repeat
    from ..geometry import _loops

    loops = _loops(segments)
    if loops is not None and len(loops) > 1:  # ring by ring, each over vertices of its own
        order = np.concatenate(loops)
        starts = np.cumsum([0] + [len(loop) for loop in loops[:-1]])
        ring_vertices = vertices[segments[order, 0]]
        ends = np.arange(len(order)) + 1
        ends[np.append(starts[1:], len(order)) - 1] = starts
        vertices, segments = ring_vertices, np.stack([np.arange(len(order)), ends], axis=1).astype(segments.dtype)
    else:
        starts = np.zeros(1, dtype=np.int64)
    repeated = repeat(vertices, segments, starts, x_range)
    return (vertices, segments) if repeated is None else repeated[:2]


def _be(parts: list[fit.Part], one: str = "is", many: str = "are") -> str:
    return one if len(parts) == 1 else many


def _bounds_of(job: Job, box: tuple[float, float, float, float]) -> str:
    """--bounds that lay the grid over ``box`` as the fit lays it over a shape:
    widened by --margin of its longest side with --pitch, else the square the
    shape's longest side fills less the margin."""
    x0, y0, x1, y1 = box
    side = max(x1 - x0, y1 - y0)
    margin = job.margin or 0.0
    if job.pitch is not None:
        lo, hi = (x0 - margin * side, y0 - margin * side), (x1 + margin * side, y1 + margin * side)
    else:
        half = side / (2.0 - 2.0 * margin)
        cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
        lo, hi = (cx - half, cy - half), (cx + half, cy + half)
    (a, b), (c, d) = fit.rounded_out(lo[0], hi[0]), fit.rounded_out(lo[1], hi[1])
    return f"{a},{b},{c},{d}"


def _held(lo: float, hi: float, g0: float, g1: float, periodic: bool) -> bool:
    """Whether [lo, hi] lies within [g0, g1]; ``periodic``: at some turn of
    360 degrees, or, with a grid as wide as the globe, at all."""
    if not periodic:
        return g0 <= lo and hi <= g1
    if g1 - g0 >= 360.0:
        return True
    shift = 360.0 * math.floor((lo - g0) / 360.0)
    return hi - shift <= g1


def _check_bounds(job: Job, parts: list[fit.Part], periodic: bool) -> None:
    """Notes the parts that --bounds cut off, wholly or in part."""
    assert job.bounds is not None
    (x0, x1), (y0, y1) = job.bounds
    outside = [p for p in parts if not _held(p.box[0], p.box[2], x0, x1, periodic)
               or p.box[1] < y0 or p.box[3] > y1]
    if outside:
        warnings.warn(f"{job.source}: {fit.describe(outside)} {_be(outside, 'reaches', 'reach')} outside "
                      "--bounds: the grid holds only what lies within them", geometry.RepairNote, stacklevel=1)


def _geojson(path: Path) -> Any:
    """The file's GeoJSON object, or None for SVG and plain loops."""
    if path.suffix.lower() == ".svg":
        return None
    from ..files.geojson import parsed

    data = parsed(path)  # as the loader read it
    return data if isinstance(data, dict) and "type" in data and "loops" not in data else None


def _features(job: Job, flag: str) -> list[Any]:
    data = _geojson(job.source)
    if data is None:
        raise CliError(f"{flag} needs GeoJSON features; this file has none (SVG or plain loops)")
    if data.get("type") == "FeatureCollection":
        return list(data.get("features") or [])
    return [data]


def _label(feature: Any, i: int) -> str:
    props = feature.get("properties") or {} if isinstance(feature, dict) else {}
    name = props.get("name", props.get("NAME"))
    return f"feature {i}" + (f" ({name})" if name is not None else "")


def _raster_grid(bounds: np.ndarray, shape: tuple[int, ...]) -> tuple[tuple[int, int], tuple[float, ...]]:
    """(rows, cols) and rasterio's transform of the grid over ``bounds``, rows from the top."""
    (x0, x1), (y0, y1) = bounds
    nx, ny = shape
    return (ny, nx), ((x1 - x0) / nx, 0.0, float(x0), 0.0, -(y1 - y0) / ny, float(y1))


def _burn_values(features: list[Any], prop: str) -> np.ndarray:
    values = []
    for i, feature in enumerate(features):
        props = feature.get("properties") or {} if isinstance(feature, dict) else {}
        if prop not in props:
            raise CliError(f"{_label(feature, i)} has no property {prop!r} to burn")
        value = props[prop]
        # JSON numbers only: a quoted "12" or a boolean is most likely the wrong property.
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise CliError(f"{_label(feature, i)}: property {prop!r} is {value!r:.40}, not a number")
        values.append(float(value))
    return np.array(values)


def _compute(job: Job, bounds: np.ndarray, shape: tuple[int, ...],
             placed: Longitudes | None) -> np.ndarray | str | None:
    from .. import geo

    settings = job.settings
    if not (settings["per_feature"] or settings["burn"]):
        return None
    out_shape, transform = _raster_grid(bounds, shape)
    # kel.geo's longitudes are the command's: the file's as they are, each
    # polygon at every turn of the globe that meets the grid. `_place` has
    # warned of polygons that cross the antimeridian unsplit.
    options = {"workers": job.options["workers"], "geographic": placed is not None and placed.geographic}
    warnings.simplefilter("ignore", geo.AntimeridianWarning)  # run_job restores the filters
    features = _features(job, "--burn" if settings["burn"] else "--per-feature")
    if settings["burn"]:
        values = _burn_values(features, settings["burn"])
        raster = geo.rasterize(features, out_shape, transform, values, dtype=job.dtype, **options)
        return np.ascontiguousarray(raster[::-1].T)  # to the grid's own layout: x, then y up
    assert job.data is not None

    def summary(pairs: int, covered: float) -> str:
        # The features' covered area in the file's units: square degrees of
        # longitude and latitude on geographic input (not an area on the ground).
        area = covered * abs(transform[0] * transform[4])
        unit = "square degrees" if placed is not None and placed.geographic else "square units of the file"
        return (f"{out_shape[1]}x{out_shape[0]} grid, {len(features)} features, {pairs} "
                f"(feature, cell) pairs, area {area:.6g} {unit} -> {job.data}")

    if job.data.suffix.lower() == ".tif":
        labels = [_label(f, i) for i, f in enumerate(features)]
        job.data.parent.mkdir(parents=True, exist_ok=True)
        pairs, covered = grids.write_geotiff_bands(job.data, geo.iter_coverage(features, out_shape, transform,
                                                                                **options),
                                                   labels, out_shape, transform, np.dtype(job.dtype))
        return summary(pairs, covered) + " (a band per feature)"
    cells = geo.coverage(features, out_shape, transform, **options)
    props = [f.get("properties") or {} if isinstance(f, dict) else {} for f in features]
    names = [p.get("name", p.get("NAME")) for p in props]
    ids = [f.get("id") if isinstance(f, dict) else None for f in features]
    extra: dict[str, np.ndarray] = {}
    for key, column in (("names", names), ("ids", ids)):
        if any(v is not None for v in column):
            extra[key] = np.array(["" if v is None else str(v) for v in column])
    job.data.parent.mkdir(parents=True, exist_ok=True)
    grids.write_npz(job.data, feature=cells.feature, row=cells.row, col=cells.col, fraction=cells.fraction,
                    transform=np.array(transform), shape=np.array(out_shape), **extra)
    return summary(len(cells.fraction), float(cells.fraction.sum(dtype=np.float64)))


def _check_geo(args: argparse.Namespace) -> None:
    suffix = args.output.suffix.lower() if args.output is not None else ""
    tif = args.format == "tif" or suffix == ".tif"
    flag = "--per-feature" if args.per_feature else "--burn" if args.burn is not None else None
    if args.per_feature and args.burn is not None:
        raise CliError("--per-feature and --burn are two kinds of output; give one of them", 2)
    if flag and args.method != "cf":
        raise CliError(f"{flag} computes exact coverage: it takes no --method {args.method}", 2)
    if flag and args.features != "merge":
        raise CliError(f"{flag} keeps the features apart: it takes no --features {args.features}", 2)
    if args.per_feature and (args.png or args.format == "npy" or suffix == ".npy"):
        raise CliError("--per-feature writes an .npz of (feature, cell) pairs or a .tif of a band per "
                       "feature, no grid or picture", 2)
    if tif:
        grids.require_rasterio()  # one error for the batch, before any file is read


class Rasterize(GridCommand):
    name = "rasterize"
    dim = 2
    suffixes = files.POLYGON_SUFFIXES
    foreign = (files.MESH_SUFFIXES, f"meshes: use {PROG} voxelize")
    elements, measure = "segments", "area"
    pictures = (".png",)
    formats = (".tif",)

    def add_parser(self, sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
        _add_parser(sub, self.run)

    def check(self, args: argparse.Namespace) -> None:
        _check_geo(args)

    def settings(self, args: argparse.Namespace) -> dict[str, Any]:
        return {"tolerance_cells": args.tolerance, "features": args.features, "per_feature": args.per_feature,
                "burn": args.burn}

    def load(self, job: Job) -> tuple[np.ndarray, np.ndarray]:
        return _load(job)

    def signed_measure(self, vertices: np.ndarray, simplices: np.ndarray) -> float:
        return geometry.signed_area(vertices, simplices)

    def picture(self, job: Job, ending: str, grid: np.ndarray) -> np.ndarray:
        return images.coverage_picture(grid)

    def place(self, job: Job, vertices: np.ndarray, simplices: np.ndarray) -> tuple[np.ndarray, Longitudes]:
        return _place(job, vertices, simplices)

    def lay(self, job: Job, vertices: np.ndarray, simplices: np.ndarray, placed: Longitudes) -> Laid:
        return _lay(job, vertices, simplices, placed)

    def compute(self, job: Job, bounds: np.ndarray, shape: tuple[int, ...],
                placed: Longitudes | None) -> np.ndarray | str | None:
        return _compute(job, bounds, shape, placed)

    def write_own(self, job: Job, grid: np.ndarray, bounds: np.ndarray) -> None:
        """A one-band GeoTIFF, rows from the top; GeoJSON's coordinates are
        WGS 84 longitude, latitude (RFC 7946)."""
        assert job.data is not None
        raster = np.ascontiguousarray(grid.T[::-1])  # rows from the top, as GeoTIFF lays them
        grids.write_geotiff(job.data, raster, _raster_grid(bounds, grid.shape)[1],
                            "EPSG:4326" if _geojson(job.source) is not None else None)
