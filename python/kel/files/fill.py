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

import warnings
from dataclasses import dataclass
from types import ModuleType

import numpy as np

from .. import geometry
from .._optional import require
from ._checks import ReadWarning

__all__ = ["RULES", "Shape", "directions", "orient", "region", "unite"]

RULES = ("polygon", "nonzero", "evenodd", "as-drawn")


@dataclass
class Shape:
    """The closed loops of one filled shape (#P by 2 each, the closing point not
    repeated) and the rule that says which parts of it are inside."""

    loops: list[np.ndarray]
    rule: str


def require_shapely(purpose: str) -> ModuleType:
    return require("shapely", "shapely", purpose)


def _area(loop: np.ndarray) -> float:
    ring = loop - loop.mean(axis=0)  # large coordinates would cancel in the products
    x, y = ring[:, 0], ring[:, 1]
    return float(0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def _segments(n: int) -> np.ndarray:
    idx = np.arange(n)
    return np.stack([idx, np.roll(idx, -1)], axis=1)


def directions(shape: Shape) -> list[bool]:
    """For each loop of ``shape``, whether it runs as its role asks (outlines
    counter-clockwise, holes clockwise); the others are to be reversed."""
    loops = shape.loops
    if shape.rule == "as-drawn":
        return [True] * len(loops)
    if shape.rule == "polygon":
        return [(_area(loop) >= 0) == (i == 0) for i, loop in enumerate(loops)]
    if shape.rule == "nonzero":
        return [sum(_area(loop) for loop in loops) >= 0] * len(loops)
    if shape.rule == "evenodd":
        if len(loops) == 1:
            return [_area(loops[0]) >= 0]
        return [bool(sign >= 0) for sign in _nesting_signs(loops)]
    raise ValueError(f"unknown fill rule {shape.rule!r}; expected one of {', '.join(RULES)}")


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
