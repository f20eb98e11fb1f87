"""Polygons in JSON: GeoJSON (Polygon and MultiPolygon geometries, bare or in
Features, FeatureCollections and GeometryCollections; holes included) and the
plain form ``{"loops": [[[x, y], ...], ...]}`` or a bare list of loops."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np

from ._checks import LoadError, one_line

__all__ = ["read_json_loops"]


def read_json_loops(path: Path) -> list[np.ndarray]:
    """The rings of a JSON polygon file, each #P by 2 with the closing point not repeated."""
    try:
        data = json.loads(path.read_text())
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise LoadError(f"{path}: not a readable JSON file ({one_line(e)})") from None
    if isinstance(data, dict) and "loops" in data:
        loops = data["loops"]
    elif isinstance(data, list):
        loops = data
    elif isinstance(data, dict) and "type" in data:
        polygons = _polygons(data)
        if not polygons:
            raise LoadError(f"{path}: the GeoJSON holds no Polygon or MultiPolygon geometry")
        if not all(isinstance(p, list) for p in polygons):
            raise LoadError(f"{path}: a Polygon's coordinates are not a list of rings")
        loops = [ring for polygon in polygons for ring in polygon]
    else:
        raise LoadError(f'{path}: neither GeoJSON nor {{"loops": [[[x, y], ...], ...]}}')
    if not isinstance(loops, list):
        raise LoadError(f"{path}: the loops are not a list")
    return [_ring(loop, path) for loop in loops]


def _ring(points: Any, path: Path) -> np.ndarray:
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


def _polygons(obj: Any) -> list[list[Any]]:
    """The rings of every Polygon found in a GeoJSON object, one list per polygon."""
    if not isinstance(obj, dict):
        return []
    kind = obj.get("type")
    if kind == "FeatureCollection":
        return [p for feature in obj.get("features") or [] for p in _polygons(feature)]
    if kind == "Feature":
        return _polygons(obj.get("geometry"))
    if kind == "GeometryCollection":
        return [p for g in obj.get("geometries") or [] for p in _polygons(g)]
    if kind == "Polygon":
        return [obj.get("coordinates") or []]
    if kind == "MultiPolygon":
        return list(obj.get("coordinates") or [])
    return []
