"""Grids in the caller's own coordinates.

A `Grid` is a box, given as one ``(lo, hi)`` pair per vertex component, cut
into ``shape`` cells; array axis k runs along vertex component k. Cells may be
of any size and aspect. ``grid[a:b, c:d]`` (or `Grid.window`) is a window, a
box of a grid's cells: it remembers the whole grid it was cut from, so
computing it gives exactly those cells of the whole grid's array.

The kernels work in the frame [-1, 1]^d of the whole grid: `frame_coordinates`
maps vertices there, axis by axis.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ._checks import MAX_UINT32, grid_shape

__all__ = ["Grid", "as_grid"]

_UNIT = (-1.0, 1.0)


def _per_axis(value: Any, ndim: int, name: str) -> tuple[float, ...]:
    """A positive finite number, or one per axis."""
    try:
        a = np.broadcast_to(np.asarray(value, dtype=np.float64), (ndim,))
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number or one number per axis ({ndim}), got {value!r}") from None
    if not (np.isfinite(a).all() and (a > 0).all()):
        raise ValueError(f"{name} must be finite and greater than 0, got {value!r}")
    return tuple(float(x) for x in a)


def _bounds(bounds: Any, ndim: int) -> tuple[tuple[float, float], ...]:
    try:
        b = np.asarray(bounds, dtype=np.float64)
    except (TypeError, ValueError):
        b = None
    if b is None or b.shape != (ndim, 2):
        raise ValueError(f"bounds must be one (lo, hi) pair per axis ({ndim} pairs), got {bounds!r}")
    if not np.isfinite(b).all():
        raise ValueError(f"bounds must be finite, got {b.tolist()}")
    for k, (lo, hi) in enumerate(b.tolist()):
        # hi - lo must not overflow, and 2 / (hi - lo) (the kernel frame's
        # scale) must not either.
        if not (lo < hi and math.isfinite(hi - lo) and math.isfinite(2.0 / (hi - lo))):
            raise ValueError(f"bounds of axis {k} must satisfy lo < hi with a finite width, got ({lo}, {hi})")
    return tuple((float(lo), float(hi)) for lo, hi in b)


def _whole_cells(extent: float, pitch: float, axis: int) -> int:
    """Cells of ``pitch`` that cover ``extent``, rounded up; a count within
    rounding of a whole number is that number (0.3 / 0.1 is 3, not 4)."""
    q = extent / pitch
    if not q <= MAX_UINT32:  # also an infinite quotient, which has no whole number
        raise ValueError(f"pitch {pitch:g} gives {q:.3g} cells along axis {axis} (width {extent:g}); "
                         "at most 2^32 - 1 fit")
    nearest = round(q)
    n = nearest if abs(q - nearest) <= 1e-9 * max(q, 1.0) else math.ceil(q)
    if n < 1:
        raise ValueError(f"pitch {pitch} gives zero cells along axis {axis} (width {extent})")
    if n > MAX_UINT32:
        raise ValueError(f"pitch {pitch} gives {n} cells along axis {axis}; at most 2^32 - 1 fit")
    return int(n)


class Grid:
    """Cells of a box in the caller's coordinates.

    ``Grid(shape, bounds)``: ``shape`` is ``(h, w)`` or ``(d, h, w)`` with axis k
    along vertex component k; ``bounds`` one ``(lo, hi)`` pair per axis. A value
    type: frozen, hashable, comparable, picklable.
    """

    __slots__ = ("shape", "bounds", "_frame", "_origin", "_scale")

    shape: tuple[int, ...]
    bounds: tuple[tuple[float, float], ...]
    _frame: Grid | None
    _origin: tuple[int, ...]
    _scale: tuple[float, ...]

    def __init__(self, shape: Sequence[int], bounds: Sequence[Sequence[float]] | npt.ArrayLike) -> None:
        extents = grid_shape(shape)
        self._set(extents, _bounds(bounds, len(extents)), None, (0,) * len(extents))

    def _set(self, shape: tuple[int, ...], bounds: tuple[tuple[float, float], ...],
             frame: Grid | None, origin: tuple[int, ...]) -> None:
        for name, value in (("shape", shape), ("bounds", bounds), ("_frame", frame), ("_origin", origin)):
            object.__setattr__(self, name, value)
        whole = frame or self
        object.__setattr__(self, "_scale", tuple(2.0 / (hi - lo) for lo, hi in whole.bounds))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Grid is immutable")

    # ---------------------------------------------------------- constructors

    @classmethod
    def unit(cls, shape: Sequence[int]) -> Grid:
        """The grid spanning [-1, 1] on every axis (what a bare shape means)."""
        extents = grid_shape(shape)
        return cls(extents, (_UNIT,) * len(extents))

    @classmethod
    def from_pitch(cls, bounds: Sequence[Sequence[float]] | npt.ArrayLike, pitch: float | Sequence[float]) -> Grid:
        """Cells of size ``pitch`` (one number, or one per axis) from each
        ``lo`` of ``bounds``; each ``hi`` moves out to the next whole cell."""
        b = np.asarray(bounds, dtype=np.float64) if _is_numeric(bounds) else None
        ndim = b.shape[0] if b is not None and b.ndim == 2 else 0
        if ndim not in (2, 3):
            raise ValueError(f"bounds must be one (lo, hi) pair per axis (2 or 3 axes), got {bounds!r}")
        checked = _bounds(bounds, ndim)
        step = _per_axis(pitch, ndim, "pitch")
        shape = tuple(_whole_cells(hi - lo, p, k) for k, ((lo, hi), p) in enumerate(zip(checked, step)))
        return cls(shape, [(lo, lo + n * p) for (lo, _), n, p in zip(checked, shape, step)])

    @classmethod
    def around(cls, vertices: npt.ArrayLike, cells: int | Sequence[int] | None = None, *,
               pitch: float | Sequence[float] | None = None, margin: float = 0.05) -> Grid:
        """A grid over the bounding box of ``vertices`` (#V by dim), widened on
        every side by ``margin`` times its longest side.

        Give either ``cells``, a number of cells along the longest side (square
        cells; the other sides take as many as they need) or one number per
        axis (the box cut into that many cells, whatever their aspect), or
        ``pitch``, the cell size (one number or one per axis). The box grows
        to whole cells about its centre.
        """
        if (cells is None) == (pitch is None):
            raise ValueError("Grid.around takes either cells or pitch")
        v = np.asarray(vertices, dtype=np.float64)
        if v.ndim != 2 or v.shape[1] not in (2, 3) or len(v) == 0:
            raise ValueError(f"vertices must be a non-empty (n, 2) or (n, 3) array, got shape {v.shape}")
        if not np.isfinite(v).all():
            raise ValueError("vertices hold non-finite coordinates")
        if not (isinstance(margin, (int, float)) and math.isfinite(margin) and margin >= 0):
            raise ValueError(f"margin must be a finite number of at least 0, got {margin!r}")
        lo, hi = v.min(axis=0), v.max(axis=0)
        longest = float((hi - lo).max())
        if longest == 0.0:
            raise ValueError("vertices all lie at one point: their box has no extent")
        lo, hi = lo - margin * longest, hi + margin * longest
        ndim = v.shape[1]
        if cells is not None and not isinstance(cells, (int, np.integer)):
            return cls(cells, np.stack([lo, hi], axis=1))
        if cells is not None:
            n = grid_shape((cells,) * ndim)[0]
            step: tuple[float, ...] = ((longest + 2 * margin * longest) / n,) * ndim
        else:
            step = _per_axis(pitch, ndim, "pitch")
        shape = tuple(_whole_cells(float(h - l), p, k) for k, (l, h, p) in enumerate(zip(lo, hi, step)))
        centre = (lo + hi) / 2
        half = np.asarray(shape) * np.asarray(step) / 2
        return cls(shape, np.stack([centre - half, centre + half], axis=1))

    # ------------------------------------------------------------ properties

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def size(self) -> int:
        """Number of cells."""
        return math.prod(self.shape)

    @property
    def frame(self) -> Grid:
        """The whole grid this one is a window of (itself if it is not a window)."""
        return self._frame or self

    @property
    def origin(self) -> tuple[int, ...]:
        """Index of this grid's first cell in `frame`."""
        return self._origin

    @property
    def is_window(self) -> bool:
        return self._frame is not None

    @property
    def pitch(self) -> tuple[float, ...]:
        """Cell size along each axis."""
        return tuple((hi - lo) / n for (lo, hi), n in zip(self.frame.bounds, self.frame.shape))

    @property
    def transform(self) -> np.ndarray:
        """The affine map from cell indices to coordinates, as a (d+1) x (d+1)
        matrix: ``transform @ (i, j, 1)`` is the low corner of cell (i, j), and
        ``(i + 0.5, j + 0.5, 1)`` its centre."""
        m = np.eye(self.ndim + 1)
        m[: self.ndim, : self.ndim] = np.diag(self.pitch)
        m[: self.ndim, self.ndim] = [lo for lo, _ in self.bounds]
        return m

    def cell_centers(self, axis: int) -> np.ndarray:
        """Coordinates of the cell centres along ``axis``."""
        axis = operator.index(axis)
        if not -self.ndim <= axis < self.ndim:
            raise ValueError(f"axis {axis} is out of range for a {self.ndim}D grid")
        axis %= self.ndim
        (lo, hi), n = self.frame.bounds[axis], self.frame.shape[axis]
        i = np.arange(self.shape[axis], dtype=np.float64) + self.origin[axis] + 0.5
        return lo + (hi - lo) * (i / n)

    # --------------------------------------------------------------- windows

    def window(self, slices: slice | Sequence[Any]) -> Grid:
        """The box of cells ``slices`` (one ``start:stop`` per axis; missing
        trailing axes and ``...`` take the whole axis), as a grid of its own
        that remembers the whole grid: computing it gives exactly those cells
        of the whole grid's array."""
        items = list(slices) if isinstance(slices, tuple | list) else [slices]
        if items.count(Ellipsis) > 1:
            raise ValueError("window: at most one ... (Ellipsis)")
        if Ellipsis in items:
            at = items.index(Ellipsis)
            items[at: at + 1] = [slice(None)] * (self.ndim - len(items) + 1)
        if len(items) > self.ndim:
            raise ValueError(f"window: {len(items)} slices for a {self.ndim}D grid")
        items += [slice(None)] * (self.ndim - len(items))
        starts, stops = [], []
        for axis, (s, n) in enumerate(zip(items, self.shape)):
            if not isinstance(s, slice):
                raise TypeError(f"window: axis {axis} takes a slice start:stop (an index would drop the axis), "
                                f"got {s!r}")
            if s.step not in (None, 1):
                raise ValueError(f"window: axis {axis} has step {s.step}; a window is a contiguous block")
            start = 0 if s.start is None else operator.index(s.start)
            stop = n if s.stop is None else operator.index(s.stop)
            start, stop = (start + n if start < 0 else start), (stop + n if stop < 0 else stop)
            if not 0 <= start < stop <= n:
                raise ValueError(f"window: axis {axis}: cells {s.start}:{s.stop} are not a non-empty "
                                 f"block of the grid's {n}")
            starts.append(start)
            stops.append(stop)
        whole = self.frame
        origin = tuple(o + a for o, a in zip(self.origin, starts))
        shape = tuple(b - a for a, b in zip(starts, stops))
        if origin == (0,) * self.ndim and shape == whole.shape:
            return whole
        bounds = tuple(
            (lo + (hi - lo) * (o / n), lo + (hi - lo) * ((o + e) / n)) if (o, e) != (0, n) else (lo, hi)
            for (lo, hi), n, o, e in zip(whole.bounds, whole.shape, origin, shape))
        grid = object.__new__(Grid)
        grid._set(shape, bounds, whole, origin)
        return grid

    def __getitem__(self, slices: slice | Sequence[Any]) -> Grid:
        return self.window(slices)

    # ------------------------------------------------- the kernels' frame

    @property
    def is_unit(self) -> bool:
        """True when the whole grid spans [-1, 1] on every axis: vertices are
        already in the kernels' frame."""
        return all(b == _UNIT for b in self.frame.bounds)

    @property
    def frame_scale(self) -> tuple[float, ...]:
        """d(frame coordinate) / d(coordinate) along each axis: 2 / (hi - lo) of the whole grid."""
        return self._scale

    def numbered(self, limit: int = MAX_UINT32) -> Grid | None:
        """These cells in a frame of at most ``limit`` cells, which the kernels
        number in 32 bits: this grid where its frame is small enough, else the
        window widened by a cell where it meets the rest of the frame, as a
        frame of its own (geometry on the window's edge then lies inside that
        frame, where the whole frame's rules for cell boundaries apply); None
        when even that has too many cells."""
        whole = self.frame
        if whole.size <= limit:
            return self
        lo = [max(o - 1, 0) for o in self.origin]
        hi = [min(o + n + 1, e) for o, n, e in zip(self.origin, self.shape, whole.shape)]
        widened = whole.window(tuple(slice(a, b) for a, b in zip(lo, hi)))
        if widened.size > limit:
            return None
        own = Grid(widened.shape, widened.bounds)
        return own.window(tuple(slice(o - a, o - a + n) for o, a, n in zip(self.origin, lo, self.shape)))

    def frame_coordinates(self, points: npt.ArrayLike) -> np.ndarray:
        """#P by dim points in the whole grid's [-1, 1]^d frame, in float64
        (axes that already span [-1, 1] pass through untouched)."""
        p = np.asarray(points, dtype=np.float64)
        out = p.copy()
        for k, (lo, hi) in enumerate(self.frame.bounds):
            if (lo, hi) != _UNIT:
                out[:, k] = (p[:, k] - lo) * self._scale[k] - 1.0
        return out

    # ------------------------------------------------------- value type

    def _key(self) -> tuple[Any, ...]:
        return (self.shape, self.bounds, self._frame, self._origin)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Grid) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (self.shape, self.bounds, self._frame, self._origin))

    def __repr__(self) -> str:
        text = f"Grid(shape={self.shape}, bounds={self.bounds})"
        if self._frame is None:
            return text
        cells = ", ".join(f"{o}:{o + n}" for o, n in zip(self._origin, self.shape))
        return f"{self._frame!r}[{cells}]"


def _is_numeric(value: Any) -> bool:
    try:
        np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        return False
    return True


def _rebuild(shape: tuple[int, ...], bounds: tuple[tuple[float, float], ...], frame: Grid | None,
             origin: tuple[int, ...]) -> Grid:
    grid = object.__new__(Grid)
    grid._set(shape, bounds, frame, origin)
    return grid


def as_grid(shape_or_grid: Grid | Sequence[int], reverse: bool = False) -> Grid:
    """A `Grid` as given, or the [-1, 1]^d grid of a bare shape; ``reverse``:
    the shape is in the reversed axis order (the Monte-Carlo layout)."""
    if isinstance(shape_or_grid, Grid):
        return shape_or_grid
    extents = grid_shape(shape_or_grid)
    return Grid.unit(extents[::-1] if reverse else extents)
