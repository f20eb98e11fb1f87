"""Polygons in JSON: GeoJSON (Polygon and MultiPolygon geometries, bare or in
Features, FeatureCollections and GeometryCollections; holes included) and the
plain form ``{"loops": [[[x, y], ...], ...]}`` or a bare list of loops.

A GeoJSON Polygon says which ring is what: the first is the exterior, the
others its holes. Plain loops say nothing of their roles and are taken as
they run."""

from __future__ import annotations

import gc
import json
import os
from itertools import chain
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from ._checks import LoadError, coordinates_in_range, one_line
from .fill import Shape, paused_gc, ring_offsets

__all__ = ["Feature", "flat_rings", "parsed", "polygon_shape", "polygon_shapes", "read_json"]


@dataclass
class Feature:
    """One GeoJSON Feature (or the whole of a file without Features): its
    shapes, one per Polygon, and its properties."""

    shapes: list[Shape]
    properties: dict[str, Any] = field(default_factory=dict)


def read_json(path: Path) -> list[Feature]:
    """The features of a JSON polygon file, in the file's order, rings as #P
    by 2 arrays with the closing point not repeated. A file of plain loops is
    one feature of one shape whose loops have no roles (rule ``"as-drawn"``)."""
    with paused_gc():
        return _read_json(path)


#: The last JSON file parsed, by (path, size, modification time): the command
#: reads a file's tree for its fit, its soup and its features (parsing a
#: large file costs more than all the rest).
_LAST: list[tuple[tuple[str, int, int], Any]] = []


#: Whether a parsed tree is moved out of the cycle collector's reach
#: (gc.freeze): the collector would walk its millions of objects again and
#: again, a third of reading 10^5 features. For short-lived processes only
#: (the command): whatever else is alive then is frozen too.
FREEZE_PARSED = False


def parsed(path: Path) -> Any:
    """The JSON tree of ``path`` (shared: not to be changed), parsed once
    while the file stays the same."""
    stat = os.stat(path)
    key = (str(Path(path).resolve()), stat.st_size, stat.st_mtime_ns)
    if _LAST and _LAST[0][0] == key:
        return _LAST[0][1]
    _LAST.clear()  # the old tree goes before the new one is built
    try:
        data = json.loads(Path(path).read_text())
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise LoadError(f"{path}: not a readable JSON file ({one_line(e)})") from None
    except RecursionError:
        raise LoadError(f"{path}: its JSON is nested too deeply to read") from None
    _LAST.append((key, data))
    if FREEZE_PARSED:
        gc.freeze()
    return data


def _read_json(path: Path) -> list[Feature]:
    data = parsed(path)
    if isinstance(data, dict) and "loops" in data or isinstance(data, list):
        loops = data["loops"] if isinstance(data, dict) else data
        if not isinstance(loops, list):
            raise LoadError(f"{path}: the loops are not a list")
        return _in_range(path, [Feature([Shape([_ring(loop, path) for loop in loops], "as-drawn")])])
    if not (isinstance(data, dict) and "type" in data):
        raise LoadError(f'{path}: neither GeoJSON nor {{"loops": [[[x, y], ...], ...]}}')
    found = _features(data, path)
    shapes = iter(polygon_shapes([p for polygons, _ in found for p in polygons], path))
    features = [Feature([next(shapes) for _ in polygons], properties) for polygons, properties in found]
    if not any(f.shapes for f in features):
        raise LoadError(f"{path}: the GeoJSON holds no Polygon or MultiPolygon geometry")
    return _in_range(path, features)


def _in_range(path: Path, features: list[Feature]) -> list[Feature]:
    """The features, once every coordinate is checked to be in range (in one
    pass over the file's positions, before any area is computed)."""
    arrays: dict[int, np.ndarray] = {}
    for f in features:
        for shape in f.shapes:
            if shape.source is not None:  # loops laid end to end: their array once
                arrays[id(shape.source[0])] = shape.source[0]
            else:
                arrays.update((id(ring), ring) for ring in shape.loops)
    if arrays:
        coordinates_in_range(path, np.concatenate(list(arrays.values())))
    return features


def _ring(points: Any, path: Path | str) -> np.ndarray:
    try:
        ring = np.asarray(points, dtype=np.float64)
    except (TypeError, ValueError):
        raise LoadError(f"{path}: a ring is not a list of [x, y] positions") from None
    if ring.ndim != 2 or ring.shape[1] < 2:
        raise LoadError(f"{path}: a ring is not a list of [x, y] positions")
    ring = ring[:, :2]  # GeoJSON positions may carry an altitude
    if len(ring) > 1 and np.array_equal(ring[0], ring[-1]):
        ring = ring[:-1]  # GeoJSON repeats the first position at the end
    return ring


def polygon_shape(rings: Any, path: Path | str) -> Shape:
    """A Polygon's rings (lists or tuples, as shapely's ``__geo_interface__``
    gives them) as a shape of rule "polygon"; errors name ``path``."""
    if not isinstance(rings, (list, tuple)):
        raise LoadError(f"{path}: a Polygon's coordinates are not a list of rings")
    return Shape([_ring(ring, path) for ring in rings], "polygon")


def flat_rings(polygons: list[Any]) -> tuple[np.ndarray, np.ndarray, list[int]] | None:
    """The rings of many Polygons (each a list of rings) converted at once:
    points (#P by 2 float64, each ring's closing point dropped), offsets of
    the rings (#R+1) and the number of rings of each polygon; None when some
    ring is not a plain list of positions of one length (`polygon_shape`
    then names what is wrong)."""
    flat: list[Any] = []
    lengths: list[int] = []
    counts: list[int] = []
    try:
        for rings in polygons:
            if not isinstance(rings, (list, tuple)):
                return None
            counts.append(len(rings))
            for ring in rings:
                if not isinstance(ring, (list, tuple)):
                    return None
                flat.extend(ring)
                lengths.append(len(ring))
        points = _positions(flat)
    except (TypeError, ValueError):
        return None
    if points is None or points.ndim != 2 or points.shape[1] < 2:
        return None
    points = points[:, :2]  # GeoJSON positions may carry an altitude
    offsets = ring_offsets(lengths)
    # GeoJSON repeats the first position at the end.
    starts, ends = offsets[:-1], offsets[1:]
    long = ends - starts > 1
    closed = np.zeros(len(lengths), dtype=bool)
    closed[long] = np.all(points[starts[long]] == points[ends[long] - 1], axis=1)
    if closed.any():
        keep = np.ones(len(points), dtype=bool)
        keep[ends[closed] - 1] = False
        points = points[keep]
        offsets = ring_offsets(np.diff(offsets) - closed)
    return np.ascontiguousarray(points), offsets, counts


def _positions(flat: list[Any]) -> np.ndarray | None:
    """#P by 2 or 3 float64 of positions all of one length (numbers streamed
    into the array: twice as fast as converting the nested lists); None for
    positions of mixed lengths."""
    if not flat:
        return np.empty((0, 2))
    size = set(map(len, flat))
    if len(size) != 1:
        return None
    return np.fromiter(chain.from_iterable(flat), dtype=np.float64, count=len(flat) * size.pop()).reshape(len(flat), -1)


def polygon_shapes(polygons: list[Any], path: Path | str) -> list[Shape]:
    """`polygon_shape` of many Polygons' rings, converted to one array at once
    (each shape a range of its rings): files of many small features spend
    their time in per-ring conversions otherwise."""
    flat = flat_rings(polygons)
    if flat is None:
        return [polygon_shape(p, path) for p in polygons]
    points, offsets, counts = flat
    bounds = ring_offsets(counts).tolist()
    return [Shape(rule="polygon", source=(points, offsets, r0, r1)) for r0, r1 in zip(bounds[:-1], bounds[1:])]


#: Deepest nesting of GeometryCollections (and FeatureCollections) read.
MAX_NESTING = 64


def _features(obj: Any, path: Path, depth: int = 0) -> list[tuple[list[Any], dict[str, Any]]]:
    """Each Feature's polygons (as coordinate lists) with its properties; a
    geometry outside any Feature counts as a feature of its own."""
    if not isinstance(obj, dict):
        return []
    if obj.get("type") == "FeatureCollection":
        if depth > MAX_NESTING:
            raise LoadError(f"{path}: collections nested more than {MAX_NESTING} deep")
        out = []
        for feature in obj.get("features") or []:
            if isinstance(feature, dict) and feature.get("type") == "Feature":  # read in place: no call per feature
                out.append((_polygons(feature.get("geometry"), path), feature.get("properties") or {}))
            else:
                out += _features(feature, path, depth + 1)
        return out
    if obj.get("type") == "Feature":
        return [(_polygons(obj.get("geometry"), path), obj.get("properties") or {})]
    return [(_polygons(obj, path), {})]


def _polygons(obj: Any, path: Path, depth: int = 0) -> list[Any]:
    """The coordinates of every Polygon in a GeoJSON geometry, one list of rings per polygon."""
    if not isinstance(obj, dict):
        return []
    kind = obj.get("type")
    if kind == "GeometryCollection":
        if depth > MAX_NESTING:
            raise LoadError(f"{path}: GeometryCollections nested more than {MAX_NESTING} deep")
        return [p for g in obj.get("geometries") or [] for p in _polygons(g, path, depth + 1)]
    if kind == "Polygon":
        return [obj.get("coordinates") or []]
    if kind == "MultiPolygon":
        return list(obj.get("coordinates") or [])
    return []
