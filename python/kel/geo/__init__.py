"""Exact coverage of geographic features over rasters, with rasterio's conventions.

A grid is ``out_shape`` (rows, cols) with an affine ``transform`` (an
``affine.Affine`` or rasterio's 6-tuple (a, b, c, d, e, f): x = a*col + c,
y = e*row + f; rotated or sheared transforms are refused) or rasterio's
BoundingBox, or an object that describes a grid in place of either: a
rasterio dataset or anything with ``.transform`` and ``.shape``, a
rioxarray object, or anything with ``.bounds`` and ``.shape`` (see
`kel.geo._grid`), read as a north-up raster. Arrays come out in raster
order: rows from the top when ``e < 0``.

Shapes are GeoJSON-like mappings (Polygon, MultiPolygon, GeometryCollection,
Feature, FeatureCollection), objects with ``__geo_interface__`` (shapely
geometries, GeoDataFrames and their rows), rasterio's ``(geometry, value)``
pairs, sequences of these, or the path of a file of them; each Feature,
geometry or pair is one feature, numbered in order. A Polygon's first ring
is its exterior, the others its holes, whichever way they run. Overlapping
polygons of one feature add up. Longitudes of geographic data go round the
globe (see ``geographic`` in `coverage`).

Each feature is computed over the windows of its polygons (joined where
they overlap), never the whole grid, in bands of rows spread over threads (``workers``, all cores by
default). Fractions are exact (double precision); bad arguments raise
ValueError naming the argument.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from .. import _native  # type: ignore[attr-defined]
from ._grid import RasterGrid, raster_grid
from ._longitude import AntimeridianWarning, crs_is_geographic, in_degrees, long_edges
from ._shapes import GeoFeature, features
from ._tables import check_output, columns, frame, geometries, open_raster, open_shapes
from ._windows import (Placed, block_gradient, default_workers, feature_cells, iter_feature_cells, part_blocks,
                       place, run)

__all__ = ["STATS", "AntimeridianWarning", "Coverage", "coverage", "iter_coverage", "rasterize", "zonal_stats"]

#: The statistics `zonal_stats` computes, as exactextract defines them.
STATS = ("count", "sum", "mean", "min", "max")


class _Cells(NamedTuple):
    feature: np.ndarray
    row: np.ndarray
    col: np.ndarray
    fraction: np.ndarray


class Coverage(_Cells):
    """Cells touched by features, one entry per (feature, cell) with a positive
    fraction (above `EMPTY`): ``feature`` (int32, the feature's number), ``row`` and ``col``
    (int32) and ``fraction`` (float64, of the cell's area inside). ``columns``
    holds the properties `coverage` was asked to copy (``include_cols``), one
    array per name with each cell's feature's value."""

    columns: dict[str, np.ndarray] = {}


def _periodic(found: list[GeoFeature], geographic: bool | None, *sources: Any) -> bool:
    """Whether longitudes go round the globe (see `kel.geo._longitude`): as
    ``geographic`` says, else as the first CRS found on ``sources`` says, else
    whether every position lies within [-180, 180] x [-90, 90]. Warns of
    polygons that cross the antimeridian unsplit."""
    if geographic is None:
        for source in sources:
            crs = getattr(source, "crs", None)
            if crs is None:
                crs = getattr(getattr(source, "rio", None), "crs", None)  # rioxarray
            geographic = crs_is_geographic(crs)
            if geographic is not None:
                break
    if geographic is None:
        given = [f.vertices for f in found if len(f.vertices)]
        geographic = bool(given) and in_degrees(np.min([v.min(axis=0) for v in given], axis=0),
                                                np.max([v.max(axis=0) for v in given], axis=0))
    if geographic:
        unsplit = [i for i, f in enumerate(found) if len(f.segments) and long_edges(f.vertices, f.segments).any()]
        if unsplit:
            named = ", ".join(map(str, unsplit[:4])) + (f" and {len(unsplit) - 4} more" if len(unsplit) > 4 else "")
            warnings.warn(f"feature{'s' if len(unsplit) > 1 else ''} {named} of shapes "
                          f"cross{'' if len(unsplit) > 1 else 'es'} the antimeridian unsplit (edges that span "
                          "more than 180 degrees of longitude), and so reach the long way round the globe; "
                          "RFC 7946 asks for such polygons to be cut at 180 degrees", AntimeridianWarning,
                          stacklevel=3)
    return bool(geographic)


def _prepare(shapes: Any, out_shape: Any, transform: Any,
             geographic: bool | None) -> tuple[RasterGrid, list[GeoFeature], list[Placed]]:
    """The grid and the features placed on it; ``shapes`` opened already."""
    grid = raster_grid(out_shape, transform)
    found = features(shapes)
    return grid, found, place(grid, found, _periodic(found, geographic, transform, out_shape, shapes))


def _crs(*sources: Any) -> Any:
    for source in sources:
        crs = getattr(source, "crs", None)
        if crs is not None:
            return crs
    return None


def _workers(workers: int | None) -> int | None:
    if workers is not None and (not isinstance(workers, (int, np.integer)) or workers < 1):
        raise ValueError(f"workers must be a positive integer or None, got {workers!r}")
    return workers


def _threads(workers: int | None) -> int:
    workers = _workers(workers)
    return default_workers() if workers is None else int(workers)


#: Fractions at or below this are rounding left by the kernel's sums, not
#: area (it drops pieces of geometry shorter than 1e-12 of the grid too).
EMPTY = 1e-12


def iter_coverage(shapes: Any, out_shape: Any = None, transform: Any = None, *,
                  workers: int | None = None, geographic: bool | None = None) -> Iterator[Coverage]:
    """`coverage` one feature at a time, in order (features outside the grid
    give empty arrays): for grids whose covered cells would not fit in memory
    at once."""
    grid, _, placed = _prepare(open_shapes(shapes), out_shape, transform, geographic)
    threads = _threads(workers)
    for cells in iter_feature_cells(grid, placed, EMPTY, threads):
        yield Coverage(*cells.take())


def coverage(shapes: Any, out_shape: Any = None, transform: Any = None, *,
             workers: int | None = None, geographic: bool | None = None, include_cols: Sequence[str] = (),
             output: str = "numpy", include_geom: bool = False) -> Any:
    """Every cell each feature touches, with the exact fraction of it inside,
    as coordinate lists sorted by feature, then row, then column.

    ``shapes`` may also be the path of a file of them (read by geopandas
    when it is installed; GeoJSON without it). ``include_cols``: properties
    of the features (or columns of a GeoDataFrame) copied to each of their
    cells, in ``Coverage.columns``; ``output="pandas"``: a DataFrame of one
    row per cell (those columns, then feature, row, col, fraction), a
    GeoDataFrame of the features' geometries with ``include_geom=True``.

    ``geographic``: whether longitudes go round the globe, each polygon
    counted at every turn of 360 degrees that meets the grid (a grid over 0
    to 360 receives the western hemisphere); by default as the CRS of the
    grid or the shapes says, or, with none known, when every position lies
    within [-180, 180] x [-90, 90]."""
    check_output(output, include_geom)
    shapes = open_shapes(shapes)
    grid, found, placed = _prepare(shapes, out_shape, transform, geographic)
    threads = _threads(workers)
    cells = _native.CellLists()
    for p in placed:
        feature_cells(grid, p, EMPTY, threads, cells)
    out = Coverage(*cells.take())
    copied = {name: values[out.feature] for name, values in columns(shapes, include_cols, len(found)).items()}
    if output == "pandas":
        geometry = np.asarray(geometries(shapes, len(found)), dtype=object)[out.feature] if include_geom else None
        return frame({**copied, **out._asdict()}, geometry, _crs(shapes, transform, out_shape))
    out.columns = copied
    return out


def _values(values: Any, placed: list[Placed], given: list[float | None]) -> np.ndarray:
    if values is None:
        return np.array([1.0 if v is None else v for v in given])
    out = np.asarray(values, dtype=np.float64).ravel() if not np.isscalar(values) else None
    if out is None or len(out) != len(placed):
        raise ValueError(f"values must hold one number per feature ({len(placed)}), got {values!r:.80}")
    if not np.isfinite(out).all():
        raise ValueError("values must be finite")
    return out


def rasterize(shapes: Any, out_shape: Any = None, transform: Any = None, values: npt.ArrayLike | None = None,
              dtype: npt.DTypeLike = np.float64, *, workers: int | None = None,
              geographic: bool | None = None) -> np.ndarray:
    """The exact fraction of each cell covered by ``shapes`` (rows x cols),
    each feature weighted by its value (``values``, one per feature, or the
    values of ``(geometry, value)`` pairs; 1 otherwise) and summed."""
    dtype = np.dtype(dtype)
    if dtype.kind != "f":
        raise ValueError(f"dtype must be a floating type (fractions are not whole), got {dtype}")
    grid, found, placed = _prepare(open_shapes(shapes), out_shape, transform, geographic)
    weights = _values(values, placed, [f.value for f in found])
    out = np.zeros(grid.shape, dtype=dtype)
    flat = out.reshape(-1)
    # The cells of each feature's parts only; the rest of its bounding
    # window holds no coverage, only the rounding of the kernel's sums.
    for cells in iter_feature_cells(grid, placed, EMPTY, _threads(workers)):
        feature, row, col, fraction = cells.take()
        if len(row):
            flat[row.astype(np.int64) * grid.cols + col] += fraction * weights[feature[0]]
    return out


def _raster(raster: Any, nodata: float | None) -> tuple[np.ndarray, np.ndarray]:
    """The raster as float64 with the mask of its valid cells (not masked,
    not NaN, not ``nodata``)."""
    mask = np.ma.getmaskarray(raster) if np.ma.isMaskedArray(raster) else None
    try:
        data = np.asarray(np.ma.getdata(raster), dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"raster must be a 2D array of numbers, got {type(raster).__name__}") from None
    if data.ndim != 2 or 0 in data.shape:
        raise ValueError(f"raster must be a non-empty 2D array (rows, cols), got shape {data.shape}")
    valid = ~np.isnan(data)
    if nodata is not None:
        valid &= data != nodata
    if mask is not None:
        valid &= ~mask
    return data, valid


def zonal_stats(shapes: Any, raster: Any, transform: Any = None, stats: Sequence[str] = STATS,
                nodata: float | None = None, *, gradient: bool = False, workers: int | None = None,
                geographic: bool | None = None, band: int | None = None, include_cols: Sequence[str] = (),
                output: str = "numpy", include_geom: bool = False) -> Any:
    """Coverage-weighted statistics of ``raster`` over each feature, as
    exactextract defines them: ``count`` (sum of the fractions of valid
    cells), ``sum`` (of value times fraction), ``mean`` (sum / count),
    ``min`` and ``max`` (over valid cells with a positive fraction; NaN
    where there is none). Cells that are masked, NaN or equal to ``nodata``
    are left out.

    Returns a dict of float64 arrays, one entry per feature, under the names
    in ``stats``. ``gradient=True`` adds ``"vertices"`` and ``"gradient"``:
    per feature, its vertices as given (#V by 2, x y: every ring in order,
    the closing point not repeated) and the gradient of its ``sum`` with
    respect to them, in the same units.

    ``raster`` may also be a path or an open rasterio dataset: its band
    ``band`` (1 by default), masked where it holds no data, on its own grid
    unless ``transform`` is given. ``shapes`` may be a path as in
    `coverage`. ``include_cols`` adds the features' properties (or a
    GeoDataFrame's columns) under their names; ``output="pandas"`` gives a
    DataFrame of one row per feature, a GeoDataFrame with ``include_geom=True``.
    """
    check_output(output, include_geom)
    if isinstance(stats, str):
        stats = (stats,)
    unknown = [s for s in stats if s not in STATS]
    if unknown:
        raise ValueError(f"stats: unknown statistic {unknown[0]!r}; expected some of {', '.join(STATS)}")
    raster, read = open_raster(raster, band)
    data, valid = _raster(raster, nodata)
    shapes = open_shapes(shapes)
    grid, found, placed = _prepare(shapes, data.shape, read if transform is None else transform, geographic)
    adjoint = np.where(valid, data, 0.0)
    threads = _threads(workers)

    n = len(placed)
    count, total = np.zeros(n), np.zeros(n)
    low, high = np.full(n, np.inf), np.full(n, -np.inf)
    for cells in iter_feature_cells(grid, placed, EMPTY, threads):
        feature, row, col, fraction = cells.take()
        if not len(row):
            continue
        i = feature[0]
        ok, values = valid[row, col], adjoint[row, col]
        count[i], total[i] = fraction[ok].sum(), (fraction * values).sum()
        if ok.any():
            low[i], high[i] = values[ok].min(), values[ok].max()
    grads = [np.zeros_like(f.vertices) for f in found]
    if gradient:  # over each feature's polygon windows, block by block
        jobs = part_blocks(placed)
        parts = run(lambda p, b: block_gradient(grid, p, b, adjoint[b[0]:b[1], b[2]:b[3]], threads), jobs)
        for (p, _), g in zip(jobs, parts):
            grads[p.index] += p.fold(g, len(found[p.index].vertices))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, total / count, np.nan)
    named = {"count": count, "sum": total, "mean": mean,
             "min": np.where(np.isfinite(low), low, np.nan), "max": np.where(np.isfinite(high), high, np.nan)}
    out: dict[str, Any] = {**columns(shapes, include_cols, n), **{s: named[s] for s in stats}}
    if gradient:
        out["vertices"] = [f.vertices for f in found]
        out["gradient"] = grads
    if output == "pandas":
        for key in ("vertices", "gradient"):
            if key in out:  # one array per row
                out[key] = np.array(out[key] + [None], dtype=object)[:-1]
        geometry = geometries(shapes, n) if include_geom else None
        return frame(out, geometry, _crs(shapes, read, transform))
    return out
