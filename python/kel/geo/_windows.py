"""Each feature over its own window of the grid: the cells of its bounding
box, cut into bands of rows so that no band is large and the work spreads
evenly over threads (the kernels release the interpreter lock). Coverage
lists compute only the windows of a feature's parts within those bands
(`feature_cells`), so that islands on both sides of the grid do not cost the
width between them."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, NamedTuple, TypeVar

import numpy as np

from .. import _native
from ._grid import RasterGrid, Window
from ._longitude import repeat
from ._shapes import GeoFeature

#: Cells of one band (8 MB of float64): small enough for many threads at once.
BAND_CELLS = 1 << 20
_R = TypeVar("_R")


@dataclass
class Placed:
    """A feature in cells of the grid: (row, col) of its vertices and its
    segments, reversed if the grid's map reverses orientation."""

    index: int
    cells: np.ndarray
    segments: np.ndarray
    window: Window | None  # None: nothing of it inside the grid
    parts: np.ndarray  # #K by 4 int64: each polygon's window (r0, r1, c0, c1), held to the grid
    #: Per vertex, the feature's vertex it copies (a polygon repeated at
    #: turns of the globe); None when the vertices are the feature's own.
    source: np.ndarray | None = None
    frame: np.ndarray | None = None  # the vertices in the whole grid's kernel frame, on grids of one frame

    def fold(self, gradient: np.ndarray, vertices: int) -> np.ndarray:
        """A gradient with respect to these vertices, as one with respect to
        the feature's own ``vertices`` (copies add up)."""
        if self.source is None:
            return gradient
        out = np.zeros((vertices, gradient.shape[1]))
        np.add.at(out, self.source, gradient)
        return out


def place(grid: RasterGrid, features: list[GeoFeature], periodic: bool = False) -> list[Placed]:
    """Every feature in cells of the grid, all vertices mapped at once;
    ``periodic``: longitudes go round the globe, each polygon repeated at
    every turn that meets the grid."""
    if not features:
        return []
    laid = [_laid(grid, f, periodic) for f in features]
    counts = np.array([len(v) for v, _, _, _ in laid], dtype=np.int64)
    starts = np.zeros(len(features) + 1, dtype=np.int64)
    np.cumsum(counts, out=starts[1:])
    cells = grid.cells(np.concatenate([v for v, _, _, _ in laid]).reshape(-1, 2))
    seg_counts = np.array([len(s) for _, s, _, _ in laid], dtype=np.int64)
    segments = np.concatenate([s for _, s, _, _ in laid]).reshape(-1, 2)
    if grid.flips:
        segments = segments[:, ::-1]
    segments = np.ascontiguousarray(segments, dtype=np.uint32)
    seg_starts = np.zeros(len(features) + 1, dtype=np.int64)
    np.cumsum(seg_counts, out=seg_starts[1:])
    # Windows of the features with segments (and so vertices), as whole cells held to the grid.
    lo = np.zeros((len(features), 2))
    hi = np.zeros((len(features), 2))
    nonempty = np.flatnonzero(counts > 0)
    if len(nonempty):  # each range runs to the next nonempty feature's start: the empty ones hold no vertex
        lo[nonempty] = np.minimum.reduceat(cells, starts[nonempty], axis=0)
        hi[nonempty] = np.maximum.reduceat(cells, starts[nonempty], axis=0)
    # Held to the grid before they become integers: coordinates far outside would overflow.
    r0, r1 = (np.clip(v, 0, grid.rows).astype(np.int64) for v in (np.floor(lo[:, 0]), np.ceil(hi[:, 0])))
    c0, c1 = (np.clip(v, 0, grid.cols).astype(np.int64) for v in (np.floor(lo[:, 1]), np.ceil(hi[:, 1])))
    inside = (seg_counts > 0) & (r1 > r0) & (c1 > c0)
    parts = _all_part_windows(grid, cells, [p for _, _, p, _ in laid], starts)
    st, ss, w = starts.tolist(), seg_starts.tolist(), np.stack([r0, r1, c0, c1], axis=1).tolist()
    empty = np.empty((0, 4), np.int64)
    frame = grid.frame.frame_coordinates(cells) if grid.one_frame else None
    return [Placed(i, cells[st[i]:st[i + 1]], segments[ss[i]:ss[i + 1]],
                   tuple(w[i]) if inside[i] else None, parts[i] if inside[i] else empty,  # type: ignore[arg-type]
                   source=laid[i][3], frame=None if frame is None else frame[st[i]:st[i + 1]])
            for i in range(len(features))]


def _laid(grid: RasterGrid, f: GeoFeature, periodic: bool
          ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray | None]:
    """A feature's vertices, segments and group starts as placed, with the
    vertex each copies (None: its own)."""
    if periodic:
        repeated = repeat(f.vertices, f.segments, f.parts, grid.x_range)
        if repeated is not None:
            return repeated
    return f.vertices, f.segments, f.parts, None


def _all_part_windows(grid: RasterGrid, cells: np.ndarray, parts: list[np.ndarray],
                      starts: np.ndarray) -> list[np.ndarray]:
    """`_part_windows` of every feature at once (``cells`` of all features end
    to end, feature i's from starts[i])."""
    counts = np.array([len(p) for p in parts], dtype=np.int64)
    if not counts.sum():
        return [np.empty((0, 4), np.int64)] * len(parts)
    first = np.concatenate(parts).astype(np.int64) + np.repeat(starts[:-1], counts)
    windows = _part_windows(grid, cells, first)
    at = np.zeros(len(parts) + 1, dtype=np.int64)
    np.cumsum(counts, out=at[1:])
    a = at.tolist()
    return [windows[a[i]:a[i + 1]] for i in range(len(parts))]


def _part_windows(grid: RasterGrid, cells: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """The window of each polygon (its vertices from starts[k] on), as
    `place` computes the feature's, clipped to the grid (maybe empty)."""
    lo = np.floor(np.minimum.reduceat(cells, starts, axis=0))
    hi = np.ceil(np.maximum.reduceat(cells, starts, axis=0))
    limit = np.array([grid.rows, grid.cols], dtype=np.float64)
    lo, hi = np.clip(lo, 0, limit), np.clip(hi, 0, limit)
    return np.ascontiguousarray(np.stack([lo[:, 0], hi[:, 0], lo[:, 1], hi[:, 1]], axis=1), dtype=np.int64)


def band_rows(window: Window, band_cells: int | None = None) -> int:
    """Rows per band of a window: at most ``band_cells`` cells (at least one row).
    Results depend on where bands start (each walks its segments from there),
    so the bands of a feature are always these."""
    return max(1, (BAND_CELLS if band_cells is None else band_cells) // (window[3] - window[2]))


def bands(window: Window, band_cells: int | None = None) -> Iterator[Window]:
    """The window cut into bands of `band_rows` whole rows."""
    r0, r1, c0, c1 = window
    step = band_rows(window, band_cells)
    return ((r, min(r + step, r1), c0, c1) for r in range(r0, r1, step))


def feature_bands(placed: list[Placed], band_cells: int | None = None) -> list[tuple[Placed, Window]]:
    """Every feature's bounding window cut into bands (the dense reference
    the cell lists are tested against)."""
    return [(p, band) for p in placed if p.window is not None for band in bands(p.window, band_cells)]


def part_bands(placed: list[Placed], band_cells: int | None = None) -> list[tuple[Placed, Window]]:
    """Every feature's joined polygon windows cut into bands: a feature with
    parts on both sides of the grid covers their windows, not the width
    between them."""
    return [(p, band) for p in placed if p.window is not None
            for window in _native.joined_windows(p.parts) for band in bands(tuple(window), band_cells)]


class _InFrame(NamedTuple):
    """A feature's vertices in the frame the kernels use for a window of
    cells, that frame's shape, the window's origin in it, the frame's units
    per cell, and the frame's first cell in the whole grid."""

    vertices: np.ndarray
    shape: tuple[int, ...]
    origin: tuple[int, ...]
    per_cell: np.ndarray
    offset: tuple[int, int]


def _in_frame(grid: RasterGrid, p: Placed, window: Window) -> _InFrame:
    cells = grid.window(window)
    offset = (window[0] - cells.origin[0], window[2] - cells.origin[1])
    return _InFrame(np.ascontiguousarray(cells.frame_coordinates(p.cells)), cells.frame.shape, cells.origin,
                    np.array(cells.frame_scale), offset)


def band_coverage(grid: RasterGrid, p: Placed, band: Window) -> np.ndarray:
    """Exact coverage of the band's cells by the feature (rows x cols
    float64): the dense reference the cell lists are tested against."""
    f = _in_frame(grid, p, band)
    out = np.zeros((band[1] - band[0], band[3] - band[2]))
    _native.voxelize_cf(f.vertices, p.segments, out, f.shape, f.origin)
    return out


def _one_frame_call(grid: RasterGrid, p: Placed, threshold: float, into: Any) -> tuple[Any, ...]:
    """The arguments of `_native.coverage_cells_cf` for a feature of a grid
    of one frame, from ``vertices`` to ``into``."""
    assert p.window is not None
    r0, r1, _, _ = p.window
    shape: tuple[int, ...]
    if p.frame is not None:  # mapped with every other feature's in `place`
        vertices, shape = p.frame, grid.shape
    else:
        f = _in_frame(grid, p, p.window)
        vertices, shape = f.vertices, f.shape
    return vertices, p.segments, shape, (0, 0), p.parts, (r0, r1, band_rows(p.window)), threshold, p.index, into


def _band_call(grid: RasterGrid, p: Placed, band: Window, threshold: float) -> tuple[Any, ...]:
    """The arguments of `_native.coverage_cells_cf` for one band of a
    feature in a frame of its own (a grid too large for one frame), from
    ``vertices`` to ``feature``."""
    f = _in_frame(grid, p, band)
    r, c = f.offset
    windows = np.ascontiguousarray(p.parts - np.array([r, r, c, c], dtype=np.int64))
    first, rows = f.origin[0], band[1] - band[0]
    return f.vertices, p.segments, f.shape, f.offset, windows, (first, first + rows, rows), threshold, p.index


def feature_cells(grid: RasterGrid, p: Placed, threshold: float, threads: int, into: Any) -> None:
    """Appends to ``into`` (a `_native.CellLists`) the feature's cells whose
    fraction is above ``threshold``, by row then column: its parts' windows
    only, in the bands of `feature_bands`, on ``threads`` threads."""
    if p.window is None:
        return
    if grid.one_frame:
        _native.coverage_cells_cf(*_one_frame_call(grid, p, threshold, into), threads)
        return
    for band in bands(p.window):
        _native.coverage_cells_cf(*_band_call(grid, p, band, threshold), into, threads)


def feature_calls(grid: RasterGrid, p: Placed, threshold: float, most_rows: int | None = None) -> list[tuple[Any, ...]]:
    """The feature's calls as `feature_cells` makes them, without lists to
    fill (for `_native.ZonalScan`): one on a grid of one frame, else one per
    band, each band in a frame of its own; bands of at most ``most_rows`` rows
    when given (a raster read in strips of as many rows)."""
    if p.window is None:
        return []
    band_cells = None if most_rows is None else min(band_rows(p.window), most_rows) * (p.window[3] - p.window[2])
    if grid.one_frame:
        call = _one_frame_call(grid, p, threshold, None)[:-1]
        if band_cells is not None:
            first, end, _ = call[5]
            call = call[:5] + ((first, end, band_rows(p.window, band_cells)),) + call[6:]
        return [call]
    return [_band_call(grid, p, band, threshold) for band in bands(p.window, band_cells)]


#: Features of at most this many bands are computed one per thread; larger
#: ones spread their bands over the threads.
FEW_BANDS = 2


def iter_feature_cells(grid: RasterGrid, placed: list[Placed], threshold: float, threads: int) -> Iterator[Any]:
    """Each feature's `_native.CellLists`, in order, as `feature_cells` fills
    them; on several threads, features of few bands go several at a time,
    about two bands' worth of cells per thread at a time. Callers mostly drop a
    feature's arrays before the next: while this runs, their memory serves
    the next features instead of fresh pages."""
    _native.reuse_released(True)
    try:
        yield from _feature_lists(grid, placed, threshold, threads)
    finally:
        _native.reuse_released(False)


def _feature_lists(grid: RasterGrid, placed: list[Placed], threshold: float, threads: int) -> Iterator[Any]:
    batch: list[tuple[Any, ...]] = []
    cells = 0

    def flush() -> Iterator[Any]:
        nonlocal batch, cells
        if batch:
            _native.coverage_cells_cf_many(batch, threads)
            yield from (call[-1] for call in batch)
        batch, cells = [], 0

    for p in placed:
        into = _native.CellLists()
        if threads > 1 and grid.one_frame and p.window is not None:
            r0, r1, c0, c1 = p.window
            if (r1 - r0) <= FEW_BANDS * band_rows(p.window):
                batch.append(_one_frame_call(grid, p, threshold, into))
                cells += (r1 - r0) * (c1 - c0)
                if cells >= 2 * threads * BAND_CELLS:
                    yield from flush()
                continue
        yield from flush()
        feature_cells(grid, p, threshold, threads, into)
        yield into
    yield from flush()


def band_gradient(grid: RasterGrid, p: Placed, band: Window, adjoint: np.ndarray, workers: int = 1) -> np.ndarray:
    """Gradient of sum(adjoint * coverage of the band) with respect to the
    feature's vertices, in the caller's (x, y), on ``workers`` threads of the
    native pool."""
    f = _in_frame(grid, p, band)
    d_frame = np.zeros_like(f.vertices)
    _native.voxelize_backward_cf(f.vertices, p.segments, np.ascontiguousarray(adjoint, dtype=np.float64),
                                 d_frame, f.shape, f.origin, workers=workers)
    d_cells = d_frame * f.per_cell  # d(frame)/d(cell)
    # row = (y - f) / e, col = (x - c) / a
    return np.stack([d_cells[:, 1] / grid.a, d_cells[:, 0] / grid.e], axis=1)


def run(work: Callable[[Placed, Window], _R], jobs: list[tuple[Placed, Window]]) -> Iterator[_R]:
    """``work`` on every job, results in the jobs' order: one band at a time,
    each spread over the native pool by the kernel call in ``work``."""
    yield from (work(p, b) for p, b in jobs)
