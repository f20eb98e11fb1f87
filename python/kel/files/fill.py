"""Filled regions as a file means them, made into loops whose winding numbers
are the region's coverage: 1 inside, 0 outside.

A file says what its loops are in one of three ways, the `Shape.rule`, or
says nothing (``"as-drawn"``: loops of unknown role, left as they run, for
`kel.geometry.check_orientation` to judge):

- ``"polygon"`` (GeoJSON): the first ring is the exterior, the others are its
  holes, whatever direction they run in (RFC 7946 asks readers not to reject
  clockwise rings, and Natural Earth's run clockwise).
- ``"nonzero"`` (SVG's default fill rule): directions matter as drawn, but
  filling does not depend on the overall direction, so a shape whose net
  winding is negative is turned over as a whole.
- ``"evenodd"`` (SVG): directions do not matter; loops nested an even number
  of times are outlines, the others holes.

The grid adds winding numbers, so shapes that overlap count twice where they
do; `unite` merges them (through shapely, an optional dependency) into one
region first.
"""

from __future__ import annotations

import gc
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from types import ModuleType
from typing import Any

import numpy as np

from .. import geometry
from .._optional import require
from ._checks import ReadWarning

__all__ = ["RULES", "Shape", "directions", "laid_end_to_end", "loop_counts", "loop_keeps", "loop_lengths",
           "next_points", "orient", "orient_all", "paused_gc", "region", "ring_areas", "ring_offsets", "unite"]

RULES = ("polygon", "nonzero", "evenodd", "as-drawn")


class Shape:
    """The closed loops of one filled shape (#P by 2 each, the closing point not
    repeated) and the rule that says which parts of it are inside.

    A shape is given either as its list of loops, or as loops r0..r1-1 of
    loops laid end to end in one array (``source``: points #P by 2 and
    offsets, loop k being points[offsets[k]:offsets[k+1]]), as a reader of
    many small shapes makes them: the list is made only when asked for, and
    `orient_all` takes many shapes of one source without a per-shape step."""

    __slots__ = ("_loops", "source", "rule")

    def __init__(self, loops: list[np.ndarray] | None = None, rule: str = "as-drawn", *,
                 source: tuple[np.ndarray, np.ndarray, int, int] | None = None) -> None:
        if (loops is None) == (source is None):
            raise ValueError("a shape needs either its loops or its source")
        self._loops = loops
        self.source = source
        self.rule = rule

    @property
    def loops(self) -> list[np.ndarray]:
        if self._loops is None:
            assert self.source is not None
            points, offsets, r0, r1 = self.source
            at = offsets[r0:r1 + 1].tolist()
            self._loops = [points[a:b] for a, b in zip(at[:-1], at[1:])]
        return self._loops

    def __len__(self) -> int:
        """The number of loops."""
        return len(self._loops) if self.source is None else self.source[3] - self.source[2]

    def __repr__(self) -> str:
        return f"Shape({len(self)} loops, rule={self.rule!r})"


def _shared_source(shapes: list[Shape]) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """(points, offsets, indices of the shapes' loops in order) when every
    shape is a range of loops of one source; else None."""
    if not shapes or any(s.source is None for s in shapes):
        return None
    points, offsets = shapes[0].source[:2]  # type: ignore[index]
    if any(s.source[0] is not points or s.source[1] is not offsets for s in shapes):  # type: ignore[index]
        return None
    r0 = np.array([s.source[2] for s in shapes], dtype=np.int64)  # type: ignore[index]
    r1 = np.array([s.source[3] for s in shapes], dtype=np.int64)  # type: ignore[index]
    return points, offsets, _ranges(r0, r1)


def _ranges(r0: np.ndarray, r1: np.ndarray) -> np.ndarray:
    """r0[0]..r1[0]-1, then r0[1]..r1[1]-1, ... as one array."""
    lengths = r1 - r0
    starts = ring_offsets(lengths)
    return np.repeat(r0 - starts[:-1], lengths) + np.arange(starts[-1], dtype=np.int64)


def loop_counts(shapes: list[Shape]) -> np.ndarray:
    return np.array([len(s) for s in shapes], dtype=np.int64)


def laid_end_to_end(shapes: list[Shape]) -> tuple[np.ndarray, np.ndarray]:
    """The loops of all ``shapes`` in order as one ragged array: points (#P
    by 2 float64) and offsets (#L+1)."""
    shared = _shared_source(shapes)
    if shared is not None:
        points, offsets, loops = shared
        lengths = np.diff(offsets)[loops]
        out = ring_offsets(lengths)
        if len(loops) and np.array_equal(loops, np.arange(loops[0], loops[0] + len(loops))):
            a, b = int(offsets[loops[0]]), int(offsets[loops[-1] + 1])
            return points[a:b], out
        return points[_ranges(offsets[loops], offsets[loops] + lengths)], out
    loops_ = [loop for s in shapes for loop in s.loops]
    if not loops_:
        return np.empty((0, 2)), np.zeros(1, dtype=np.int64)
    return (np.concatenate(loops_).astype(np.float64, copy=False),
            ring_offsets([len(loop) for loop in loops_]))


def loop_lengths(shapes: list[Shape]) -> np.ndarray:
    """The number of points of every loop of ``shapes``, in order."""
    shared = _shared_source(shapes)
    if shared is not None:
        return np.diff(shared[1])[shared[2]]
    return np.array([len(loop) for s in shapes for loop in s.loops], dtype=np.int64)


@contextmanager
def paused_gc() -> Iterator[None]:
    """The cycle collector paused: building objects for many features next to
    a large parsed JSON tree (which holds no cycles) otherwise makes it walk
    that tree again and again, doubling the time of a read."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def ring_offsets(lengths: Any) -> np.ndarray:
    """Offsets (#L+1, int64) of loops of the given lengths laid end to end."""
    out = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=out[1:])
    return out


def next_points(offsets: np.ndarray) -> np.ndarray:
    """For each point of loops laid end to end, the index of the next point
    on its loop (the last point of a loop goes back to its first)."""
    out = np.arange(1, offsets[-1] + 1, dtype=np.int64)
    starts, ends = offsets[:-1], offsets[1:]
    some = ends > starts
    out[ends[some] - 1] = starts[some]
    return out


def ring_areas(points: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    """Signed area (counter-clockwise positive) of every loop laid end to end
    in ``points`` (loop k is points[offsets[k]:offsets[k+1]]), all at once."""
    lengths = np.diff(offsets)
    out = np.zeros(len(lengths))
    some = lengths > 0
    if not some.any():
        return out
    starts, ends = offsets[:-1][some], offsets[1:][some]
    # Each loop about its own mean point: large coordinates would cancel in the products.
    x = points[:, 0] - np.repeat(np.add.reduceat(points[:, 0], starts) / lengths[some], lengths[some])
    y = points[:, 1] - np.repeat(np.add.reduceat(points[:, 1], starts) / lengths[some], lengths[some])
    # x_i y_(i+1) - x_(i+1) y_i along the array; at each loop's last point the next is its first.
    cross = np.empty(len(x))
    np.subtract(x[:-1] * y[1:], x[1:] * y[:-1], out=cross[:-1])
    last = ends - 1
    cross[last] = x[last] * y[starts] - x[starts] * y[last]
    out[some] = 0.5 * np.add.reduceat(cross, starts)
    return out


def require_shapely(purpose: str) -> ModuleType:
    return require("shapely", "shapely", purpose)


def _area(loop: np.ndarray) -> float:
    return float(ring_areas(np.asarray(loop, dtype=np.float64), np.array([0, len(loop)]))[0])


def _segments(n: int) -> np.ndarray:
    idx = np.arange(n)
    return np.stack([idx, np.roll(idx, -1)], axis=1)


def _rule_code(rule: str) -> int:
    try:
        return RULES.index(rule)
    except ValueError:
        raise ValueError(f"unknown fill rule {rule!r}; expected one of {', '.join(RULES)}") from None


def loop_keeps(shapes: list[Shape], areas: np.ndarray) -> np.ndarray:
    """For every loop of ``shapes`` in order (``areas`` their signed areas),
    whether it runs as its role asks (outlines counter-clockwise, holes
    clockwise); the others are to be reversed. One pass over all loops, but
    for the loops of "evenodd" shapes of several loops, nested one by one."""
    counts = loop_counts(shapes)
    codes = np.array([_rule_code(s.rule) for s in shapes], dtype=np.int64)
    first = ring_offsets(counts)[:-1]
    of_loop = np.repeat(np.arange(len(shapes)), counts)
    code = codes[of_loop]
    rank = np.arange(len(areas)) - first[of_loop]
    keep = np.ones(len(areas), dtype=bool)
    polygon = code == RULES.index("polygon")
    keep[polygon] = (areas[polygon] >= 0) == (rank[polygon] == 0)
    totals = np.zeros(len(shapes))
    some = counts > 0
    if some.any():
        totals[some] = np.add.reduceat(areas, first[some])
    nonzero = code == RULES.index("nonzero")
    keep[nonzero] = totals[of_loop[nonzero]] >= 0
    evenodd = code == RULES.index("evenodd")
    keep[evenodd & (counts[of_loop] == 1)] = areas[evenodd & (counts[of_loop] == 1)] >= 0
    for i in np.flatnonzero((codes == RULES.index("evenodd")) & (counts > 1)).tolist():
        keep[first[i]:first[i] + counts[i]] = _nesting_signs(shapes[i].loops) >= 0
    return keep


def directions(shape: Shape) -> list[bool]:
    """For each loop of ``shape``, whether it runs as its role asks (outlines
    counter-clockwise, holes clockwise); the others are to be reversed."""
    return loop_keeps([shape], ring_areas(*laid_end_to_end([shape]))).tolist()


def reversed_order(offsets: np.ndarray, flip: np.ndarray) -> np.ndarray:
    """Indices that put the points of the loops marked ``flip`` in reverse
    order (each within its loop), the others as they are."""
    idx = np.arange(offsets[-1], dtype=np.int64)
    lengths = np.diff(offsets)
    of_point = np.repeat(np.arange(len(lengths)), lengths)
    turn = flip[of_point]
    idx[turn] = (offsets[:-1] + offsets[1:] - 1)[of_point[turn]] - idx[turn]
    return idx


def orient_all(shapes: list[Shape]) -> tuple[np.ndarray, np.ndarray]:
    """The loops of all ``shapes`` laid end to end (points #P by 2 float64 and
    offsets #L+1), each reversed where needed so that outlines run
    counter-clockwise and holes clockwise: `orient` of many shapes at once."""
    points, offsets = laid_end_to_end(shapes)
    keep = loop_keeps(shapes, ring_areas(points, offsets))
    if not keep.all():
        points = points[reversed_order(offsets, ~keep)]
    return points, offsets


def orient(shape: Shape) -> list[np.ndarray]:
    """The loops of ``shape``, reversed where needed so that outlines run
    counter-clockwise and holes clockwise."""
    return [loop if keep else loop[::-1] for loop, keep in zip(shape.loops, directions(shape))]


def _nesting_signs(loops: list[np.ndarray]) -> np.ndarray:
    """+1 for each loop that runs as its nesting depth asks (even depth
    counter-clockwise, odd depth clockwise), -1 for the others (0: no area)."""
    starts = np.cumsum([0] + [len(loop) for loop in loops[:-1]])
    segments = np.concatenate([_segments(len(loop)) + s for loop, s in zip(loops, starts)])
    indices = [s + np.arange(len(loop)) for loop, s in zip(loops, starts)]
    return geometry._loop_signs(np.concatenate(loops), segments, indices)[0]


def _winding(points: np.ndarray, loops: list[np.ndarray]) -> np.ndarray:
    """Winding number of each of #P points about the closed loops together."""
    total = np.zeros(len(points), dtype=np.int64)
    px, py = points[:, 0:1], points[:, 1:2]
    for loop in loops:
        a, b = loop, np.roll(loop, -1, axis=0)
        side = (b[:, 0] - a[:, 0]) * (py - a[:, 1]) - (px - a[:, 0]) * (b[:, 1] - a[:, 1])
        up = (a[:, 1] <= py) & (b[:, 1] > py) & (side > 0)
        down = (a[:, 1] > py) & (b[:, 1] <= py) & (side < 0)
        total += np.count_nonzero(up, axis=1) - np.count_nonzero(down, axis=1)
    return total


def region(shape: Shape):  # -> shapely geometry
    """The filled region of ``shape`` as a shapely (Multi)Polygon: the faces of
    its noded outlines whose winding number the rule counts as inside."""
    shapely = require_shapely("uniting overlapping shapes")
    loops = shape.loops
    if shape.rule == "polygon":
        polygon = shapely.Polygon(loops[0], loops[1:])
        if polygon.is_valid:
            return polygon
    elif len(loops) == 1:
        polygon = shapely.Polygon(loops[0])
        if polygon.is_valid:  # a simple loop fills its inside under either rule
            return polygon
    # One by one: loops of different lengths make no rectangular array.
    rings = [shapely.LineString(np.vstack([loop, loop[:1]])) for loop in loops]
    noded = shapely.node(shapely.multilinestrings(rings))
    faces = shapely.get_parts(shapely.polygonize(shapely.get_parts(noded)))
    if len(faces) == 0:
        return shapely.Polygon()
    probes = shapely.get_coordinates(shapely.point_on_surface(faces))
    winding = _winding(probes, loops)
    inside = winding % 2 == 1 if shape.rule in ("evenodd", "polygon") else winding != 0
    return shapely.union_all(faces[inside])


def _loops_of(geometry_) -> list[np.ndarray]:
    """Loops of a shapely (Multi)Polygon: exteriors counter-clockwise, holes clockwise."""
    shapely = require_shapely("uniting overlapping shapes")
    loops = []
    for polygon in shapely.get_parts(geometry_):
        if not isinstance(polygon, shapely.Polygon) or polygon.is_empty:
            continue
        polygon = shapely.geometry.polygon.orient(polygon, 1.0)
        for ring in [polygon.exterior, *polygon.interiors]:
            loops.append(np.asarray(ring.coords)[:-1])
    return loops


def _boxes(loops: list[np.ndarray]) -> np.ndarray:
    points = np.concatenate(loops)
    return np.concatenate([points.min(axis=0), points.max(axis=0)])


def _overlapping_boxes(boxes: np.ndarray) -> np.ndarray:
    """Indices of the boxes (#B by 4: x0 y0 x1 y1) whose interiors meet another's."""
    found = []
    for start in range(0, len(boxes), 512):  # in rows of 512, lest n^2 booleans fill the memory
        rows = boxes[start:start + 512]
        meet = np.all((rows[:, None, :2] < boxes[None, :, 2:]) & (boxes[None, :, :2] < rows[:, None, 2:]), axis=2)
        meet[np.arange(len(rows)), start + np.arange(len(rows))] = False
        found.append(start + np.flatnonzero(meet.any(axis=1)))
    return np.concatenate(found)


def _overlaps_itself(shape: Shape, oriented: list[np.ndarray]) -> bool:
    """Whether a shape's own loops count some of it twice: nested loops running
    the same way (which nonzero filling fills once)."""
    if shape.rule != "nonzero" or len(oriented) < 2:
        return False
    return bool(np.any(_nesting_signs(oriented) < 0))


def unite(shapes: list[Shape], name: str) -> tuple[list[np.ndarray], int]:
    """Loops of all ``shapes`` oriented by their rules, with the shapes that
    overlap (one another or themselves) merged into one region; and how many
    shapes were merged.

    Without shapely, shapes whose extents overlap are left as they are, with a
    `ReadWarning`.
    """
    oriented = [orient(shape) for shape in shapes]
    kept = [i for i, loops in enumerate(oriented) if loops]
    if not kept:
        return [], 0
    boxes = np.array([_boxes(oriented[i]) for i in kept])
    candidates = {kept[i] for i in _overlapping_boxes(boxes)}
    candidates |= {i for i in kept if _overlaps_itself(shapes[i], oriented[i])}
    if not candidates:
        return [loop for loops in oriented for loop in loops], 0
    try:
        shapely = require_shapely("uniting overlapping shapes")
    except ImportError:
        warnings.warn(f"{name}: {len(candidates)} shapes may overlap, and where they do the grid counts "
                      'them twice; with shapely (pip install "kel_ext[io]") they are united first',
                      ReadWarning, stacklevel=2)
        return [loop for loops in oriented for loop in loops], 0
    order = sorted(candidates)
    regions = np.array([region(shapes[i]) for i in order], dtype=object)
    merged = set()
    for i, r in zip(order, regions):
        # Noding moves crossings by rounding only: a real overlap differs by far more.
        if abs(r.area - sum(_area(loop) for loop in oriented[i])) > 1e-7 * r.area:
            merged.add(i)
    tree = shapely.STRtree(regions)
    left, right = tree.query(regions, predicate="intersects")
    for a, b in zip(left, right):
        # Shapes that only share a border meet in a line, of no area.
        least = min(regions[a].area, regions[b].area)
        if a < b and shapely.intersection(regions[a], regions[b]).area > 1e-9 * least:
            merged.update((order[a], order[b]))
    if not merged:
        return [loop for loops in oriented for loop in loops], 0
    union = shapely.union_all([r for i, r in zip(order, regions) if i in merged])
    loops = [loop for i, loops in enumerate(oriented) if i not in merged for loop in loops]
    return loops + _loops_of(union), len(merged)
