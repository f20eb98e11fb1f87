"""Features from what GIS code passes around: GeoJSON-like mappings
(Polygon, MultiPolygon, GeometryCollection, Feature, FeatureCollection),
objects with ``__geo_interface__`` (shapely geometries, GeoDataFrames and
their rows), rasterio's ``(geometry, value)`` pairs, or a sequence of these.

Rings are oriented by their roles, as the GeoJSON loader does (exterior
counter-clockwise, holes clockwise, whichever way they run), by reversing
segments, never vertices: a feature's vertices stay in the order given, so
that derivatives line up with the caller's coordinates.
"""

from __future__ import annotations

import math

from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from numbers import Real
from typing import Any

import numpy as np

from ..files.fill import directions
from ..files.geojson import polygon_shape


@dataclass
class GeoFeature:
    vertices: np.ndarray  # #V by 2 (x, y), float64: every ring, closing points dropped
    segments: np.ndarray  # #S by 2 uint32, exteriors counter-clockwise in (x, y)
    value: float | None  # from a (geometry, value) pair
    parts: np.ndarray  # first vertex of each polygon with vertices (int64, ascending)


def _mapping(obj: Any) -> Any:
    geo = getattr(obj, "__geo_interface__", None)
    return geo if geo is not None else obj


#: Deepest nesting of GeometryCollections read; deeper ones (or one that
#: contains itself) are refused rather than run out of stack.
MAX_NESTING = 64


def _polygons(geometry: Any, where: str, depth: int = 0) -> list[Any]:
    if geometry is None:  # GeoJSON allows a Feature without geometry
        return []
    if depth > MAX_NESTING:
        raise ValueError(f"{where}: GeometryCollections nested more than {MAX_NESTING} deep (or one that "
                         "contains itself)")
    geometry = _mapping(geometry)
    if not isinstance(geometry, Mapping):
        raise ValueError(f"{where}: not a GeoJSON-like geometry: {type(geometry).__name__}")
    kind = geometry.get("type")
    if kind == "Polygon":
        return [geometry.get("coordinates") or ()]
    if kind == "MultiPolygon":
        return list(geometry.get("coordinates") or ())
    if kind == "GeometryCollection":
        return [p for g in geometry.get("geometries") or () for p in _polygons(g, where, depth + 1)]
    raise ValueError(f"{where}: a {kind} geometry covers no area; Polygon and MultiPolygon do")


def _feature(geometry: Any, value: float | None, where: str) -> GeoFeature:
    vertices, segments, parts, start = [], [], [], 0
    for rings in _polygons(geometry, where):
        shape = polygon_shape(rings, where)
        first = start
        if not all(np.isfinite(ring).all() for ring in shape.loops):
            raise ValueError(f"{where}: coordinates must be finite")
        for ring, keep in zip(shape.loops, directions(shape)):
            n = len(ring)
            if n >= 2:
                ends = np.empty((n, 2), dtype=np.int64)
                ends[:, 0] = np.arange(start, start + n)
                ends[:-1, 1] = ends[1:, 0]
                ends[-1, 1] = start
                segments.append(ends if keep else ends[:, ::-1])
            vertices.append(ring)
            start += n
        if start > first:
            parts.append(first)
    if not vertices:
        return GeoFeature(np.empty((0, 2)), np.empty((0, 2), np.uint32), value, np.empty(0, np.int64))
    v = np.ascontiguousarray(np.concatenate(vertices), dtype=np.float64)
    s = np.concatenate(segments).astype(np.uint32) if segments else np.empty((0, 2), np.uint32)
    return GeoFeature(v, np.ascontiguousarray(s), value, np.array(parts, dtype=np.int64))


def _is_pair(item: Any) -> bool:
    return (isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], Real)
            and not isinstance(item[1], bool))


def _items(obj: Any, where: str, depth: int = 0) -> Iterable[tuple[Any, float | None, str]]:
    """(geometry, value or None, name for errors) of every feature in ``obj``."""
    if _is_pair(obj):
        value = float(obj[1])
        if not math.isfinite(value):
            raise ValueError(f"{where}: values must be finite, got {value} in a (geometry, value) pair")
        yield obj[0], value, where
        return
    if depth > MAX_NESTING:
        raise ValueError(f"{where}: collections nested more than {MAX_NESTING} deep (or one that contains itself)")
    geo = _mapping(obj)
    if isinstance(geo, Mapping):
        kind = geo.get("type")
        if kind == "FeatureCollection":
            for i, f in enumerate(geo.get("features") or ()):
                yield from _items(f, f"{where}[{i}]", depth + 1)
        elif kind == "Feature":
            yield geo.get("geometry"), None, where
        elif kind is None:
            raise ValueError(f"{where}: a mapping without a GeoJSON 'type'")
        else:
            yield geo, None, where
        return
    if isinstance(obj, (str, bytes)) or not isinstance(obj, Iterable):
        raise ValueError(f"{where}: not a geometry, a feature or a collection of them: {type(obj).__name__}")
    for i, item in enumerate(obj):
        yield from _items(item, f"{where}[{i}]", depth + 1)


def features(shapes: Any) -> list[GeoFeature]:
    """The features of ``shapes``, in order: each Feature, geometry or pair
    is one, a FeatureCollection (or GeoDataFrame) is its rows."""
    return [_feature(g, v, where) for g, v, where in _items(shapes, "shapes")]
