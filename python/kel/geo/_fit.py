"""Where `kel rasterize` lays a grid that it fits around the shape (no
--bounds), and what it says of the shape's parts on the way.

The grid holds every part of the shape: nothing is dropped. Two kinds of
input would leave the bulk of the shape a sliver of such a grid, and the fit
deals with each:

- **The antimeridian.** GeoJSON is longitude and latitude (RFC 7946), and a
  country that reaches across 180 degrees (Fiji, Russia's Chukotka) comes
  split there, its parts at both ends of -180 to 180. When every position
  lies within [-180, 180] x [-90, 90], longitudes are taken as the circle
  they are: if the shortest range of longitudes that holds every part crosses
  180 degrees and is at most half as wide as the plain one, the parts west of
  it are taken 360 degrees east for the fit. The grid then runs past 180
  degrees, which GDAL and rasterio take as they are; a warning names the
  parts moved. Whatever the grid, the parts are laid on it by the longitude
  rule of `kel.geo` (each polygon at every turn of 360 degrees that meets
  it), so the same parts come out past 180 with --bounds that reach there.
  A polygon that crosses the antimeridian unsplit (an edge from 179 to -179)
  is not repaired, only named in a warning: planar coordinates take its
  edges the long way round the globe. Edges from -180 to 180 themselves are
  meant so (along a pole, round a band of latitude).
- **Far parts.** A few small parts far from the rest (an overseas territory,
  a stray island) stretch the grid. The bulk of the shape is the box of,
  along each axis, the shortest run of parts (in groups that touch along that
  axis) holding `BULK` of the area. A part that reaches beyond that box by
  more than half its longest side is far; when the whole shape's longest side is
  `STRETCH` times that of the other parts' box or more, a warning names the
  far parts and the --bounds that fit the others.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

__all__ = ["BULK", "STRETCH", "Part", "Stretch", "antimeridian_cut", "describe", "fitted_box", "is_geographic",
           "json_parts", "loop_parts", "rounded_out", "shifted", "stretch", "where"]

#: The share of the area that makes the bulk of a shape.
BULK = 0.8
#: How many times the bulk's longest side the grid's may be before a warning.
STRETCH = 3.0


@dataclass(frozen=True)
class Part:
    """One part of a shape: a GeoJSON polygon (its exterior with its holes)
    or one loop, with its box and the area it encloses."""

    #: What holds it ("feature 3 (France)"; "" for a file of one geometry or of loops).
    owner: str
    #: The part within its owner: "polygon 1", "loop 4", or "" for a feature of one polygon.
    name: str
    #: x0, y0, x1, y1.
    box: tuple[float, float, float, float]
    area: float
    #: Whether an edge spans more than 180 in x: in degrees, a polygon that
    #: crosses the antimeridian unsplit, which planar coordinates take the long way round.
    long_edge: bool = False

    @property
    def label(self) -> str:
        return ", ".join(s for s in (self.owner, self.name) if s) or "the shape"

    def moved(self, cut: float) -> Part:
        """The part as it lies once the longitudes west of ``cut`` are taken 360 degrees east."""
        if self.box[2] >= cut:
            return self
        x0, y0, x1, y1 = self.box
        return Part(self.owner, self.name, (x0 + 360.0, y0, x1 + 360.0, y1), self.area, self.long_edge)


def _area(ring: np.ndarray) -> float:
    r = ring - ring.mean(axis=0)  # large coordinates would cancel in the products
    return float(0.5 * abs(np.sum(r[:, 0] * np.roll(r[:, 1], -1) - np.roll(r[:, 0], -1) * r[:, 1])))


def _long_edge(rings: list[np.ndarray]) -> bool:
    """Whether an edge spans more than 180 in x, but for edges from -180 to
    180 themselves: those run along the map's border on purpose (Antarctica's
    along the pole, a band round the globe)."""
    for ring in rings:
        x = ring[:, 0]
        nx = np.roll(x, -1)
        border = (np.abs(x) == 180.0) & (np.abs(nx) == 180.0)
        if np.any((np.abs(nx - x) > 180.0) & ~border):
            return True
    return False


def _box(points: np.ndarray) -> tuple[float, float, float, float]:
    lo, hi = points.min(axis=0), points.max(axis=0)
    return float(lo[0]), float(lo[1]), float(hi[0]), float(hi[1])


def json_parts(path: Path) -> tuple[list[Part], bool]:
    """The polygons of a JSON polygon file, named by feature and polygon as
    the file counts them, and whether it is GeoJSON; a file of plain loops
    gives one part per loop."""
    from ..files.fill import laid_end_to_end, loop_counts
    from ..files.geojson import read_json

    features = read_json(path)
    parts = []
    polygons, labels = [], []
    for i, feature in enumerate(features):
        props = feature.properties
        name = props.get("name", props.get("NAME"))
        named = len(features) > 1 or name is not None
        owner = f"feature {i}" + (f" ({name})" if name is not None else "") if named else ""
        for j, shape in enumerate(feature.shapes):
            if shape.rule == "as-drawn":  # plain loops: no roles, each loop a part
                parts += [Part("", f"loop {k}", _box(loop), _area(loop), _long_edge([loop]))
                          for k, loop in enumerate(shape.loops) if len(loop) >= 3]
                continue
            polygons.append(shape)
            labels.append((owner, f"polygon {j}" if len(feature.shapes) > 1 else ""))
    parts += _polygon_parts(polygons, labels, laid_end_to_end(polygons), loop_counts(polygons))
    return parts, not any(s.rule == "as-drawn" for f in features for s in f.shapes)


def _polygon_parts(shapes: list, labels: list[tuple[str, str]], laid: tuple[np.ndarray, np.ndarray],
                   counts: np.ndarray) -> list[Part]:
    """A part per polygon (exterior with holes) of ``shapes``, whose loops
    are ``laid`` end to end, all measured at once; those whose exterior
    encloses nothing are left out, as the loader drops them."""
    from ..files.fill import next_points, ring_areas, ring_offsets

    if not shapes:
        return []
    points, offsets = laid
    lengths = np.diff(offsets)
    first = ring_offsets(counts)
    usable = (counts > 0) & (lengths[np.minimum(first[:-1], len(lengths) - 1)] >= 3 if len(lengths) else False)
    areas = np.abs(ring_areas(points, offsets))
    rank = np.arange(len(lengths)) - np.repeat(first[:-1], counts)
    signed = np.where(rank == 0, areas, np.where(lengths >= 3, -areas, 0.0))
    # Edges spanning more than 180 in x, but for edges from -180 to 180 themselves (see `_long_edge`).
    x = points[:, 0]
    nx = x[next_points(offsets)]
    border = (np.abs(x) == 180.0) & (np.abs(nx) == 180.0)
    long = (np.abs(nx - x) > 180.0) & ~border
    point_shape = np.repeat(np.repeat(np.arange(len(shapes)), counts), lengths)
    keep = np.flatnonzero(usable)
    shape_points = offsets[first]
    at = shape_points[keep]  # usable shapes have points: reduceat runs to the next one's start
    total = np.zeros(len(shapes))
    total[keep] = np.add.reduceat(signed, first[keep]) if len(keep) else total[keep]
    lo = np.minimum.reduceat(points, at, axis=0) if len(keep) else np.empty((0, 2))
    hi = np.maximum.reduceat(points, at, axis=0) if len(keep) else np.empty((0, 2))
    # reduceat over the usable shapes' starts only would run into skipped shapes' points: mask those out.
    if len(keep) and not usable.all():
        inside = usable[point_shape]
        big = np.where(inside[:, None], points, np.inf)
        lo = np.minimum.reduceat(big, at, axis=0)
        hi = np.maximum.reduceat(np.where(inside[:, None], points, -np.inf), at, axis=0)
    spans = np.zeros(len(shapes), dtype=bool)
    np.logical_or.at(spans, point_shape, long)
    return [Part(*labels[k], (float(a[0]), float(a[1]), float(b[0]), float(b[1])), max(float(total[k]), 0.0),
                  bool(spans[k]))
            for k, a, b in zip(keep.tolist(), lo.tolist(), hi.tolist())]


def loop_parts(vertices: np.ndarray, segments: np.ndarray) -> list[Part]:
    """One part per closed loop of a segment soup (all of it one part when
    its segments do not form loops)."""
    from ..geometry import _loops

    loops = _loops(np.asarray(segments, dtype=np.int64))
    if loops is None:
        return [Part("", "", _box(vertices), 0.0)]
    parts = []
    for k, loop in enumerate(loops):
        ring = vertices[np.asarray(segments, dtype=np.int64)[loop, 0]]
        parts.append(Part("", f"loop {k}", _box(ring), _area(ring)))
    return parts


def is_geographic(parts: Sequence[Part]) -> bool:
    """Whether every part lies within longitudes -180 to 180 and latitudes -90 to 90."""
    return bool(parts) and all(-180.0 <= p.box[0] and p.box[2] <= 180.0 and -90.0 <= p.box[1]
                               and p.box[3] <= 90.0 for p in parts)


def _groups(lo: np.ndarray, hi: np.ndarray, area: np.ndarray) -> np.ndarray:
    """The parts' intervals along one axis merged where they touch: #G by 3
    (lo, hi, area), in order."""
    order = np.argsort(lo, kind="stable")
    groups: list[list[float]] = []
    for i in order:
        if groups and lo[i] <= groups[-1][1]:
            groups[-1][1] = max(groups[-1][1], hi[i])
            groups[-1][2] += area[i]
        else:
            groups.append([lo[i], hi[i], area[i]])
    return np.array(groups)


def antimeridian_cut(parts: Sequence[Part]) -> float | None:
    """The longitude west of which parts are taken 360 degrees east, or None
    when the longitudes are best left as they are (see the module's text)."""
    if len(parts) < 2:
        return None
    boxes = np.array([p.box for p in parts])
    groups = _groups(boxes[:, 0], boxes[:, 2], np.zeros(len(parts)))
    if len(groups) < 2:
        return None
    gaps = groups[1:, 0] - groups[:-1, 1]
    k = int(np.argmax(gaps))
    plain = groups[-1, 1] - groups[0, 0]
    if 2.0 * (360.0 - gaps[k]) > plain:
        return None
    return float(groups[k + 1, 0])


def shifted(points: np.ndarray, cut: float) -> np.ndarray:
    """#P by 2 points with the longitudes west of ``cut`` taken 360 degrees east.
    No part straddles the cut, so moving points one by one moves whole parts."""
    out = np.array(points, dtype=np.float64)
    out[out[:, 0] < cut, 0] += 360.0
    return out


def _bulk(lo: np.ndarray, hi: np.ndarray, area: np.ndarray) -> tuple[float, float]:
    """The shortest range along one axis that holds whole groups of parts
    with `BULK` of the area."""
    groups = _groups(lo, hi, area)
    total = groups[:, 2].sum()
    if total <= 0.0:
        return float(groups[0, 0]), float(groups[-1, 1])
    best = (float(groups[0, 0]), float(groups[-1, 1]))
    held, end = 0.0, 0
    for start in range(len(groups)):
        while end < len(groups) and held < BULK * total:
            held += groups[end, 2]
            end += 1
        if held < BULK * total:
            break
        if groups[end - 1, 1] - groups[start, 0] < best[1] - best[0]:
            best = (float(groups[start, 0]), float(groups[end - 1, 1]))
        held -= groups[start, 2]
    return best


@dataclass(frozen=True)
class Stretch:
    """The parts far from the bulk of a shape that stretch the grid fitted around it."""

    #: The parts far from the bulk, the farthest first.
    far: list[Part]
    #: The box of the other parts: x0, y0, x1, y1.
    rest: tuple[float, float, float, float]
    #: The longest side of the whole shape's box over that of the rest's.
    ratio: float
    #: The share of the area the far parts hold.
    share: float


def stretch(parts: Sequence[Part]) -> Stretch | None:
    """The parts far from the bulk of ``parts`` that make their box
    `STRETCH` times that of the others or more; None when there are none.

    Far means reaching beyond the bulk's box by more than half its longest
    side: a part just beside the bulk (an island off the coast) stays with the
    rest, so that --bounds around the rest do not cut it off."""
    if len(parts) < 2:
        return None
    boxes = np.array([p.box for p in parts])
    area = np.array([p.area for p in parts])
    (bx0, bx1), (by0, by1) = _bulk(boxes[:, 0], boxes[:, 2], area), _bulk(boxes[:, 1], boxes[:, 3], area)
    bulk = max(bx1 - bx0, by1 - by0)
    reach = np.maximum.reduce([bx0 - boxes[:, 0], boxes[:, 2] - bx1, by0 - boxes[:, 1], boxes[:, 3] - by1])
    far = reach > bulk / 2.0
    if bulk <= 0.0 or not far.any() or far.all():
        return None
    rest = boxes[~far]
    box = (float(rest[:, 0].min()), float(rest[:, 1].min()), float(rest[:, 2].max()), float(rest[:, 3].max()))
    whole = max(boxes[:, 2].max() - boxes[:, 0].min(), boxes[:, 3].max() - boxes[:, 1].min())
    side = max(box[2] - box[0], box[3] - box[1])
    ratio = whole / side if side > 0.0 else math.inf
    if ratio < STRETCH:
        return None
    order = np.flatnonzero(far)[np.argsort(-reach[far], kind="stable")]
    total = area.sum()
    return Stretch([parts[i] for i in order], box, float(ratio),
                   float(area[far].sum() / total) if total > 0 else 0.0)


def fitted_box(lo: np.ndarray, hi: np.ndarray, resolution: Sequence[int], margin: float,
               degrees: bool) -> tuple[tuple[int, int], np.ndarray]:
    """The grid a fit lays over the data's box ``lo``..``hi`` (x, y): square
    cells about the box's centre, with an empty border of ``margin`` of the
    grid's half-width along the box's longest side, and cells as
    ``resolution`` says: one number is the cells along the longest side (the
    other side takes as many as it needs), one per axis as many cells, as
    large as the box needs. In ``degrees`` the grid is at most 360 wide and
    never passes latitude 90 either way (its border is cut there; cells
    that cannot be square there are narrowed). Returns the shape (x, y)
    and the bounds, one (lo, hi) row per axis."""
    lo, hi = np.asarray(lo, dtype=np.float64), np.asarray(hi, dtype=np.float64)
    span = hi - lo
    side = span + margin / (1.0 - margin) * float(span.max())
    if degrees:  # each place once: the globe's width at most, no latitude past a pole
        side = np.minimum(side, (360.0, 180.0))
    if len(resolution) == 1:
        pitch = float(side.max()) / resolution[0]
        shape = np.maximum(np.ceil(side / pitch - 1e-9), 1).astype(np.int64)
    else:
        shape = np.array(resolution[:2], dtype=np.int64)
        pitch = float((side / shape).max())
    steps = np.array([pitch, pitch])
    if degrees and len(resolution) > 1:  # the cells asked for within the globe, square if they fit
        steps = np.minimum(steps, np.array([360.0, 180.0]) / shape)
    elif degrees and shape[1] * pitch > 180.0:
        shape[1] = math.floor(180.0 / pitch)
        if shape[1] < 1 or shape[1] * pitch < span[1]:  # whole cells from pole to pole, a little smaller
            steps[:] = 180.0 / math.ceil(180.0 / pitch - 1e-9)
            shape = np.maximum(np.ceil(side / steps - 1e-9), 1).astype(np.int64)
            shape[1] = round(180.0 / steps[1])
    half = shape * steps / 2.0
    centre = (lo + hi) / 2.0
    bounds = np.stack([centre - half, centre + half], axis=1)
    if degrees:  # moved within the poles; it still holds the data, being at least as tall
        bounds[1] -= max(bounds[1, 1] - 90.0, 0.0)
        bounds[1] += max(-90.0 - bounds[1, 0], 0.0)
        bounds[1] = np.clip(bounds[1], -90.0, 90.0)
    return (int(shape[0]), int(shape[1])), bounds


def _number(v: float) -> str:
    return f"{v:.6g}"


def where(part: Part) -> str:
    x0, y0, x1, y1 = part.box
    return f"x {_number(x0)} to {_number(x1)}, y {_number(y0)} to {_number(y1)}"


def _and(items: list[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def describe(parts: Sequence[Part], limit: int = 4, place: bool = False) -> str:
    """The first ``limit`` parts named in a phrase, those of one feature
    together ("feature 0 (Russia), polygons 11 and 12"), with their boxes
    when ``place``."""
    groups: list[tuple[str, list[Part]]] = []
    for p in parts[:limit]:
        if groups and groups[-1][0] == p.owner and p.name:
            groups[-1][1].append(p)
        else:
            groups.append((p.owner, [p]))
    named = []
    for owner, members in groups:
        boxes = [f" ({where(p)})" if place else "" for p in members]
        if len(members) == 1:
            named.append(members[0].label + boxes[0])
            continue
        kind, _ = members[0].name.split(" ", 1)
        numbers = _and([p.name.split(" ", 1)[1] + b for p, b in zip(members, boxes)])
        named.append(", ".join(s for s in (owner, f"{kind}s {numbers}") if s))
    if len(parts) > limit:
        named.append(f"{len(parts) - limit} more part{'s' if len(parts) - limit > 1 else ''}")
    return _and(named)


def rounded_out(lo: float, hi: float) -> tuple[str, str]:
    """``lo`` and ``hi`` rounded outward to three significant digits of their
    difference, as short numbers to type."""
    step = 10.0 ** (math.floor(math.log10(hi - lo)) - 2) if hi > lo else 1.0
    digits = max(0, -int(math.floor(math.log10(step))))
    return f"{math.floor(lo / step) * step:.{digits}f}", f"{math.ceil(hi / step) * step:.{digits}f}"
