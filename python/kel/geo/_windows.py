"""Each feature over its own window of the grid: the cells of its bounding
box, cut into bands of rows so that no block is large and the work spreads
evenly over threads (the kernels release the interpreter lock). Coverage
lists compute only the windows of a feature's parts within those bands
(`feature_cells`), so that islands on both sides of the grid do not cost the
width between them."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np

from .. import _native
from ._grid import RasterGrid
from ._longitude import repeat
from ._shapes import GeoFeature

#: Cells of one block (8 MB of float64): small enough for many threads at once.
BLOCK_CELLS = 1 << 20

Window = tuple[int, int, int, int]  # r0, r1, c0, c1: rows r0..r1-1, columns c0..c1-1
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
    frame = grid.frame((0, grid.rows, 0, grid.cols)).frame_coordinates(cells) if grid.one_frame else None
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


def band_rows(window: Window, block_cells: int | None = None) -> int:
    """Rows per band of a window: at most ``block_cells`` cells (at least one row).
    Results depend on where bands start (each walks its segments from there),
    so the bands of a feature are always these."""
    return max(1, (BLOCK_CELLS if block_cells is None else block_cells) // (window[3] - window[2]))


def bands(window: Window, block_cells: int | None = None) -> Iterator[Window]:
    """The window cut into bands of `band_rows` whole rows."""
    r0, r1, c0, c1 = window
    step = band_rows(window, block_cells)
    return ((r, min(r + step, r1), c0, c1) for r in range(r0, r1, step))


def blocks(placed: list[Placed], block_cells: int | None = None) -> list[tuple[Placed, Window]]:
    """Every feature's bounding window cut into bands (the dense reference
    the cell lists are tested against)."""
    return [(p, band) for p in placed if p.window is not None for band in bands(p.window, block_cells)]


def part_blocks(placed: list[Placed], block_cells: int | None = None) -> list[tuple[Placed, Window]]:
    """Every feature's joined polygon windows cut into bands: a feature with
    parts on both sides of the grid covers their windows, not the width
    between them."""
    return [(p, band) for p in placed if p.window is not None
            for window in _native.joined_windows(p.parts) for band in bands(tuple(window), block_cells)]


def _in_frame(grid: RasterGrid, p: Placed, block: Window
              ) -> tuple[np.ndarray, tuple[int, ...], tuple[int, ...], np.ndarray]:
    """The feature's vertices in the frame the kernels use for ``block``,
    the frame's shape, the block's origin in it and the frame's units per
    cell."""
    cells = grid.frame(block)
    vertices = cells.frame_coordinates(p.cells)
    return np.ascontiguousarray(vertices), cells.frame.shape, cells.origin, np.array(cells.frame_scale)


def block_coverage(grid: RasterGrid, p: Placed, block: Window) -> np.ndarray:
    """Exact coverage of the block's cells by the feature (rows x cols
    float64): the dense reference the cell lists are tested against."""
    vertices, shape, origin, _ = _in_frame(grid, p, block)
    out = np.zeros((block[1] - block[0], block[3] - block[2]))
    _native.voxelize_cf(vertices, p.segments, out, shape, origin)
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
        vertices, shape, _, _ = _in_frame(grid, p, p.window)
    return vertices, p.segments, shape, (0, 0), p.parts, (r0, r1, band_rows(p.window)), threshold, p.index, into


def feature_cells(grid: RasterGrid, p: Placed, threshold: float, threads: int, into: Any) -> None:
    """Appends to ``into`` (a `_native.CellLists`) the feature's cells whose
    fraction is above ``threshold``, by row then column: its parts' windows
    only, in the bands of `blocks`, on ``threads`` threads."""
    if p.window is None:
        return
    if grid.one_frame:
        _native.coverage_cells_cf(*_one_frame_call(grid, p, threshold, into), threads)
        return
    for band in bands(p.window):  # each band is a frame of its own
        r, _, c0, _ = band
        vertices, shape, _, _ = _in_frame(grid, p, band)
        windows = p.parts - np.array([r, r, c0, c0], dtype=np.int64)
        _native.coverage_cells_cf(vertices, p.segments, shape, (r, c0), windows, (0, shape[0], shape[0]),
                                  threshold, p.index, into, threads)


def feature_calls(grid: RasterGrid, p: Placed, threshold: float, most_rows: int | None = None) -> list[tuple[Any, ...]]:
    """The feature's calls as `feature_cells` makes them, without lists to
    fill (for `_native.ZonalScan`): one on a grid of one frame, else one per
    band, each band a frame of its own; bands of at most ``most_rows`` rows
    when given (a raster read in strips of as many rows)."""
    if p.window is None:
        return []
    block = None if most_rows is None else min(band_rows(p.window), most_rows) * (p.window[3] - p.window[2])
    if grid.one_frame:
        call = _one_frame_call(grid, p, threshold, None)[:-1]
        if block is not None:
            first, end, _ = call[5]
            call = call[:5] + ((first, end, band_rows(p.window, block)),) + call[6:]
        return [call]
    out = []
    for band in bands(p.window, block):
        r, _, c0, _ = band
        vertices, shape, _, _ = _frame(grid, p, band)
        windows = np.ascontiguousarray(p.parts - np.array([r, r, c0, c0], dtype=np.int64))
        out.append((vertices, p.segments, shape, (r, c0), windows, (0, shape[0], shape[0]), threshold, p.index))
    return out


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
                if cells >= 2 * threads * BLOCK_CELLS:
                    yield from flush()
                continue
        yield from flush()
        feature_cells(grid, p, threshold, threads, into)
        yield into
    yield from flush()


def block_gradient(grid: RasterGrid, p: Placed, block: Window, adjoint: np.ndarray, workers: int = 1) -> np.ndarray:
    """Gradient of sum(adjoint * coverage of the block) with respect to the
    feature's vertices, in the caller's (x, y), on ``workers`` threads of the
    native pool."""
    vertices, shape, origin, per_cell = _in_frame(grid, p, block)
    d_frame = np.zeros_like(vertices)
    _native.voxelize_backward_cf(vertices, p.segments, np.ascontiguousarray(adjoint, dtype=np.float64),
                                 d_frame, shape, origin, workers=workers)
    d_cells = d_frame * per_cell  # d(frame)/d(cell)
    # row = (y - f) / e, col = (x - c) / a
    return np.stack([d_cells[:, 1] / grid.a, d_cells[:, 0] / grid.e], axis=1)


def run(work: Callable[[Placed, Window], _R], jobs: list[tuple[Placed, Window]]) -> Iterator[_R]:
    """``work`` on every job, results in the jobs' order: one block at a time,
    each spread over the native pool by the kernel call in ``work``."""
    yield from (work(p, b) for p, b in jobs)
