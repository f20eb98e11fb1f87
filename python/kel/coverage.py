"""Sparse exact coverage of a mesh on grids too large to hold: `coverage`.

The closed form is computed slab by slab along axis 0 (a few planes of cells
at a time) and each slab is reduced at once to what it adds: the cells whose
fraction is not a whole number (the thin shell the boundary crosses) as
coordinate lists, and the cells of a whole nonzero value (the interior) as
runs along axis 0 per column. Memory follows the surface, not the volume:
a 2048^3 grid of a 40k-triangle mesh holds about 25 million shell cells.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks, _core
from .grid import Grid, as_grid
from .prepared import Prepared

__all__ = ["Coverage", "coverage"]

#: Cells of one slab: its dense block is the call's largest array.
SLAB_CELLS = 1 << 24
#: Values this close to a whole number count as whole, by precision: the
#: closed form adds a whole cell's fills with rounding (up to 3e-9 from 1 in
#: float64 at 128^3 on spot), and a stored fraction that close to a whole
#: number would be noise that grows the shell by the interior.
SNAP = {np.dtype(np.float64): 1e-8, np.dtype(np.float32): 1e-5}
#: Coordinates are int32: every extent must stay below this.
MAX_INDEX_EXTENT = 2**31 - 1


@dataclass(frozen=True, eq=False)
class Coverage:
    """The exact coverage of a grid, sparse.

    - ``cells`` (k, d) int32 and ``fractions`` (k,): the cells whose value is
      not a whole number (beyond the rounding ``snap`` allows), by axis 0
      then the rest (C order);
    - ``run_columns`` (r, d - 1) int32, ``run_starts`` and ``run_stops`` (r,)
      int32 and ``run_values`` (r,): the cells ``[start, stop)`` along axis 0
      of a column that all hold the same whole nonzero value (1 inside a
      closed, outward-oriented mesh), by start then column.

    Every other cell is 0. `to_dense` gives any window as the dense closed
    form computes it.
    """

    grid: Grid
    cells: np.ndarray
    fractions: np.ndarray
    run_columns: np.ndarray
    run_starts: np.ndarray
    run_stops: np.ndarray
    run_values: np.ndarray

    @property
    def shape(self) -> tuple[int, ...]:
        return self.grid.shape

    @property
    def dtype(self) -> np.dtype[Any]:
        return self.fractions.dtype

    @property
    def nbytes(self) -> int:
        return sum(a.nbytes for a in (self.cells, self.fractions, self.run_columns, self.run_starts,
                                      self.run_stops, self.run_values))

    def __repr__(self) -> str:
        size = "x".join(map(str, self.shape))
        return (f"kel.Coverage({size}, {len(self.fractions)} boundary cells, {len(self.run_values)} runs, "
                f"{self.nbytes / 2**20:.1f} MiB)")

    def to_dense(self, window: slice | Sequence[slice] | None = None) -> np.ndarray:
        """The dense values of ``window`` (slices with unit steps, one per
        leading axis; the whole grid by default)."""
        box = _window(self.shape, window)
        lo = np.array([a for a, _ in box])
        hi = np.array([b for _, b in box])
        out_shape = tuple(int(b - a) for a, b in box)
        # Runs: +value at the first row, -value after the last, summed along axis 0.
        cols = self.run_columns
        inside = np.all((cols >= lo[1:]) & (cols < hi[1:]), axis=1)
        start = np.clip(self.run_starts[inside].astype(np.int64), lo[0], hi[0]) - lo[0]
        stop = np.clip(self.run_stops[inside].astype(np.int64), lo[0], hi[0]) - lo[0]
        keep = stop > start
        col = tuple((cols[inside][keep] - lo[1:]).T)
        steps = np.zeros((out_shape[0] + 1, *out_shape[1:]), dtype=self.dtype)
        values = self.run_values[inside][keep]
        np.add.at(steps, (start[keep], *col), values)
        np.add.at(steps, (stop[keep], *col), -values)
        dense = np.cumsum(steps[:-1], axis=0, dtype=self.dtype)
        # Whole values summed and cancelled exactly; cells no run covers are exactly 0.
        cells = self.cells
        pick = np.all((cells >= lo) & (cells < hi), axis=1)
        dense[tuple((cells[pick] - lo).T)] = self.fractions[pick]
        return dense


def _window(shape: tuple[int, ...], window: slice | Sequence[slice] | None) -> list[tuple[int, int]]:
    if window is None:
        window = ()
    if isinstance(window, slice):
        window = (window,)
    if len(window) > len(shape):
        raise ValueError(f"window: {len(window)} slices for a {len(shape)}D grid")
    box = []
    for axis, n in enumerate(shape):
        s = window[axis] if axis < len(window) else slice(None)
        if not isinstance(s, slice):
            raise TypeError(f"window: slices only, got {s!r} for axis {axis}")
        a, b, step = s.indices(n)
        if step != 1 or b <= a:
            raise ValueError(f"window: a non-empty slice with step 1 is needed along axis {axis}, got {s}")
        box.append((a, b))
    return box


def coverage(
    vertices: npt.ArrayLike | Prepared,
    simplices: npt.ArrayLike | Grid | Sequence[int],
    grid: Grid | Sequence[int] | None = None,
    *,
    workers: int | None = None,
    snap: float | None = None,
) -> Coverage:
    """The exact coverage of ``grid`` (a `Grid`, or a shape over [-1, 1]^d) as a
    sparse `Coverage`: the cells the boundary makes fractional, and the
    interior as runs along axis 0. ``workers`` as in `kel.voxelize`; a
    `Prepared` mesh may stand for ``vertices, simplices``. Values within
    ``snap`` of a whole number are stored as that number (default `SNAP`
    of the precision: 1e-8 for float64, 1e-5 for float32; 0 keeps every
    value as computed)."""
    import kel

    if isinstance(vertices, Prepared):
        prepared: Prepared | None = vertices
        grid, v, s = simplices, vertices.vertices, vertices.simplices  # type: ignore[assignment]
    else:
        prepared, v, s = None, _checks.as_vertices(vertices), _checks.as_simplices(simplices)  # type: ignore[arg-type]
    dim, dtype = (v.shape[1] if v.ndim == 2 else 0), v.dtype

    def slab_of(window: Grid) -> np.ndarray:
        if prepared is not None:
            return kel.voxelize(prepared, window, workers=workers)
        return kel.voxelize(v, s, window, workers=workers)
    if grid is None:
        raise TypeError("missing argument 'grid'")
    whole = as_grid(grid)
    if whole.is_window:
        raise ValueError("grid: a whole grid is needed (to_dense gives its windows)")
    if whole.ndim != dim:
        raise ValueError(f"grid: a {whole.ndim}D grid for a mesh of {dim}D vertices")
    tolerance = SNAP.get(np.dtype(dtype), 1e-8) if snap is None else float(snap)
    if not (np.isfinite(tolerance) and 0 <= tolerance < 0.5):
        raise ValueError(f"snap must be at least 0 and below 0.5, got {snap!r}")
    if max(whole.shape) > MAX_INDEX_EXTENT:
        raise ValueError(f"grid: the sparse form's int32 coordinates take extents below 2^31, got {whole.shape}")
    columns = whole.shape[1:]
    per_plane = int(np.prod(columns))
    rows = max(1, SLAB_CELLS // per_plane)
    open_start = np.full(per_plane, -1, dtype=np.int32)
    open_value = np.zeros(per_plane, dtype=dtype)
    cells: list[np.ndarray] = []
    fractions: list[np.ndarray] = []
    runs: list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = []

    def close(where: np.ndarray, stop: int) -> None:
        idx = np.flatnonzero(where).astype(np.int32)
        if len(idx):
            runs.append((idx, open_start[idx].copy(), np.full(len(idx), stop, dtype=np.int32),
                         open_value[idx].copy()))
            open_start[idx] = -1

    for first in range(0, whole.shape[0], rows):
        last = min(whole.shape[0], first + rows)
        slab = slab_of(whole.window((slice(first, last),)))
        flat = slab.reshape(last - first, per_plane)
        rounded = np.rint(flat)
        is_whole = np.abs(flat - rounded) <= tolerance
        whole_value = np.where(is_whole, rounded, 0)  # 0: no run (empty, or a fraction)
        plane_row, col = np.nonzero(~is_whole)
        if len(col):
            cells.append(np.concatenate([(plane_row + first).astype(np.int32)[:, None],
                                         np.stack(np.unravel_index(col, columns), axis=1).astype(np.int32)], axis=1))
            fractions.append(flat[plane_row, col])
        del rounded, is_whole, slab, flat
        for i in range(last - first):
            value = whole_value[i]
            is_open = open_start >= 0
            close(is_open & (value != open_value), first + i)
            begin = (value != 0) & (open_start < 0)
            open_start[begin] = first + i
            open_value[begin] = value[begin]
        del whole_value
    close(open_start >= 0, whole.shape[0])

    if runs:
        idx, starts, stops, values = (np.concatenate(part) for part in zip(*runs))
    else:
        idx, starts, stops = (np.zeros(0, dtype=np.int32) for _ in range(3))
        values = np.zeros(0, dtype=dtype)
    order = np.lexsort((idx, starts))
    run_columns = np.stack(np.unravel_index(idx[order], columns), axis=1).astype(np.int32)
    return Coverage(
        grid=whole,
        cells=np.concatenate(cells) if cells else np.zeros((0, dim), dtype=np.int32),
        fractions=np.concatenate(fractions) if fractions else np.zeros(0, dtype=dtype),
        run_columns=run_columns.reshape(-1, dim - 1),
        run_starts=starts[order],
        run_stops=stops[order],
        run_values=values[order],
    )
