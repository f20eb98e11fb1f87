"""Raster grids as rasterio describes them, and their map into the kernels' frame.

A grid is an affine ``transform`` (x = a*col + c, y = e*row + f; rasterio's
order (a, b, c, d, e, f)) or rasterio's BoundingBox with an ``out_shape``
(rows, cols), or an object that describes a grid: rasterio's datasets
(``.transform`` and ``.shape``), rioxarray's objects (``.rio``), and
objects with ``.shape`` and ``.bounds``, either rasterio's BoundingBox
(rows, cols) or x first (``shape == (nx, ny)``, ``bounds == ((x0, x1),
(y0, y1))``, as `kel.Grid`), taken as a north-up raster.

The kernels lay vertex component k along array axis k over [-1, 1]; a raster
has rows first, so component 0 is the row coordinate and component 1 the
column coordinate, both in cells of the frame.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from functools import cached_property
from typing import Any

import numpy as np

from .._checks import MAX_UINT32
from ..grid import Grid

Window = tuple[int, int, int, int]  # r0, r1, c0, c1: rows r0..r1-1, columns c0..c1-1


@dataclass(frozen=True)
class RasterGrid:
    rows: int
    cols: int
    a: float  # x step per column
    c: float  # x of the left edge of column 0
    e: float  # y step per row (negative north-up)
    f: float  # y of the top edge of row 0

    @property
    def shape(self) -> tuple[int, int]:
        return self.rows, self.cols

    @property
    def x_range(self) -> tuple[float, float]:
        """The grid's lowest and highest x."""
        x0, x1 = self.c, self.c + self.a * self.cols
        return min(x0, x1), max(x0, x1)

    @property
    def y_range(self) -> tuple[float, float]:
        """The grid's lowest and highest y."""
        y0, y1 = self.f, self.f + self.e * self.rows
        return min(y0, y1), max(y0, y1)

    @property
    def flips(self) -> bool:
        """Whether (x, y) -> (row, col) reverses orientation. North-up
        (a > 0, e < 0) it does not: the y flip and the exchange of the axes
        cancel."""
        return -1.0 / (self.a * self.e) < 0

    def cells(self, xy: np.ndarray) -> np.ndarray:
        """(row, col) in fractional cells of #P by 2 (x, y) positions."""
        out = np.empty_like(xy, dtype=np.float64)
        out[:, 0] = (xy[:, 1] - self.f) / self.e
        out[:, 1] = (xy[:, 0] - self.c) / self.a
        return out

    @property
    def one_frame(self) -> bool:
        """Whether the kernels can number the whole grid's cells: one frame for every window."""
        return self.rows * self.cols <= MAX_UINT32

    @cached_property
    def frame(self) -> Grid:
        """The whole grid as a `kel.Grid` over cells: component 0 the row, 1 the column."""
        return Grid(self.shape, ((0, self.rows), (0, self.cols)))

    def window(self, cells: Window) -> Grid:
        """The cells (r0, r1, c0, c1) as a window of a frame the kernels
        number (`kel.Grid.numbered`): the whole grid's, or one around the
        window alone when the whole grid has too many cells. Its
        ``frame_coordinates`` map positions in cells (`cells`) into that
        frame."""
        r0, r1, c0, c1 = cells
        numbered = self.frame[r0:r1, c0:c1].numbered(MAX_UINT32)
        if numbered is None:
            raise ValueError(f"a window of {r1 - r0} x {c1 - c0} cells is too many for one call (fewer than 2^32)")
        return numbered


def _number(value: Any, name: str) -> float:
    try:
        out = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must hold numbers, got {value!r}") from None
    if not math.isfinite(out):
        raise ValueError(f"{name} must hold finite numbers, got {value!r}")
    return out


def _shape(out_shape: Any, name: str) -> tuple[int, int]:
    try:
        dims = tuple(int(n) for n in out_shape)
        exact = all(int(n) == n for n in out_shape)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be (rows, cols), got {out_shape!r}") from None
    if len(dims) != 2 or not exact or min(dims) < 1:
        raise ValueError(f"{name} must be two positive whole numbers (rows, cols), got {out_shape!r}")
    return dims


def _coefficients(transform: Any) -> tuple[Any, ...]:
    if all(hasattr(transform, k) for k in "abcdef"):  # affine.Affine, whichever release
        return tuple(getattr(transform, k) for k in "abcdef") + tuple(
            getattr(transform, k, v) for k, v in zip("ghi", (0, 0, 1)))
    if isinstance(transform, (str, bytes, Mapping)) or not isinstance(transform, Iterable):
        raise ValueError(f"transform must be an affine.Affine or (a, b, c, d, e, f), got {transform!r}")
    return tuple(transform)


def _from_transform(transform: Any, shape: tuple[int, int]) -> RasterGrid:
    transform = _coefficients(transform)
    if len(transform) not in (6, 9):
        raise ValueError(f"transform must have 6 coefficients (a, b, c, d, e, f), got {len(transform)}")
    a, b, c, d, e, f = (_number(v, "transform") for v in transform[:6])
    if b != 0 or d != 0:
        raise ValueError(f"transform is rotated or sheared (b={b}, d={d}); only axis-aligned grids are supported")
    if a == 0 or e == 0:
        raise ValueError(f"transform has a cell of zero size (a={a}, e={e})")
    if len(transform) == 9 and tuple(map(float, transform[6:])) != (0.0, 0.0, 1.0):
        raise ValueError(f"transform is not affine (last row {tuple(transform[6:])})")
    _check_cell(a, e, "transform")
    return RasterGrid(shape[0], shape[1], a, c, e, f)


def _check_cell(a: float, e: float, name: str) -> None:
    # Areas and fractions are measured in cells: a cell's area must be a float.
    if not 0 < abs(a * e) < math.inf:
        raise ValueError(f"{name} has cells of {abs(a):g} by {abs(e):g}, whose area ({abs(a * e):g}) under- or "
                         "overflows a float; the product of the pixel sizes must lie within 1e-308 to 1e308")


def _from_bounded(grid: Any, name: str) -> RasterGrid:
    nx, ny = _shape(grid.shape, f"{name}.shape")
    try:
        (x0, x1), (y0, y1) = grid.bounds
    except (TypeError, ValueError):
        raise ValueError(f"{name}.bounds must be ((x0, x1), (y0, y1)), or (left, bottom, right, top) as "
                         f"rasterio's BoundingBox, got {grid.bounds!r}") from None
    return _from_box(ny, nx, x0, x1, y0, y1, f"{name}.bounds")


def _from_box(rows: int, cols: int, x0: Any, x1: Any, y0: Any, y1: Any, name: str) -> RasterGrid:
    """The north-up grid of rows x cols over a box."""
    x0, x1, y0, y1 = (_number(v, name) for v in (x0, x1, y0, y1))
    if not (x1 > x0 and y1 > y0):
        raise ValueError(f"{name} must run from low to high on each axis, got x {x0} to {x1}, y {y0} to {y1}")
    _check_cell((x1 - x0) / cols, (y1 - y0) / rows, name)
    return RasterGrid(rows, cols, (x1 - x0) / cols, x0, -(y1 - y0) / rows, y1)


def _is_box(obj: Any) -> bool:
    """rasterio's BoundingBox, or anything with its four sides by name."""
    return all(hasattr(obj, k) for k in ("left", "bottom", "right", "top"))


def _from_sides(box: Any, shape: tuple[int, int], name: str) -> RasterGrid:
    return _from_box(shape[0], shape[1], box.left, box.right, box.bottom, box.top, name)


def _pairs(bounds: Any) -> bool:
    try:
        (_, _), (_, _) = bounds
    except (TypeError, ValueError):
        return False
    return True


def _grid_object(obj: Any, name: str) -> RasterGrid | None:
    """The grid of an object that describes one, or None if ``obj`` does
    not: rioxarray's objects (their ``.rio.transform()`` and ``.rio.shape``),
    objects with ``.bounds`` ((x0, x1), (y0, y1)) and ``.shape`` (nx, ny)
    such as `kel.Grid`, and in rasterio's order (rows, cols) objects with
    ``.transform`` and ``.shape`` (rasterio's datasets) or with a
    BoundingBox as ``.bounds`` and ``.shape``."""
    if isinstance(obj, np.ndarray) or obj is None:
        return None
    rio = getattr(obj, "rio", None)
    if rio is not None and callable(getattr(rio, "transform", None)):
        return _from_transform(rio.transform(), _shape(rio.shape, f"{name}.rio.shape"))
    if not hasattr(obj, "shape"):
        return None
    bounds = getattr(obj, "bounds", None)
    if bounds is not None and _pairs(bounds):
        return _from_bounded(obj, name)
    transform = getattr(obj, "transform", None)
    if transform is not None and not callable(transform):
        return _from_transform(transform, _shape(obj.shape, f"{name}.shape"))
    if bounds is not None and _is_box(bounds):
        return _from_sides(bounds, _shape(obj.shape, f"{name}.shape"), f"{name}.bounds")
    if bounds is not None:
        return _from_bounded(obj, name)  # names what is wrong with them
    return None


def raster_grid(out_shape: Any, transform: Any) -> RasterGrid:
    """The grid of ``out_shape`` (rows, cols) and ``transform`` (an affine
    transform, or rasterio's BoundingBox of the grid); either may be an
    object that describes a grid instead (see `_grid_object`), the other
    then None (or, for ``out_shape``, the same shape in raster order)."""
    grid = _grid_object(transform, "transform")
    if grid is not None:
        if out_shape is not None and _shape(out_shape, "out_shape") != grid.shape:
            raise ValueError(f"out_shape {tuple(out_shape)} differs from the grid's (rows, cols) {grid.shape}")
        return grid
    grid = _grid_object(out_shape, "out_shape")
    if grid is not None:
        if transform is not None:
            raise ValueError("transform must be None when out_shape is a grid object")
        return grid
    if transform is None:
        raise ValueError("transform is missing: give an affine transform, or a grid object (with .shape and "
                         ".transform or .bounds)")
    if _is_box(transform):
        return _from_sides(transform, _shape(out_shape, "out_shape"), "transform")
    return _from_transform(transform, _shape(out_shape, "out_shape"))
