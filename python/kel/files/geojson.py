"""Polygons in JSON: GeoJSON (Polygon and MultiPolygon geometries, bare or in
Features, FeatureCollections and GeometryCollections; holes included) and the
plain form ``{"loops": [[[x, y], ...], ...]}`` or a bare list of loops.

A GeoJSON Polygon says which ring is what: the first is the exterior, the
others its holes. Plain loops say nothing of their roles and are taken as
they run."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from ._checks import LoadError, coordinates_in_range, one_line
from .fill import Shape

__all__ = ["Feature", "polygon_shape", "read_json"]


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
    try:
        data = json.loads(path.read_text())
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise LoadError(f"{path}: not a readable JSON file ({one_line(e)})") from None
    except RecursionError:
        raise LoadError(f"{path}: its JSON is nested too deeply to read") from None
    if isinstance(data, dict) and "loops" in data or isinstance(data, list):
        loops = data["loops"] if isinstance(data, dict) else data
        if not isinstance(loops, list):
            raise LoadError(f"{path}: the loops are not a list")
        return _in_range(path, [Feature([Shape([_ring(loop, path) for loop in loops], "as-drawn")])])
    if not (isinstance(data, dict) and "type" in data):
        raise LoadError(f'{path}: neither GeoJSON nor {{"loops": [[[x, y], ...], ...]}}')
    features = [Feature([polygon_shape(p, path) for p in polygons], properties)
                for polygons, properties in _features(data, path)]
    if not any(f.shapes for f in features):
        raise LoadError(f"{path}: the GeoJSON holds no Polygon or MultiPolygon geometry")
    return _in_range(path, features)


def _in_range(path: Path, features: list[Feature]) -> list[Feature]:
    """The features, once every coordinate is checked to be in range (in one
    pass over the file's positions, before any area is computed)."""
    rings = [ring for f in features for shape in f.shapes for ring in shape.loops]
    if rings:
        coordinates_in_range(path, np.concatenate(rings))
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
        return [f for feature in obj.get("features") or [] for f in _features(feature, path, depth + 1)]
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
