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

import os
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from .. import _checks, _native  # type: ignore[attr-defined]
from .._progress import reporter
from ._grid import RasterGrid, raster_grid
from ._projection import raster_crs, to_raster
from ._longitude import AntimeridianWarning, crs_is_geographic, in_degrees, long_edges
from ._shapes import GeoFeature, features
from ._tables import check_output, columns, frame, geometries, open_shapes
from ._windows import (Placed, Window, band_gradient, feature_cells, iter_feature_cells,
                       part_bands, place, run)

__all__ = ["STATS", "AntimeridianWarning", "Coverage", "coverage", "iter_coverage", "rasterize", "weights",
           "zonal_stats"]

#: The statistics `zonal_stats` computes by default, as exactextract defines them.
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


def _projected(shapes: Any, found: list[GeoFeature], geographic: bool | None, assume_crs: Any,
               *sources: Any, lonlat: bool = False) -> tuple[list[GeoFeature], bool | None]:
    """The features in the CRS of the raster (found on ``sources``), and
    whether that CRS is geographic when ``geographic`` leaves it open."""
    projection = to_raster(shapes, raster_crs(*sources), assume_crs, lonlat=lonlat)
    if geographic is None and projection.target is not None:
        geographic = projection.geographic
    return projection.apply(found), geographic


def _prepare(shapes: Any, out_shape: Any, transform: Any, geographic: bool | None,
             assume_crs: Any = None) -> tuple[RasterGrid, list[GeoFeature], list[Placed]]:
    """The grid and the features placed on it, in its CRS; ``shapes`` opened already."""
    grid = raster_grid(out_shape, transform)
    found, geographic = _projected(shapes, features(shapes), geographic, assume_crs, transform, out_shape)
    return grid, found, place(grid, found, _periodic(found, geographic, transform, out_shape, shapes))


def _crs(*sources: Any) -> Any:
    for source in sources:
        crs = getattr(source, "crs", None)
        if crs is not None:
            return crs
    return None


#: Fractions at or below this are rounding left by the kernel's sums, not
#: area (it drops pieces of geometry shorter than 1e-12 of the grid too).
EMPTY = 1e-12


def iter_coverage(shapes: Any, out_shape: Any = None, transform: Any = None, *,
                  workers: int | None = None, geographic: bool | None = None,
                  assume_crs: Any = None) -> Iterator[Coverage]:
    """`coverage` one feature at a time, in order (features outside the grid
    give empty arrays): for grids whose covered cells would not fit in memory
    at once."""
    grid, _, placed = _prepare(open_shapes(shapes), out_shape, transform, geographic, assume_crs)
    threads = _checks.workers(workers)
    for cells in iter_feature_cells(grid, placed, EMPTY, threads):
        yield Coverage(*cells.take())


def coverage(shapes: Any, out_shape: Any = None, transform: Any = None, *,
             workers: int | None = None, geographic: bool | None = None, include_cols: Sequence[str] = (),
             output: str = "numpy", include_geom: bool = False, assume_crs: Any = None) -> Any:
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
    within [-180, 180] x [-90, 90].

    ``assume_crs``: the CRS of the side (shapes or grid) that carries none;
    shapes are reprojected to a grid object's CRS as in `zonal_stats`."""
    check_output(output, include_geom)
    shapes = open_shapes(shapes)
    grid, found, placed = _prepare(shapes, out_shape, transform, geographic, assume_crs)
    threads = _checks.workers(workers)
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


def weights(shapes: Any, out_shape: Any = None, transform: Any = None, *, normalize: bool = False,
            workers: int | None = None, geographic: bool | None = None, assume_crs: Any = None) -> Any:
    """The exact fractions as a ``scipy.sparse.csr_array`` of features x
    cells (cell ``row * cols + col``): the overlap computed once, so that
    each step of a stack of rasters is one product, ``W @ step.ravel()``.
    ``normalize=True`` divides each feature's row by its sum (its count of
    cells), so that the product is the coverage-weighted mean (rows of
    features that cover no cell stay zero). Cells left out of a raster (NaN,
    nodata) are the caller's to mask: a product takes every cell."""
    from .._optional import require

    sparse = require("scipy.sparse", "scipy", "kel.geo.weights", "geo")
    if not isinstance(normalize, (bool, np.bool_)):
        raise ValueError(f"normalize must be True or False, got {normalize!r}")
    grid, _, placed = _prepare(open_shapes(shapes), out_shape, transform, geographic, assume_crs)
    threads = _checks.workers(workers)
    cells = _native.CellLists()
    for p in placed:
        feature_cells(grid, p, EMPTY, threads, cells)
    feature, row, col, fraction = cells.take()
    index = row.astype(np.int64) * grid.cols + col
    if normalize:
        sums = np.bincount(feature, weights=fraction, minlength=len(placed))
        fraction = fraction / sums[feature]
    return sparse.csr_array((fraction, (feature, index)), shape=(len(placed), grid.rows * grid.cols))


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
              geographic: bool | None = None, assume_crs: Any = None) -> np.ndarray:
    """The exact fraction of each cell covered by ``shapes`` (rows x cols),
    each feature weighted by its value (``values``, one per feature, or the
    values of ``(geometry, value)`` pairs; 1 otherwise) and summed."""
    dtype = np.dtype(dtype)
    if dtype.kind != "f":
        raise ValueError(f"dtype must be a floating type (fractions are not whole), got {dtype}")
    grid, found, placed = _prepare(open_shapes(shapes), out_shape, transform, geographic, assume_crs)
    weights = _values(values, placed, [f.value for f in found])
    out = np.zeros(grid.shape, dtype=dtype)
    flat = out.reshape(-1)
    # The cells of each feature's parts only; the rest of its bounding
    # window holds no coverage, only the rounding of the kernel's sums.
    # Features are added many at a time: a call per small feature would cost more than its cells.
    pending: list[tuple[np.ndarray, np.ndarray]] = []
    held = 0

    def add() -> None:
        nonlocal held
        if pending:
            np.add.at(flat, np.concatenate([i for i, _ in pending]), np.concatenate([v for _, v in pending]))
            pending.clear()
            held = 0

    for cells in iter_feature_cells(grid, placed, EMPTY, _checks.workers(workers)):
        feature, row, col, fraction = cells.take()
        if len(row):
            pending.append((row.astype(np.int64) * grid.cols + col, fraction * weights[feature[0]]))
            held += len(row)
            if held >= 1 << 20:
                add()
    add()
    return out


def zonal_stats(shapes: Any, raster: Any, transform: Any = None, stats: Sequence[str] = STATS,
                nodata: float | None = None, *, weights: npt.ArrayLike | None = None,
                weights_nodata: float | None = None, q: float | Sequence[float] | None = None, gradient: bool = False,
                max_cells_in_memory: int = 30_000_000, progress: Any = None, workers: int | None = None,
                geographic: bool | None = None, band: int | Sequence[int] | None = None,
                include_cols: Sequence[str] = (), output: str = "numpy", include_geom: bool = False,
                assume_crs: Any = None) -> Any:
    """Coverage-weighted statistics of ``raster`` over each feature, under
    exactextract's names and meanings. A cell counts when its fraction c is
    positive and its value x is not masked, NaN or ``nodata``:

    - ``count`` (sum of c), ``sum`` (of x c), ``mean`` (sum / count), ``min``,
      ``max``, ``variance``, ``stdev``, ``coefficient_of_variation`` (stdev /
      mean; population moments weighted by c);
    - ``median``, ``quantile`` (``q=``, a number or several, or
      "quantile(q=0.25)"; results named "quantile_25"), ``mode`` (or
      ``majority``: the value of most coverage, the greatest of equals),
      ``minority`` (of least coverage, the least of equals), ``variety``
      (distinct values);
    - with a ``weights`` raster w of the same rows and columns (masked, NaN
      or ``weights_nodata`` weights make these NaN): ``weighted_sum`` (of x c
      w), ``weighted_mean`` (weighted_sum / sum of c w);
    - arrays per feature: ``values``, ``coverage``, ``cell_id`` (row * cols +
      col), ``center_x``, ``center_y`` of the counted cells; ``unique`` (the
      distinct values, ascending), ``frac`` and ``weighted_frac`` (their
      share of the count and of the weighted count).

    ``raster`` may have leading dimensions (time, raster band: ``(...,
    rows, cols)``), computed in the same pass over each feature's cells; it is read
    where it lies, in its own type (never copied to float64). Returns a dict
    of arrays (features, ...leading), NaN where a feature counts no cell;
    array-valued operations give object arrays of arrays.

    ``raster`` may also be an open rasterio dataset or the path of a file
    rasterio reads (its transform and nodata unless given): raster band
    ``band`` (1 by default; a sequence of them gives them as a leading dimension), never
    more than ``max_cells_in_memory`` cells at once: in strips of whole rows
    for sums, extremes, moments and the distribution of values
    (`_zonal.STREAMED`, accumulated without cell lists), else over each
    feature's windows. A path to a NetCDF file or
    a Zarr store is opened lazily with xarray (chunked by dask when it is
    installed) and read the same way, strip by strip of every step; so is a
    dask-backed xarray raster. ``progress``: a callable told ``(features done,
    features)``, or True for a bar on stderr.

    ``shapes`` may be a path as in `coverage`; ``geographic`` as there.
    ``include_cols`` adds the features' properties (or a GeoDataFrame's
    columns) under their names; ``output="pandas"`` gives a DataFrame of one
    row per feature, a GeoDataFrame with ``include_geom=True``.

    ``gradient=True`` (a 2D raster) adds ``"vertices"`` (per feature, its
    vertices as given: #V by 2, x y, every ring in order, the closing point
    not repeated) and ``"gradient"``, the gradient of its ``sum`` with respect
    to them, in the same units; and ``"gradient_<op>"`` for each of mean,
    weighted_sum and weighted_mean requested.

    Shapes are reprojected to the raster's CRS (vertex by vertex, with
    pyproj) when both carry one and they differ (see `kel.geo._projection`;
    ``"vertices"`` and gradients are then in the raster's CRS). Shapes
    without a CRS facing a raster with a projected one, or the reverse, are
    refused unless ``assume_crs`` gives the missing one; facing a geographic
    CRS they are taken as longitude/latitude.
    """
    from . import _zonal

    ops = _zonal.operations(stats, q)
    check_output(output, include_geom)
    given = dict(weights=weights, weights_nodata=weights_nodata, q=q, gradient=gradient,
                 max_cells_in_memory=max_cells_in_memory, progress=progress, workers=workers,
                 geographic=geographic, band=band, include_cols=include_cols, output=output,
                 include_geom=include_geom, assume_crs=assume_crs)
    if isinstance(raster, (str, os.PathLike)):  # a raster file, read window by window
        path = os.fspath(raster)
        if _zonal.is_cube(path) and os.path.exists(path):  # NetCDF or Zarr: through xarray, lazily
            if transform is not None:
                raise ValueError("transform: a NetCDF or Zarr cube's coordinates give its grid; pass transform=None")
            if band is not None:
                raise ValueError("band applies to rasters read with rasterio; select a NetCDF cube's variables "
                                 "and steps with xarray")
            cube = _zonal.open_cube(path, max_cells_in_memory)
            with cube:
                return zonal_stats(shapes, cube, None, stats, nodata, **{**given, "band": None})
        if not os.path.isfile(path):
            raise ValueError(f"raster: no such file {path!r}")
        from .._optional import require

        rasterio = require("rasterio", "rasterio", "reading a raster file", "geo")
        # GeoTIFF blocks decoded on every thread (GDAL reads this when the file is opened).
        decoding = {} if "GDAL_NUM_THREADS" in os.environ else {"GDAL_NUM_THREADS": str(_checks.workers(workers))}
        with rasterio.Env(**decoding):
            try:
                dataset = rasterio.open(path)
            except rasterio.errors.RasterioIOError as e:
                raise ValueError(f"raster: cannot read {path}: {e}") from None
            with dataset:
                return zonal_stats(shapes, dataset, transform, stats, nodata, **given)
    shapes = open_shapes(shapes)
    source = raster  # where a CRS may be found
    labelled = None
    if _zonal.is_xarray(raster):
        if hasattr(raster, "data_vars"):  # a Dataset: each variable's statistics, named "<variable>_<op>"
            out: dict[str, Any] = {}
            variables = _zonal.spatial_variables(raster)
            if not variables:
                raise ValueError(f"raster: no variable of the Dataset has dims read as y/x (name them y and x, or "
                                 f"lat and lon); its variables: {', '.join(map(str, raster.data_vars)) or 'none'}")
            for name, variable in variables.items():
                one = zonal_stats(shapes, variable, transform, stats, nodata, weights=weights,
                                  weights_nodata=weights_nodata, q=q, progress=progress, workers=workers,
                                  geographic=geographic, assume_crs=assume_crs,
                                  max_cells_in_memory=max_cells_in_memory)
                out.update({f"{name}_{k}": v for k, v in one.data_vars.items()})
            import xarray as xr

            return xr.Dataset(out)  # type: ignore[return-value]
        labelled = _zonal.Labelled(raster)
        if transform is not None:
            raise ValueError("transform: an xarray raster's coordinates give its grid; pass transform=None")
        transform = labelled.transform
        if geographic is None and labelled.geographic:
            geographic = True
        if gradient:
            raise ValueError("gradient: not for an xarray raster; pass its values and transform")
    lazy = labelled is not None and not labelled.in_memory and _zonal.streamed(ops)
    if labelled is not None and not lazy:
        raster = labelled.values
    dataset = raster if _zonal.is_dataset(raster) else None
    if dataset is None and band is not None:
        raise ValueError("band applies to rasters read from a file or a rasterio dataset")
    if (dataset is not None or lazy) and (isinstance(max_cells_in_memory, bool) or not isinstance(
            max_cells_in_memory, (int, np.integer)) or max_cells_in_memory < 1):
        raise ValueError(f"max_cells_in_memory must be a positive integer, got {max_cells_in_memory!r}")
    read: Any = None  # rows of every step from a file or a lazy array: read(first, end, out) fills out
    if lazy:  # a lazy xarray cube, read in strips of rows
        assert labelled is not None
        planes, mask, lead = None, None, labelled.lead_shape
        grid = raster_grid(labelled.shape, transform)
        read = labelled.rows
    elif dataset is not None:  # read window by window, each feature's own
        bands = _zonal.bands_of(dataset, band)
        if gradient:
            raise ValueError("gradient: not for a raster read from a file; pass its values and transform")
        transform = dataset.transform if transform is None else transform
        nodata = dataset.nodata if nodata is None else nodata
        planes, mask = None, None
        lead = (len(bands),) if not isinstance(band, (int, np.integer)) and band is not None else ()
        grid = raster_grid((dataset.height, dataset.width), transform)

        def read(first: int, end: int, out: np.ndarray, c0: int = 0, c1: int | None = None) -> None:
            from rasterio.windows import Window

            c1 = grid.cols if c1 is None else c1
            dataset.read(bands, window=Window(c0, first, c1 - c0, end - first), out=out)
    else:
        planes, mask, lead = _zonal._planes(raster, "raster")
        grid = raster_grid(planes.shape[-2:], transform)
    nodata = _zonal._nodata(nodata, "nodata")
    if weights is not None:
        weight_planes = _zonal.weights_planes(weights, grid.shape, weights_nodata)
    elif _zonal.needs_weights(ops):
        raise ValueError("weights: the weighted operations need a weights raster (weights=)")
    else:
        weight_planes = None
    if gradient and lead:
        raise ValueError(f"gradient: only for a 2D raster (rows, cols), got leading dimensions {lead}")
    found, geographic = _projected(shapes, features(shapes), geographic, assume_crs, source, transform,
                                   lonlat=labelled is not None and labelled.geographic)
    # 0..360 longitudes (an xarray raster's, say) take the western hemisphere
    # by the one longitude rule, as every grid does.
    placed = place(grid, found, _periodic(found, geographic, source, transform, shapes))
    threads = _checks.workers(workers)
    z = _zonal.Zonal(ops, len(placed), lead)
    report = reporter(progress, unit="feature")
    if _zonal.streamed(ops):  # sums, extremes, moments, distributions: no cell lists
        if report is not None:
            report(0, len(placed))
        blocks = None
        if dataset is not None:  # only the file's blocks that some feature covers are read
            block = _zonal.block_shape(dataset)
            blocks = (*block, _zonal.needed_blocks(grid, placed, block))
        _zonal.scan(z, grid, placed, EMPTY, threads, planes, mask, nodata, weight_planes, read, max_cells_in_memory,
                    report, _zonal.block_rows(dataset),
                    np.dtype(dataset.dtypes[bands[0] - 1]) if dataset is not None else
                    labelled.array.dtype if labelled is not None and lazy else None, blocks)
    for i, cells in enumerate(() if _zonal.streamed(ops) else iter_feature_cells(grid, placed, EMPTY, threads)):
        if report is not None:
            report(i, len(placed))
        _, row, col, fraction = cells.take()
        if dataset is None:
            _zonal.summarize(z, i, (row, col, fraction), planes, mask, nodata, weight_planes, grid)
            continue
        windows = _native.joined_windows(placed[i].parts) if len(row) else []
        values, at = _zonal.gathered(dataset, bands, windows, row, col, max_cells_in_memory)
        w = None
        if weight_planes is not None:
            wp, wm, wn = weight_planes
            w = (wp[:, row, col][:, None], None if wm is None else wm[:, row, col][:, None], wn)
        _zonal.summarize(z, i, (row, col, fraction), values, None, nodata, w, grid, at)
    if report is not None and not _zonal.streamed(ops):
        report(len(placed), len(placed))
    if labelled is not None:
        return labelled.dataset(z.result())  # type: ignore[no-any-return]
    n = len(placed)
    out = {**columns(shapes, include_cols, n), **z.result()}
    if gradient:
        out["vertices"] = [f.vertices for f in found]
        out.update(_gradients(grid, placed, found, ops, planes[0], None if mask is None else mask[0], nodata,
                              weight_planes, threads))
    if output == "pandas":
        for key in [k for k in out if k == "vertices" or k.startswith("gradient")]:
            out[key] = np.array(out[key] + [None], dtype=object)[:-1]  # one array per row
        geometry = geometries(shapes, n) if include_geom else None
        return frame(out, geometry, _crs(shapes, dataset, transform))
    return out


def _gradients(grid: RasterGrid, placed: list[Placed], found: list[Any], ops: list[Any], data: np.ndarray,
               mask: np.ndarray | None, nodata: float | None, weight_planes: Any, threads: int) -> dict[str, Any]:
    """The gradients of each feature's sum (and of its mean, weighted_sum and
    weighted_mean if asked) with respect to its vertices: over its polygon
    windows, band by band, each band's adjoint made from the raster's
    cells of that band alone."""
    from . import _zonal

    wanted = ["sum"] + [op for _, op, _ in ops if op in _zonal.LINEAR and op != "sum"]
    # Each feature's count, sum, weighted count and weighted sum, for the adjoints of the means.
    totals = np.zeros((len(placed), 4))
    if len(wanted) > 1:
        w, wm, wn = weight_planes if weight_planes is not None else (None, None, None)
        for i, cells in enumerate(iter_feature_cells(grid, placed, EMPTY, threads)):
            _, row, col, fraction = cells.take()
            table, _, _ = _native.zonal_summaries(data[None], None if mask is None else mask[None], nodata, w, wm, wn,
                                                  row, col, fraction, [], False, False)
            totals[i] = table[0, :4]
    count, total, wcount, wtotal = totals.T
    with np.errstate(invalid="ignore", divide="ignore"):
        mean, wmean = total / count, wtotal / wcount

    def adjoint(op: str, i: int, b: Window) -> np.ndarray:
        x = np.asarray(data[b[0]:b[1], b[2]:b[3]], dtype=np.float64)
        ok = ~np.isnan(x)
        if nodata is not None:
            ok &= x != nodata
        if mask is not None:
            ok &= ~mask[b[0]:b[1], b[2]:b[3]].astype(bool)
        if op in ("weighted_sum", "weighted_mean"):
            wp, wm, wn = weight_planes
            w = np.asarray(wp[0, b[0]:b[1], b[2]:b[3]], dtype=np.float64)
            if wn is not None:
                w = np.where(w == wn, np.nan, w)
            if wm is not None:
                w = np.where(wm[0, b[0]:b[1], b[2]:b[3]].astype(bool), np.nan, w)
        if op == "sum":
            return np.where(ok, x, 0.0)
        if op == "mean":
            return np.where(ok, (x - mean[i]) / count[i], 0.0)
        if op == "weighted_sum":
            return np.where(ok, x * w, 0.0)
        return np.where(ok, w * (x - wmean[i]) / wcount[i], 0.0)

    jobs = part_bands(placed)
    out: dict[str, Any] = {}
    for op in wanted:
        grads = [np.zeros_like(f.vertices) for f in found]
        parts = run(lambda p, b, op=op: band_gradient(grid, p, b, adjoint(op, p.index, b), threads), jobs)
        for (p, _), g in zip(jobs, parts):
            grads[p.index] += p.fold(g, len(found[p.index].vertices))
        out["gradient" if op == "sum" else f"gradient_{op}"] = grads
    return out
