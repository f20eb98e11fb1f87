"""Zonal statistics: each feature's cells (the exact fractions of its cell
lists) summarised natively over a raster read where it lies, every leading
step (time, band) in the same pass over the cells.

Operations take exactextract's names and meanings: a cell counts when its
fraction is positive and its value is not masked, NaN or ``nodata``; sums
weigh each value by its fraction c (and by the ``weights`` raster's w).
"""

from __future__ import annotations

import re
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from .. import _native  # type: ignore[attr-defined]
from ._grid import RasterGrid

#: Operations of one number per feature (and step).
SCALAR = ("count", "sum", "mean", "min", "max", "median", "quantile", "mode", "majority", "minority", "variety",
          "variance", "stdev", "coefficient_of_variation", "weighted_mean", "weighted_sum")
#: Operations of an array per feature (and step): per counted cell, or per distinct value (ascending, as "unique").
LISTS = ("cell_id", "coverage", "values", "center_x", "center_y", "unique", "frac", "weighted_frac")
OPERATIONS = SCALAR + LISTS
#: Operations with a gradient with respect to the vertices (gradient=True).
LINEAR = ("sum", "mean", "weighted_sum", "weighted_mean")
_WEIGHTED = ("weighted_mean", "weighted_sum", "weighted_frac")
_HISTOGRAM = ("unique", "frac", "weighted_frac")

# Columns of _native.zonal_summaries' table.
_COLUMNS = {name: i for i, name in enumerate(("count", "sum", "weighted_count", "weighted_sum", "min", "max",
                                              "variance", "weighted_variance", "mode", "minority", "variety"))}


def operations(stats: Any, q: Any) -> list[tuple[str, str, float | None]]:
    """(output name, operation, quantile) of each requested statistic:
    names, or "quantile(q=0.25)" as exactextract writes them; ``q`` (a number
    or a sequence) serves a plain "quantile"."""
    if isinstance(stats, str):
        stats = (stats,)
    out: list[tuple[str, str, float | None]] = []
    for s in stats:
        if not isinstance(s, str):
            raise ValueError(f"stats: each statistic is a name, got {s!r}")
        m = re.fullmatch(r"\s*(\w+)\s*(?:\(\s*q\s*=\s*([^)]*)\))?\s*", s)
        name = m.group(1) if m else s
        if name not in OPERATIONS:
            raise ValueError(f"stats: unknown operation {s!r}; expected some of {', '.join(OPERATIONS)}")
        if name == "quantile":
            given = m.group(2) if m else None
            qs = [given] if given is not None else ([] if q is None else list(np.atleast_1d(q)))
            if not qs:
                raise ValueError("q: the quantile operation needs q= (a number in [0, 1]), e.g. quantile(q=0.25)")
            for value in qs:
                try:
                    v = float(value)
                except (TypeError, ValueError):
                    raise ValueError(f"q must be a number in [0, 1], got {value!r}") from None
                if not 0.0 <= v <= 1.0:
                    raise ValueError(f"q must be a number in [0, 1], got {value!r}")
                label = f"quantile_{round(v * 100, 6):g}"
                out.append((label, "quantile", v))
        elif name == "median":
            out.append(("median", "quantile", 0.5))
        else:
            out.append((name, "mode" if name == "majority" else name, None))
    return out


def _planes(raster: Any, name: str) -> tuple[np.ndarray, np.ndarray | None, tuple[int, ...]]:
    """(steps, rows, cols) view of the raster's values (no copy where NumPy
    can reshape in place), its mask as bytes (or None) and its leading shape."""
    mask = np.ma.getmask(raster) if np.ma.isMaskedArray(raster) else np.ma.nomask
    data = np.ma.getdata(raster) if np.ma.isMaskedArray(raster) else raster
    try:
        data = np.asarray(data)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be an array of numbers, got {type(raster).__name__}") from None
    if data.dtype.kind not in "biuf" or data.dtype.itemsize not in (1, 2, 4, 8) or data.dtype.byteorder == ">":
        raise ValueError(f"{name} must hold numbers (integers, floats or booleans), got {data.dtype}")
    if data.ndim < 2 or 0 in data.shape:
        raise ValueError(f"{name} must be a non-empty array (..., rows, cols), got shape {data.shape}")
    lead = data.shape[:-2]
    planes = data.reshape((-1,) + data.shape[-2:])
    if mask is np.ma.nomask:
        return planes, None, lead
    mask = np.broadcast_to(mask, data.shape).reshape(planes.shape)
    return planes, mask.view(np.uint8), lead


def _nodata(value: Any, name: str) -> float | None:
    if value is None:
        return None
    try:
        out = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number or None, got {value!r}") from None
    return None if np.isnan(out) else out  # NaN is always left out


class Zonal:
    """The statistics of one call: each feature's native table kept as it
    comes, the numbers derived for all features at once by `result`; only
    array-valued operations are made feature by feature."""

    def __init__(self, ops: list[tuple[str, str, float | None]], n: int, lead: tuple[int, ...]) -> None:
        self.ops, self.n, self.lead = ops, n, lead
        self.quantiles = [p for _, op, p in ops if op == "quantile"]
        names = {op for _, op, _ in ops}
        self.histogram = bool(names & set(_HISTOGRAM))
        self.lists = bool(names & {"cell_id", "coverage", "values", "center_x", "center_y"})
        steps = int(np.prod(lead)) if lead else 1
        self.tables = np.full((n, steps, len(_COLUMNS) + len(self.quantiles)), np.nan)
        self.whole = False  # whether the values are whole numbers (quantiles then truncated)
        self.arrays = {label: np.empty((n, *lead), dtype=object) for label, op, _ in ops if op in LISTS}

    def add(self, i: int, table: np.ndarray, histograms: list[Any], valid: np.ndarray | None,
            cells: tuple[np.ndarray, np.ndarray, np.ndarray], planes: np.ndarray, grid: RasterGrid,
            at: tuple[np.ndarray, np.ndarray]) -> None:
        self.tables[i] = table
        self.whole = planes.dtype.kind in "biu"
        if not self.arrays:
            return
        col = _COLUMNS
        count, wcount = table[:, col["count"]], table[:, col["weighted_count"]]
        row, column, fraction = cells
        for label, op, _ in self.ops:
            if label not in self.arrays:
                continue
            per_step = []
            for s in range(table.shape[0]):
                if op in _HISTOGRAM:
                    values, cover, weighted = histograms[s]
                    with np.errstate(invalid="ignore", divide="ignore"):
                        item = {"unique": values, "frac": cover / count[s], "weighted_frac": weighted / wcount[s]}[op]
                else:
                    assert valid is not None
                    v = valid[s]
                    r, c = row[v], column[v]
                    if op == "values":
                        item = planes[s][at[0][v], at[1][v]]
                    elif op == "coverage":
                        item = fraction[v]
                    elif op == "cell_id":
                        item = r.astype(np.int64) * grid.cols + c
                    elif op == "center_x":
                        item = grid.c + (c + 0.5) * grid.a
                    else:
                        item = grid.f + (r + 0.5) * grid.e
                per_step.append(item)
            flat = self.arrays[label][i].reshape(-1) if self.lead else None
            if flat is None:
                self.arrays[label][i] = per_step[0]
            else:
                for s, item in enumerate(per_step):
                    flat[s] = item

    def per_value(self, histograms: list[Any]) -> None:
        """The per-value arrays of every feature and step from their (values, coverage, weighted
        coverage), feature by feature, steps in order."""
        col = _COLUMNS
        steps = self.tables.shape[1]
        for label, op, _ in self.ops:
            if op not in _HISTOGRAM:
                continue
            flat = self.arrays[label].reshape(-1)  # (features, ...leading) in order: feature, then step
            for k, (values, cover, weighted) in enumerate(histograms):
                table = self.tables[k // steps, k % steps]
                with np.errstate(invalid="ignore", divide="ignore"):
                    flat[k] = {"unique": values, "frac": cover / table[col["count"]],
                               "weighted_frac": weighted / table[col["weighted_count"]]}[op]

    def result(self) -> dict[str, np.ndarray]:
        """Every operation's results, (features, ...leading), in the order asked."""
        t = self.tables
        col = _COLUMNS
        count, total = t[..., col["count"]], t[..., col["sum"]]
        wcount, wsum = t[..., col["weighted_count"]], t[..., col["weighted_sum"]]
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = total / count
            stdev = np.sqrt(t[..., col["variance"]])
            named = {"count": count, "sum": total, "mean": mean, "min": t[..., col["min"]],
                     "max": t[..., col["max"]], "mode": t[..., col["mode"]], "minority": t[..., col["minority"]],
                     "variety": t[..., col["variety"]], "variance": t[..., col["variance"]], "stdev": stdev,
                     "coefficient_of_variation": stdev / mean, "weighted_sum": wsum, "weighted_mean": wsum / wcount}
        out: dict[str, np.ndarray] = {}
        k = 0
        for label, op, _ in self.ops:
            if label in self.arrays:
                out[label] = self.arrays[label]
                continue
            if op == "quantile":
                value = t[..., len(col) + k]
                k += 1
                if self.whole:  # a quantile of whole values is one of their type, as exactextract's
                    value = np.trunc(value)
            else:
                value = named[op]
            out[label] = np.ascontiguousarray(value.reshape((self.n, *self.lead)))
        return out


def summarize(z: Zonal, i: int, cells: tuple[np.ndarray, np.ndarray, np.ndarray], planes: np.ndarray,
              mask: np.ndarray | None, nodata: float | None, weights: tuple[np.ndarray, np.ndarray | None,
                                                                              float | None] | None,
              grid: RasterGrid, at: tuple[np.ndarray, np.ndarray] | None = None) -> None:
    """Feature i's statistics into ``z``: its cells (row, col, fraction in
    the grid) read from ``planes`` at ``at`` (row and column in the planes;
    the cells' own by default)."""
    row, col, fraction = cells
    pr, pc = at if at is not None else (row, col)
    w, wmask, wnodata = weights if weights is not None else (None, None, None)
    table, histograms, valid = _native.zonal_summaries(planes, mask, nodata, w, wmask, wnodata, pr, pc, fraction,
                                                       z.quantiles, z.histogram, z.lists)
    z.add(i, table, histograms, valid, cells, planes, grid, (pr, pc))


#: Operations made of sums, extremes, moments and the coverage of each
#: distinct value: accumulated while the cells are scanned, band by band,
#: without lists (`scan`).
STREAMED = ("count", "sum", "mean", "min", "max", "variance", "stdev", "coefficient_of_variation", "weighted_sum",
            "weighted_mean", "quantile", "mode", "minority", "variety", "unique", "frac", "weighted_frac")
#: Of those, the ones read from each feature's coverage per distinct value.
_DISTRIBUTION = ("quantile", "mode", "minority", "variety") + _HISTOGRAM


def streamed(ops: Sequence[tuple[str, str, float | None]]) -> bool:
    return all(op in STREAMED for _, op, _ in ops)


def scan(z: Zonal, grid: RasterGrid, placed: list[Any], threshold: float, threads: int, planes: np.ndarray | None,
         mask: np.ndarray | None, nodata: float | None, weights: Any, read: Any = None, max_cells: int = 0,
         report: Any = None, align: int = 1, dtype: Any = None, blocks: Any = None) -> None:
    """The statistics of `STREAMED` operations into ``z``, accumulated as
    each feature's bands of cells are computed (no cell lists; the
    distribution of values as each band's coverage per distinct value), every
    feature's bands tasks of the one scheduler. The raster is ``planes`` in
    memory, or read row by row in order, ``read(first, end, out)`` filling
    ``out`` (steps, end - first, cols; of ``dtype``): never more than
    ``max_cells`` cells held, each read of whole blocks of the file
    (``align`` rows) where they fit. Bands are cut to a quarter of a read's
    rows; those that end past a read keep their rows for the next. Their
    sums merge (to rounding) as the raster's in memory do. ``blocks``:
    (block rows, block cols, which blocks to read, from `needed_blocks`);
    ``read(first, end, out, c0, c1)`` then fills columns [c0, c1) of those
    rows, and the cells of blocks no feature covers are never read."""
    from ._windows import feature_calls

    steps = int(np.prod(z.lead)) if z.lead else 1
    row_cells = grid.cols * steps
    # Rows read at a time, and the most rows of a band (a quarter of them): a band left over
    # from one read is kept for the next, so that at most 1.25 reads' rows are held.
    rows = max(1, int(max_cells / (1.25 * row_cells)))
    if align > 1 and rows >= align:
        rows -= rows % align  # reads start and end on the file's blocks: none decoded twice
    calls = [c for p in placed for c in feature_calls(grid, p, threshold, None if read is None else max(1, rows // 4))]
    histogram = any(op in _DISTRIBUTION for _, op, _ in z.ops)
    native = _native.ZonalScan(calls, len(placed), steps, histogram, z.quantiles, z.histogram)
    table = native.bands()  # feature, call, band, first row, end row, window cells
    w, wm, wn = weights if weights is not None else (None, None, None)
    moments = any(op in ("variance", "stdev", "coefficient_of_variation") for _, op, _ in z.ops)
    if read is None:
        everything = np.arange(len(table), dtype=np.int64)
        if report is None:
            native.scan(planes, mask, nodata, w, wm, wn, 0, everything, moments, threads)
        else:  # features a hundredth at a time, told as they end
            n = len(placed)
            chunk = max(1, -(-n // 100))
            for a in range(0, n, chunk):
                b = min(a + chunk, n)
                native.scan(planes, mask, nodata, w, wm, wn, 0, everything[(table[:, 0] >= a) & (table[:, 0] < b)],
                            moments, threads)
                report(b, n)
    else:
        left = np.arange(len(table), dtype=np.int64)
        left = left[np.argsort(table[left, 3], kind="stable")]  # by first row
        bands_left = np.bincount(table[:, 0], minlength=len(placed)) if len(table) else np.zeros(len(placed), int)
        done = int((bands_left == 0).sum())
        held = max(1, rows // 4)
        buffer = None
        start = end = 0  # grid rows [start, end) are in buffer[:, :end - start]
        while len(left):
            first = int(table[left[0], 3])
            if first >= end:  # nothing kept is needed: read from the block of the next band
                start = end = first - first % align if align > 1 and rows >= align else first
            else:  # the rows still needed move to the top
                keep = end - first
                if buffer is not None:
                    buffer[:, :keep] = buffer[:, first - start:end - start]
                start = first
            stop = min(grid.rows, end + rows)
            if buffer is None:
                buffer = np.empty((steps, min(rows + held, grid.rows), grid.cols), dtype=dtype)  # no more than the grid
            if blocks is None:
                read(end, stop, buffer[:, end - start:stop - start])
            else:
                _read_blocks(read, blocks, grid.cols, end, stop, buffer[:, end - start:stop - start])
            end = stop
            ready = table[left, 4] <= end
            which = np.sort(left[ready])  # each feature's bands in order
            view = buffer[:, :end - start]
            native.scan(view, None, nodata, None if w is None else w[:, start:end],
                        None if wm is None else wm[:, start:end], wn, start, which, moments, threads)
            left = left[~ready]
            bands_left -= np.bincount(table[which, 0], minlength=len(placed))
            if report is not None:
                now = int((bands_left == 0).sum())
                if now != done and now != len(placed):
                    done = now
                    report(done, len(placed))
        if report is not None:
            report(len(placed), len(placed))
    z.tables = native.table()
    z.whole = np.dtype(planes.dtype if planes is not None else dtype).kind in "biu"
    if z.histogram:
        z.per_value(native.histograms())


def block_shape(dataset: Any) -> tuple[int, int]:
    """Rows and columns of a rasterio dataset's blocks ((1, 1) when unknown)."""
    try:
        rows, cols = dataset.block_shapes[0]
        return max(1, int(rows)), max(1, int(cols))
    except (AttributeError, IndexError, TypeError, ValueError):
        return 1, 1


def block_rows(dataset: Any) -> int:
    """Rows of a rasterio dataset's blocks (1 when unknown)."""
    return block_shape(dataset)[0]


#: Rasters of at most this many blocks are read whole.
FEW_BLOCKS = 32


def needed_blocks(grid: RasterGrid, placed: list[Any], block: tuple[int, int]) -> np.ndarray:
    """Which blocks (``block`` rows by cols of cells, numbered from the
    grid's first cell) hold a cell that some feature may cover: those that a
    segment comes within half a cell of, and those wholly inside a feature.
    Any other block meets no boundary, so it lies wholly outside every
    feature and none of its cells is read: oceans and the empty corners of
    features' windows are never decoded."""
    bh, bw = block
    shape = (-(-grid.rows // bh), -(-grid.cols // bw))
    # Strips of whole rows decode whole, and rows without features are skipped anyway; a few blocks
    # cost less to decode than to sort out.
    if shape[1] == 1 or shape[0] * shape[1] <= FEW_BLOCKS:
        return np.ones(shape, dtype=bool)
    need = np.zeros(shape, dtype=bool)
    size = np.array([bh, bw], dtype=np.float64)
    centers = (np.arange(shape[0]) + 0.5) * bh
    crossings = []  # (block row, column, direction) where a segment crosses a row of the blocks' centres
    for a, b in _segment_ends([p for p in placed if p.window is not None and len(p.segments)]):
        _mark_segments(need, a / size, b / size, 0.5 / size)
        # Half-open in the row (a vertex on a centres' row counts once): the rows in [lower end, upper end).
        low, high = np.minimum(a[:, 0], b[:, 0]), np.maximum(a[:, 0], b[:, 0])
        first = np.searchsorted(centers, low, side="left")
        count = np.searchsorted(centers, high, side="left") - first
        which = np.repeat(np.arange(len(a)), count)
        row = first[which] + np.arange(len(which)) - np.repeat(np.cumsum(count) - count, count)
        (ya, xa), (yb, xb) = a[which].T, b[which].T
        y = centers[row]
        crossings.append((row, xa + (y - ya) * (xb - xa) / (yb - ya), np.where(ya < yb, 1.0, -1.0)))
    if crossings:
        row, x, sign = (np.concatenate(c) for c in zip(*crossings))
        order = np.lexsort((x, row))
        row, x, sign = row[order], x[order], sign[order]
        bounds = np.searchsorted(row, np.arange(shape[0] + 1))
        cols = (np.arange(shape[1]) + 0.5) * bw
        for t in np.flatnonzero(np.diff(bounds)).tolist():
            lo, hi = bounds[t], bounds[t + 1]
            # The winding number right of each crossing, then at each block's centre.
            right = np.concatenate([np.cumsum(sign[lo:hi][::-1])[::-1], [0.0]])
            need[t] |= right[np.searchsorted(x[lo:hi], cols, side="right")] != 0
    return need


def _segment_ends(placed: list[Any], most: int = 1 << 13) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """The two ends (row, col) of the features' segments, some thousands at a
    time: small features together, a large one in pieces; the arrays of all at
    once would outweigh the raster's strip."""
    group: list[np.ndarray] = []
    held = 0
    for p in placed:
        for k in range(0, len(p.segments), most):
            ends = p.cells[p.segments[k:k + most]]  # segments by 2 ends by (row, col)
            group.append(ends)
            held += len(ends)
            if held >= most:
                both = np.concatenate(group)
                yield both[:, 0], both[:, 1]
                group, held = [], 0
    if group:
        both = np.concatenate(group)
        yield both[:, 0], both[:, 1]


def _mark_segments(need: np.ndarray, a: np.ndarray, b: np.ndarray, margin: np.ndarray) -> None:
    """Marks in ``need`` the blocks that segments from ``a`` to ``b`` (in
    blocks) come within ``margin`` of: each cut into pieces of at most a
    quarter of a block along either axis, each piece marking the blocks of
    its box (at most three along an axis)."""
    shape = np.array(need.shape)
    # Most segments lie, margin and all, within one block: marked at once.
    lo, hi = np.floor(np.minimum(a, b) - margin), np.floor(np.maximum(a, b) + margin)
    one = np.all((lo == hi) & (lo >= 0) & (lo < shape), axis=1)
    need[lo[one, 0].astype(np.int64), lo[one, 1].astype(np.int64)] = True
    a, b = a[~one], b[~one]
    # Each cut to the blocks widened by one (the margin is at most half a block): what lies
    # farther marks nothing, and the pieces of a long segment stay few.
    d = b - a
    with np.errstate(divide="ignore", invalid="ignore"):
        near, far = (-1 - a) / d, (shape + 1 - a) / d
    flat = d == 0
    within = ((a >= -1) & (a <= shape + 1))[flat]
    near[flat], far[flat] = np.where(within, -np.inf, np.inf), np.inf  # along the box, or wholly beside it
    enter = np.maximum(np.minimum(near, far).max(axis=1), 0.0)
    leave = np.minimum(np.maximum(near, far).min(axis=1), 1.0)
    meets = enter <= leave
    a, b = a[meets] + d[meets] * enter[meets, None], a[meets] + d[meets] * leave[meets, None]
    pieces = np.maximum(np.ceil(4 * np.abs(b - a).max(axis=1)).astype(np.int64), 1)
    k = np.repeat(pieces, pieces)
    t = (np.arange(len(k)) - np.repeat(np.cumsum(pieces) - pieces, pieces)) / k
    start = np.repeat(a, pieces, axis=0)
    step = np.repeat(b - a, pieces, axis=0)
    p, q = start + step * t[:, None], start + step * (t + 1 / k)[:, None]
    last = shape - 1
    lo = np.clip(np.floor(np.minimum(p, q) - margin), 0, last).astype(np.int64)
    hi = np.clip(np.floor(np.maximum(p, q) + margin), 0, last).astype(np.int64)
    for dr in range(3):
        for dc in range(3):
            need[np.minimum(lo[:, 0] + dr, hi[:, 0]), np.minimum(lo[:, 1] + dc, hi[:, 1])] = True


def _spans(row: np.ndarray, width: int, cols: int) -> tuple[tuple[int, int], ...]:
    """Column spans [c0, c1) of the runs of needed blocks in a row of them."""
    edges = np.diff(np.concatenate(([0], row.view(np.int8), [0])))
    return tuple((int(a) * width, min(int(b) * width, cols))
                 for a, b in zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)))


def _read_blocks(read: Any, blocks: tuple[int, int, np.ndarray], cols: int, first: int, end: int,
                 out: np.ndarray) -> None:
    """Rows [first, end) into ``out``, only over the needed blocks: block rows
    of the same spans of columns in one read each, so that every read
    decodes as many blocks at once as it can (GDAL's threads share them)."""
    bh, bw, need = blocks
    groups: list[list[Any]] = []  # [first row, end row, spans]
    for t in range(first // bh, -(-end // bh)):
        spans = _spans(need[t], bw, cols)
        r0, r1 = max(first, t * bh), min(end, (t + 1) * bh)
        if groups and groups[-1][2] == spans:
            groups[-1][1] = r1
        else:
            groups.append([r0, r1, spans])
    for r0, r1, spans in groups:
        for c0, c1 in spans:
            read(r0, r1, out[:, r0 - first:r1 - first, c0:c1], c0, c1)


def is_dataset(raster: Any) -> bool:
    """Whether ``raster`` is an open rasterio dataset (read window by window)."""
    return all(hasattr(raster, k) for k in ("read", "transform", "count", "height", "width", "nodata"))


def bands_of(dataset: Any, band: Any) -> list[int]:
    """The bands of ``dataset`` to read: ``band`` (a number, 1 by default, or
    a sequence of them), each checked against the file's."""
    chosen = [1] if band is None else [band] if isinstance(band, (int, np.integer)) else list(band)
    if not chosen or any(isinstance(b, bool) or not isinstance(b, (int, np.integer)) for b in chosen):
        raise ValueError(f"band must be a whole number or a sequence of them, got {band!r}")
    wrong = [int(b) for b in chosen if not 1 <= b <= dataset.count]
    if wrong:
        raise ValueError(f"band must lie in 1..{dataset.count} (the dataset's bands), got {wrong[0]}")
    return [int(b) for b in chosen]


def gathered(dataset: Any, bands: list[int], windows: Any, row: np.ndarray, col: np.ndarray,
             max_cells: int) -> tuple[np.ndarray, tuple[np.ndarray, np.ndarray]]:
    """The values of a feature's cells in ``bands`` of ``dataset``, as
    (bands, 1, #cells) in the file's type, read over the feature's joined
    part ``windows`` in blocks of at most ``max_cells`` cells; and where each
    cell sits in them."""
    from rasterio.windows import Window

    out = np.empty((len(bands), 1, len(row)), dtype=dataset.dtypes[bands[0] - 1])
    # The lists run by row: each block's cells are one slice of them, taken a
    # million at a time (their indices would cost more than the block's values).
    by_row = bool(np.all(row[:-1] <= row[1:]))
    cells = min(int(max_cells), 1 << 22)
    piece = 1 << 20
    for r0, r1, c0, c1 in windows:
        step = max(1, cells // max(c1 - c0, 1))
        for a in range(int(r0), int(r1), step):
            b = min(a + step, int(r1))
            if by_row:
                lo, hi = (int(k) for k in np.searchsorted(row, (a, b)))
                spans = [(k, min(k + piece, hi)) for k in range(lo, hi, piece)]
            else:
                spans = [(0, len(row))]
            block = None
            for lo, hi in spans:
                r, c = row[lo:hi], col[lo:hi]
                inside = (r >= a) & (r < b) & (c >= c0) & (c < c1)
                if not inside.any():
                    continue
                if block is None:
                    block = dataset.read(bands, window=Window(int(c0), a, int(c1 - c0), b - a))
                if inside.all():
                    out[:, 0, lo:hi] = block[:, r - a, c - c0]
                else:
                    k = lo + np.flatnonzero(inside)
                    out[:, 0, k] = block[:, row[k] - a, col[k] - c0]
            del block
    return out, (np.zeros(len(row), dtype=np.int32), np.arange(len(row), dtype=np.int32))


def weights_planes(weights: Any, shape: tuple[int, int], nodata: Any) -> tuple[np.ndarray, np.ndarray | None,
                                                                            float | None]:
    planes, mask, lead = _planes(weights, "weights")
    if lead or planes.shape[-2:] != shape:
        raise ValueError(f"weights must have the raster's (rows, cols) {shape}, got shape "
                         f"{np.shape(np.ma.getdata(weights))}")
    return planes, mask, _nodata(nodata, "weights_nodata")


def needs_weights(ops: Sequence[tuple[str, str, float | None]]) -> bool:
    return any(op in _WEIGHTED for _, op, _ in ops)


#: Dimension names read as rows (y) and columns (x) of an xarray raster.
Y_NAMES = ("y", "lat", "latitude")
X_NAMES = ("x", "lon", "longitude")


class Labelled:
    """An xarray raster as arrays: values (..., y, x) in place, the transform
    its coordinates imply, whether its longitudes run 0..360, and what
    labels the result."""

    def __init__(self, raster: Any) -> None:
        dims = [str(d) for d in raster.dims]
        ydim = next((d for d in dims if d.lower() in Y_NAMES), None)
        xdim = next((d for d in dims if d.lower() in X_NAMES), None)
        if ydim is None or xdim is None:
            raise ValueError(f"raster: dims {tuple(dims)} cannot be read as y/x (name them y and x, or lat and lon)")
        da = raster.transpose(..., ydim, xdim)
        step = []
        for dim in (xdim, ydim):
            c = np.asarray(da[dim].values, dtype=np.float64)
            if c.ndim != 1 or len(c) < 2:
                raise ValueError(f"raster: {dim} needs at least two coordinates to give the cell size")
            d = (c[-1] - c[0]) / (len(c) - 1)
            if d == 0 or not np.allclose(np.diff(c), d, rtol=1e-6, atol=0):
                raise ValueError(f"raster: the {dim} coordinates are not evenly spaced")
            step.append((c[0], d))
        (x0, dx), (y0, dy) = step
        self.transform = (dx, 0.0, x0 - dx / 2, 0.0, dy, y0 - dy / 2)
        # Longitude coordinates say the raster is geographic, whatever the shapes.
        self.geographic = xdim.lower() in ("lon", "longitude")
        self.array, self.ydim = da, ydim
        # Values held by NumPy are read in place; a file's (opened lazily) or dask's are read when asked.
        self.in_memory = isinstance(da.variable._data, np.ndarray)
        self.shape = (int(da.shape[-2]), int(da.shape[-1]))
        self.lead_shape = tuple(int(n) for n in da.shape[:-2])
        self.lead = [str(d) for d in da.dims[:-2]]
        self.coords = {d: da[d] for d in self.lead if d in da.coords}

    @property
    def values(self) -> np.ndarray:
        """Every value (..., y, x): a view of NumPy's, else read whole."""
        data = self.array.variable._data
        return data if isinstance(data, np.ndarray) else np.asarray(self.array.values)

    def rows(self, first: int, end: int, out: np.ndarray) -> None:
        """Rows [first, end) of every step into ``out`` (steps, end - first, x): all that is read of a lazy array."""
        part = np.asarray(self.array.isel({self.ydim: slice(first, end)}).values)
        out[...] = part.reshape((-1,) + part.shape[-2:])

    def dataset(self, out: dict[str, Any]) -> Any:
        import xarray as xr

        variables = {}
        for name, value in out.items():
            if isinstance(value, np.ndarray):
                variables[name] = (("feature", *self.lead), value)
        return xr.Dataset(variables, coords=self.coords)


#: Suffixes of files opened with xarray (NetCDF and HDF5; a Zarr store is a directory, or a path ending .zarr).
CUBES = (".nc", ".nc4", ".netcdf", ".cdf", ".h5", ".hdf5", ".zarr")


def is_cube(path: str) -> bool:
    import os

    if os.path.splitext(path.rstrip("/\\"))[1].lower() in CUBES:
        return True
    return os.path.isdir(path) and any(os.path.exists(os.path.join(path, k)) for k in (".zgroup", "zarr.json"))


def open_cube(path: str, max_cells: int) -> Any:
    """A NetCDF file or Zarr store as a lazy xarray Dataset: nothing read but
    its coordinates; with dask installed, its variables chunked in strips of
    whole rows of about ``max_cells`` cells (all steps), which each read
    computes one at a time."""
    import importlib.util
    import os

    from .._optional import require

    xr = require("xarray", "xarray", "reading NetCDF or Zarr", "xarray")
    zarr = path.rstrip("/\\").lower().endswith(".zarr") or os.path.isdir(path)
    try:
        if zarr:
            opened = xr.open_zarr(path, chunks=None)
        else:
            opened = xr.open_dataset(path, chunks=None)
    except Exception as e:  # the engines' own errors name what they could not read
        raise ValueError(f"raster: cannot read {path}: {' '.join(str(e).split())}") from None
    if importlib.util.find_spec("dask") is None:
        return opened
    chunks: dict[str, int] = {}
    for variable in opened.data_vars.values():
        dims = [str(d) for d in variable.dims]
        ydim = next((d for d in dims if d.lower() in Y_NAMES), None)
        xdim = next((d for d in dims if d.lower() in X_NAMES), None)
        if ydim is None or xdim is None:
            continue
        steps = int(np.prod([variable.sizes[d] for d in dims if d not in (ydim, xdim)] or [1]))
        rows = max(1, int(max_cells) // max(1, steps * variable.sizes[xdim]))
        chunks[ydim] = min(chunks.get(ydim, rows), rows)
    return opened.chunk(chunks) if chunks else opened


def spatial_variables(dataset: Any) -> dict[str, Any]:
    """The variables of an xarray Dataset with dims read as y and x (bounds and CRS variables are not)."""
    out = {}
    for name, variable in dataset.data_vars.items():
        dims = [str(d).lower() for d in variable.dims]
        if any(d in Y_NAMES for d in dims) and any(d in X_NAMES for d in dims):
            out[str(name)] = variable
    return out


def is_xarray(raster: Any) -> bool:
    return hasattr(raster, "dims") and hasattr(raster, "coords") and hasattr(raster, "transpose")
