"""Exact coverage of geographic features over rasters, with rasterio's conventions.

A grid is ``out_shape`` (rows, cols) with an affine ``transform`` (an
``affine.Affine`` or rasterio's 6-tuple (a, b, c, d, e, f): x = a*col + c,
y = e*row + f; rotated or sheared transforms are refused), or any object with
``.shape`` and ``.bounds`` (x first) in place of either, read as a north-up
raster. Arrays come out in raster order: rows from the top when ``e < 0``.

Shapes are GeoJSON-like mappings (Polygon, MultiPolygon, GeometryCollection,
Feature, FeatureCollection), objects with ``__geo_interface__`` (shapely
geometries, GeoDataFrames and their rows), rasterio's ``(geometry, value)``
pairs, or sequences of these; each Feature, geometry or pair is one feature,
numbered in order. A Polygon's first ring is its exterior, the others its
holes, whichever way they run. Overlapping polygons of one feature add up.

Each feature is computed over the windows of its polygons (joined where
they overlap), never the whole grid, in bands of rows spread over threads (``workers``, all cores by
default). Fractions are exact (double precision); bad arguments raise
ValueError naming the argument.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from .. import _native  # type: ignore[attr-defined]
from ._grid import RasterGrid, raster_grid
from ._shapes import features
from ._windows import (Placed, block_gradient, default_workers, feature_cells, iter_feature_cells, part_blocks,
                       place, run)

__all__ = ["STATS", "Coverage", "coverage", "iter_coverage", "rasterize", "zonal_stats"]

#: The statistics `zonal_stats` computes, as exactextract defines them.
STATS = ("count", "sum", "mean", "min", "max")


class Coverage(NamedTuple):
    """Cells touched by features, one entry per (feature, cell) with a positive
    fraction (above `EMPTY`): ``feature`` (int32, the feature's number), ``row`` and ``col``
    (int32) and ``fraction`` (float64, of the cell's area inside)."""

    feature: np.ndarray
    row: np.ndarray
    col: np.ndarray
    fraction: np.ndarray


def _prepare(shapes: Any, out_shape: Any, transform: Any) -> tuple[RasterGrid, list[Placed]]:
    grid = raster_grid(out_shape, transform)
    return grid, place(grid, features(shapes))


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
                  workers: int | None = None) -> Iterator[Coverage]:
    """`coverage` one feature at a time, in order (features outside the grid
    give empty arrays): for grids whose covered cells would not fit in memory
    at once."""
    grid, placed = _prepare(shapes, out_shape, transform)
    threads = _threads(workers)
    for cells in iter_feature_cells(grid, placed, EMPTY, threads):
        yield Coverage(*cells.take())


def coverage(shapes: Any, out_shape: Any = None, transform: Any = None, *,
             workers: int | None = None) -> Coverage:
    """Every cell each feature touches, with the exact fraction of it inside,
    as coordinate lists sorted by feature, then row, then column."""
    grid, placed = _prepare(shapes, out_shape, transform)
    threads = _threads(workers)
    cells = _native.CellLists()
    for p in placed:
        feature_cells(grid, p, EMPTY, threads, cells)
    return Coverage(*cells.take())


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
              dtype: npt.DTypeLike = np.float64, *, workers: int | None = None) -> np.ndarray:
    """The exact fraction of each cell covered by ``shapes`` (rows x cols),
    each feature weighted by its value (``values``, one per feature, or the
    values of ``(geometry, value)`` pairs; 1 otherwise) and summed."""
    dtype = np.dtype(dtype)
    if dtype.kind != "f":
        raise ValueError(f"dtype must be a floating type (fractions are not whole), got {dtype}")
    grid = raster_grid(out_shape, transform)
    found = features(shapes)
    placed = place(grid, found)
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


def zonal_stats(shapes: Any, raster: npt.ArrayLike, transform: Any = None, stats: Sequence[str] = STATS,
                nodata: float | None = None, *, gradient: bool = False,
                workers: int | None = None) -> dict[str, Any]:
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
    """
    if isinstance(stats, str):
        stats = (stats,)
    unknown = [s for s in stats if s not in STATS]
    if unknown:
        raise ValueError(f"stats: unknown statistic {unknown[0]!r}; expected some of {', '.join(STATS)}")
    data, valid = _raster(raster, nodata)
    grid = raster_grid(data.shape, transform)
    found = features(shapes)
    placed = place(grid, found)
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
            grads[p.index] += g
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, total / count, np.nan)
    named = {"count": count, "sum": total, "mean": mean,
             "min": np.where(np.isfinite(low), low, np.nan), "max": np.where(np.isfinite(high), high, np.nan)}
    out: dict[str, Any] = {s: named[s] for s in stats}
    if gradient:
        out["vertices"] = [f.vertices for f in found]
        out["gradient"] = grads
    return out
