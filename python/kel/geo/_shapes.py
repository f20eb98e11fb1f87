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

from ..files.fill import directions, next_points, paused_gc, ring_areas, ring_offsets
from ..files.geojson import flat_rings, polygon_shape


@dataclass
class GeoFeature:
    vertices: np.ndarray  # #V by 2 (x, y), float64: every ring, closing points dropped
    segments: np.ndarray  # #S by 2 uint32, exteriors counter-clockwise in (x, y)
    value: float | None  # from a (geometry, value) pair
    parts: np.ndarray  # first vertex of each polygon with vertices (int64, ascending)


class FeatureArrays(list):  # type: ignore[type-arg]
    """Features already read into arrays (`features`' own), with the CRS
    their file named: shapes whose parsed text can be let go before the
    work on them starts."""

    crs: Any = None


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
                if isinstance(f, dict) and f.get("type") == "Feature":  # the common case, without a call
                    yield f.get("geometry"), None, f"{where}[{i}]"
                else:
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
        if isinstance(item, dict) and item.get("type") == "Feature":  # the common case, without a call
            yield item.get("geometry"), None, f"{where}[{i}]"
        else:
            yield from _items(item, f"{where}[{i}]", depth + 1)


def features(shapes: Any) -> list[GeoFeature]:
    """The features of ``shapes``, in order: each Feature, geometry or pair
    is one, a FeatureCollection (or GeoDataFrame) is its rows."""
    if isinstance(shapes, FeatureArrays):
        return list(shapes)
    from_shapely = _shapely_features(shapes)
    if from_shapely is not None:
        return from_shapely
    with paused_gc():
        items = list(_items(shapes, "shapes"))
        polygons = [_polygons(g, where) for g, _, where in items]
        flat = flat_rings([p for ps in polygons for p in ps])
        if flat is None or not np.isfinite(flat[0]).all():  # one by one, to name the faulty feature
            return [_feature(g, v, where) for g, v, where in items]
        return _split(*flat, [len(ps) for ps in polygons], [v for _, v, _ in items])


def _split(points: np.ndarray, offsets: np.ndarray, rings: list[int], polygons: list[int],
           values: list[float | None]) -> list[GeoFeature]:
    """Features from the rings of all their polygons laid end to end (#R+1
    ``offsets`` into ``points``; ``rings`` per polygon, ``polygons`` per
    feature): every ring oriented by its role at once, then a view per feature."""
    ring_counts = np.asarray(rings, dtype=np.int64)
    first_ring = ring_offsets(ring_counts)
    lengths = np.diff(offsets)
    rank = np.arange(len(lengths)) - np.repeat(first_ring[:-1], ring_counts)
    keep = (ring_areas(points, offsets) >= 0) == (rank == 0)  # exteriors counter-clockwise, holes clockwise
    # A segment from every point to the next on its ring (none on a ring of one point),
    # counting from its feature's first vertex; column by column, each a pass over the points.
    feature_polygons = ring_offsets(np.asarray(polygons, dtype=np.int64))
    feature_points = offsets[first_ring[feature_polygons]]
    base = np.repeat(feature_points[:-1], np.diff(feature_points))
    here = np.arange(len(points), dtype=np.int64) - base
    after = next_points(offsets) - base
    flip = np.repeat(~keep, lengths)
    segments = np.empty((len(points), 2), dtype=np.uint32)
    segments[:, 0] = np.where(flip, after, here)
    segments[:, 1] = np.where(flip, here, after)
    feature_segments = feature_points
    if (lengths == 1).any():
        with_segment = np.repeat(lengths >= 2, lengths)
        segments = np.ascontiguousarray(segments[with_segment])
        point_feature = np.repeat(np.arange(len(polygons)), np.diff(feature_points))
        feature_segments = ring_offsets(np.bincount(point_feature[with_segment], minlength=len(polygons)))
    polygon_points = offsets[first_ring]
    polygon_feature = np.repeat(np.arange(len(polygons)), polygons)
    has_points = np.diff(polygon_points) > 0
    starts = polygon_points[:-1] - feature_points[polygon_feature]
    parts_of = ring_offsets(np.bincount(polygon_feature[has_points], minlength=len(polygons)))
    parts = starts[has_points]
    fp, fs, fk = feature_points.tolist(), feature_segments.tolist(), parts_of.tolist()
    return [GeoFeature(points[fp[i]:fp[i + 1]], segments[fs[i]:fs[i + 1]], values[i], parts[fk[i]:fk[i + 1]])
            for i in range(len(polygons))]


def _shapely_features(shapes: Any) -> list[GeoFeature] | None:
    """Features of a sequence of shapely Polygons and MultiPolygons (a
    GeoSeries, or a GeoDataFrame's geometry) through shapely's ragged arrays,
    without a mapping per geometry; None for anything else."""
    import sys

    shapely = sys.modules.get("shapely")  # only if the caller has it: its geometries are made with it
    if shapely is None or isinstance(shapes, (str, bytes, Mapping)) or _is_pair(shapes):
        return None
    geometry = getattr(shapes, "geometry", None)
    if geometry is not None and hasattr(shapes, "columns"):  # a GeoDataFrame
        shapes = geometry
    if not hasattr(shapes, "__len__") or hasattr(shapes, "__geo_interface__") and not hasattr(shapes, "values"):
        return None
    try:
        geoms = np.asarray(list(shapes), dtype=object)
    except (TypeError, ValueError):
        return None
    if geoms.ndim != 1 or not len(geoms) or not all(isinstance(g, shapely.Geometry) for g in geoms):
        return None
    types = shapely.get_type_id(geoms)
    if not np.isin(types, (3, 6)).all():  # Polygons and MultiPolygons only
        return None
    kind, coords, offsets = shapely.to_ragged_array(geoms, include_z=False)
    if kind == shapely.GeometryType.POLYGON:
        rings, polygons = offsets
        per_feature = np.ones(len(geoms), dtype=np.int64)
    else:
        rings, polygons, features_ = offsets
        per_feature = np.diff(features_)
    if not np.isfinite(coords).all():
        return None  # the mapping path names the feature
    # Rings come closed: drop each one's repeated first point, as GeoJSON's are.
    rings = np.asarray(rings, dtype=np.int64)
    lengths = np.diff(rings)
    closed = lengths > 1
    closed[closed] = np.all(coords[rings[:-1][closed]] == coords[rings[1:][closed] - 1], axis=1)
    keep = np.ones(len(coords), dtype=bool)
    keep[rings[1:][closed] - 1] = False
    points = np.ascontiguousarray(coords[keep], dtype=np.float64)
    return _split(points, ring_offsets(lengths - closed), np.diff(polygons).tolist(), per_feature.tolist(),
                  [None] * len(geoms))
