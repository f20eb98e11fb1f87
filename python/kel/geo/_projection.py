"""Shapes in the raster's coordinate reference system.

Each side's CRS is read from what carries one: a GeoDataFrame or GeoSeries,
a file of shapes read with its layer's CRS, a GeoJSON mapping with a "crs"
member; a rasterio dataset, a rioxarray object, a grid object with ``.crs``,
an xarray raster with longitude and latitude dims (longitude/latitude
itself). A NumPy raster cannot carry one: the shapes' coordinates are taken
as its own, unless ``assume_crs`` names its CRS.

- Both known and different: the shapes' vertices are transformed with
  pyproj (edges stay straight in the raster's CRS, as a GIS reprojects
  polygons vertex by vertex).
- One known and the other not: the side without one is taken to be
  longitude/latitude when the known CRS is geographic (GeoJSON's own rule:
  plain coordinates are degrees); facing a projected CRS, it is an error
  naming the side, unless ``assume_crs`` gives the missing CRS.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._longitude import crs_is_geographic
from ._shapes import GeoFeature

__all__ = ["UNCARRIED", "Projection", "raster_crs", "shapes_crs", "to_raster"]

#: longitude, latitude: what a raster labelled with lon/lat dims lies in.
LONLAT = "OGC:CRS84"


def _pyproj() -> Any:
    from .._optional import require

    return require("pyproj", "pyproj", "reprojecting shapes to the raster's CRS", "geo")


def _read(crs: Any, name: str) -> Any:
    """``crs`` as a pyproj CRS; None when absent or not a CRS pyproj reads
    (an object that only says whether it is geographic)."""
    if crs is None:
        return None
    try:
        import pyproj  # type: ignore[import-untyped]
    except ImportError:
        return None
    try:
        return pyproj.CRS.from_user_input(crs)
    except pyproj.exceptions.CRSError:
        if isinstance(crs, str):  # a name given by the caller: say so rather than ignore it
            raise ValueError(f"{name}: {crs!r} is not a coordinate reference system pyproj knows") from None
        return None


def shapes_crs(shapes: Any) -> Any:
    """The CRS ``shapes`` carry (as given: pyproj's, rasterio's, a string), or None."""
    crs = getattr(shapes, "crs", None)
    if crs is not None:
        return crs
    geo = getattr(shapes, "__geo_interface__", None)
    mapping = geo if isinstance(geo, dict) else shapes
    if isinstance(mapping, dict) and isinstance(mapping.get("crs"), dict):  # GeoJSON of 2008: {"type": "name", ...}
        member = mapping["crs"]
        props = member.get("properties") or {}
        return props.get("name") or props.get("href")
    return None


#: What a raster that cannot carry a CRS (a NumPy array and a transform) gives for one.
UNCARRIED = object()


def raster_crs(*sources: Any) -> Any:
    """The first CRS found on ``sources`` (rasterio datasets, rioxarray
    objects, grid objects); None when one of them could carry a CRS but
    does not; `UNCARRIED` when none could."""
    out = UNCARRIED
    for source in sources:
        if source is None or isinstance(source, (tuple, list, np.ndarray)):
            continue
        carries = hasattr(source, "crs")
        crs = getattr(source, "crs", None)
        if hasattr(source, "dims") and hasattr(source, "coords"):  # xarray: rioxarray's CRS, if it is loaded
            carries = True
            if crs is None:
                try:
                    crs = source.rio.crs
                except AttributeError:
                    crs = None
        if crs is not None:
            return crs
        if carries:
            out = None
    return out


class Projection:
    """What to do with the shapes' coordinates: nothing, or transform them."""

    def __init__(self, source: Any, target: Any) -> None:
        self.source, self.target = source, target

    @property
    def needed(self) -> bool:
        return self.source is not None and self.target is not None

    @property
    def geographic(self) -> bool | None:
        """Whether the coordinates are geographic after the transform, if known."""
        crs = self.target if self.target is not None else self.source
        return None if crs is None else bool(crs.is_geographic)

    def apply(self, found: list[GeoFeature]) -> list[GeoFeature]:
        if not self.needed or not found:
            return found
        transformer = _pyproj().Transformer.from_crs(self.source, self.target, always_xy=True)
        sizes = [len(f.vertices) for f in found]
        xy = np.concatenate([f.vertices for f in found]) if sum(sizes) else np.empty((0, 2))
        x, y = transformer.transform(xy[:, 0], xy[:, 1], errcheck=False)
        out = np.ascontiguousarray(np.column_stack([x, y]), dtype=np.float64)
        if not np.isfinite(out).all():
            bad = int(np.searchsorted(np.cumsum(sizes), int(np.flatnonzero(~np.isfinite(out).all(axis=1))[0]),
                                      side="right"))
            raise ValueError(f"shapes: feature {bad} has points outside the domain of {_name(self.target)} "
                             f"(reprojected from {_name(self.source)})")
        starts = np.cumsum([0] + sizes)
        moved = []
        for f, a, b in zip(found, starts[:-1], starts[1:]):
            segments = f.segments
            # A CRS whose axes run west or south mirrors the shapes: their loops then turn the other
            # way, and are turned back so that exteriors stay counter-clockwise.
            if len(segments) and np.sign(_area(out[a:b], segments)) == -np.sign(_area(f.vertices, segments)) != 0:
                segments = np.ascontiguousarray(segments[:, ::-1])
            moved.append(GeoFeature(out[a:b], segments, f.value, f.parts))
        return moved


def _area(vertices: np.ndarray, segments: np.ndarray) -> float:
    """Twice the signed area the segments enclose (positive counter-clockwise), about the first vertex."""
    p, q = vertices[segments[:, 0]] - vertices[0], vertices[segments[:, 1]] - vertices[0]
    return float(np.sum(p[:, 0] * q[:, 1] - q[:, 0] * p[:, 1]))


def _name(crs: Any) -> str:
    return str(crs.to_string()) if hasattr(crs, "to_string") else str(crs)


def to_raster(shapes: Any, raster_side: Any, assume_crs: Any = None, raster_name: str = "raster",
              lonlat: bool = False) -> Projection:
    """How the shapes reach the raster's CRS. ``raster_side``: the raster's
    CRS as found (or None); ``lonlat``: the raster is labelled with longitude
    and latitude; ``assume_crs``: the CRS of whichever side carries none."""
    assumed = _read(assume_crs, "assume_crs")
    if assume_crs is not None and assumed is None:
        _pyproj()  # says which extra brings pyproj
    given = shapes_crs(shapes)
    if given is None and assume_crs is None and raster_side is not UNCARRIED and \
            crs_is_geographic(raster_side) and getattr(raster_side, "is_geographic", None) is not None:
        return Projection(None, None)  # plain coordinates facing degrees: nothing to do, nor pyproj to load
    if raster_side is UNCARRIED:  # a NumPy raster: in the shapes' coordinates unless assume_crs says otherwise
        if assumed is None:
            return Projection(None, None)
        raster_side = None
    if given is not None and raster_side is not None:
        _pyproj()  # two CRSs to compare: without pyproj they would pass unchecked
    source = _read(given, "shapes")
    target = _read(raster_side, raster_name)
    if target is None and lonlat:
        target = _read(LONLAT, raster_name)
    if given is not None and source is None and raster_side is None and assumed is None:
        return Projection(None, None)  # nothing to compare with (or no pyproj): coordinates as given
    if source is None and target is None:
        return Projection(None, None)
    if source is None or target is None:
        known = target if source is None else source
        if assumed is not None:
            source, target = (assumed, target) if source is None else (source, assumed)
        elif known.is_geographic:  # degrees without a CRS are longitude/latitude, as in GeoJSON
            return Projection(None, None)
        else:
            missing, other = ("shapes", raster_name) if source is None else (raster_name, "shapes")
            raise ValueError(f"{missing}: no coordinate reference system, where {other} has {_name(known)} "
                             f"(projected); pass assume_crs= (the CRS of {missing})")
    if source.equals(target, ignore_axis_order=True):
        return Projection(None, target)
    return Projection(source, target)
