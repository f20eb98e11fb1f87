"""What `kel.geo` takes and gives in the forms GIS code passes around: shapes
and rasters as file paths or open rasterio datasets, feature properties
copied into the results (``include_cols``), and results as pandas
DataFrames (GeoDataFrames with ``include_geom``), as exactextract's users
know them."""

from __future__ import annotations

import json
import os
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .._optional import require
from ._shapes import _is_pair

__all__ = ["OUTPUTS", "ShapeArray", "check_output", "columns", "frame", "geometries", "open_shapes"]

#: What `coverage` and `zonal_stats` return: numpy arrays, or a pandas DataFrame.
OUTPUTS = ("numpy", "pandas")

_GEOJSON = (".json", ".geojson")


def _is_path(obj: Any) -> bool:
    return isinstance(obj, (str, os.PathLike))


@dataclass(frozen=True)
class ShapeArray:
    """The features of a vector file read without geopandas: one shapely
    geometry per feature (an object array; an empty polygon where the file
    has none), their properties (one array per field) and the layer's CRS.
    Iterating gives the geometries, which `kel.geo`'s shapes take as arrays
    at once, not one mapping per feature."""

    geometry: np.ndarray
    properties: dict[str, np.ndarray]
    crs: Any = None

    def __len__(self) -> int:
        return len(self.geometry)

    def __iter__(self) -> Iterator[Any]:
        return iter(self.geometry)


def read_vector(path: Path) -> ShapeArray:
    """The features of any file pyogrio reads (GeoPackage, Shapefile,
    GeoJSON...), its first layer. Raises ImportError without pyogrio or shapely."""
    import pyogrio.raw  # type: ignore[import-untyped]
    import shapely  # type: ignore[import-untyped]

    meta, _, wkb, fields = pyogrio.raw.read(path)
    geometry = shapely.from_wkb(wkb)
    missing = shapely.is_missing(geometry)
    if missing.any():  # a feature without geometry covers nothing, and keeps its place
        geometry[missing] = shapely.Polygon()
    return ShapeArray(geometry, dict(zip(meta["fields"], fields)), meta.get("crs"))


def _with_pyogrio(path: Path) -> ShapeArray | None:
    """The file's features through pyogrio and shapely, or None when either is missing."""
    try:
        return read_vector(path)
    except ImportError:
        return None


def open_shapes(shapes: Any) -> Any:
    """``shapes`` as given, or the features of the file it names: a
    GeoDataFrame through geopandas (with its CRS) when it is installed,
    else through pyogrio (with shapely), else GeoJSON read as it is."""
    if not _is_path(shapes):
        return shapes
    path = Path(shapes)
    if not path.is_file():
        raise ValueError(f"shapes: no such file: {path}")
    try:
        try:
            import geopandas  # type: ignore[import-untyped]
        except ImportError:
            read = _with_pyogrio(path)
        else:
            read = geopandas.read_file(path)
    except Exception as e:  # the reader's own errors name what it could not read
        raise ValueError(f"shapes: cannot read {path}: {e}") from None
    if read is not None:
        return read
    if path.suffix.lower() not in _GEOJSON:
        require("geopandas", "geopandas", f"reading {path.suffix or 'these'} files of shapes", extra="gis")
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"shapes: {path} is not GeoJSON: {e}") from None


def _records(obj: Any) -> Iterator[tuple[Mapping[str, Any], Any]]:
    """(properties, geometry) of every feature, in the order `features` numbers them."""
    if _is_pair(obj):
        yield {}, obj[0]
        return
    geo = getattr(obj, "__geo_interface__", None)
    mapping = geo if geo is not None else obj
    if isinstance(mapping, Mapping):
        kind = mapping.get("type")
        if kind == "FeatureCollection":
            for f in mapping.get("features") or ():
                yield from _records(f)
        elif kind == "Feature":
            yield mapping.get("properties") or {}, mapping.get("geometry")
        else:
            yield {}, obj  # a geometry: kept as given (a shapely one stays one)
        return
    for item in obj:
        yield from _records(item)


def _is_frame(shapes: Any) -> bool:
    return hasattr(shapes, "columns") and hasattr(shapes, "iloc")


def columns(shapes: Any, names: Sequence[str], count: int) -> dict[str, np.ndarray]:
    """Each named property of every feature, one array per name (a
    DataFrame's own columns as they are)."""
    if isinstance(names, str) or not all(isinstance(n, str) for n in names):
        raise ValueError(f"include_cols must be a list of column names, got {names!r}")
    if not names:
        return {}
    if isinstance(shapes, ShapeArray):
        missing = [n for n in names if n not in shapes.properties]
        if missing:
            raise ValueError(f"include_cols: the shapes have no field {missing[0]!r}")
        return {n: shapes.properties[n] for n in names}
    if _is_frame(shapes):
        missing = [n for n in names if n not in shapes.columns]
        if missing:
            raise ValueError(f"include_cols: the shapes have no column {missing[0]!r}")
        return {n: shapes[n].to_numpy() for n in names}
    records = [props for props, _ in _records(shapes)]
    assert len(records) == count
    out = {}
    for n in names:
        lacking = [i for i, props in enumerate(records) if n not in props]
        if lacking:
            raise ValueError(f"include_cols: feature {lacking[0]} of shapes has no property {n!r}")
        values = [props[n] for props in records]
        array = np.empty(len(values), dtype=object)
        array[:] = values
        try:  # numbers and strings as such, anything else as objects
            typed = np.array(values)
            out[n] = typed if typed.dtype.kind in "biufU" and typed.shape == (len(values),) else array
        except (ValueError, TypeError):
            out[n] = array
    return out


def geometries(shapes: Any, count: int) -> Any:
    """Every feature's geometry, as shapely geometries (a GeoDataFrame's own)."""
    if _is_frame(shapes) and hasattr(shapes, "geometry"):
        return shapes.geometry.to_numpy()
    shapely = require("shapely", "shapely", "include_geom", extra="io")
    found = [g for _, g in _records(shapes)]
    assert len(found) == count
    return [g if isinstance(g, shapely.Geometry) else
            None if g is None else shapely.geometry.shape(getattr(g, "__geo_interface__", g)) for g in found]


def check_output(output: str, include_geom: bool) -> None:
    if output not in OUTPUTS:
        raise ValueError(f"output must be one of {', '.join(map(repr, OUTPUTS))}, got {output!r}")
    if include_geom and output != "pandas":
        raise ValueError('include_geom gives a GeoDataFrame: it needs output="pandas"')


def frame(data: dict[str, Any], geometry: Any = None, crs: Any = None) -> Any:
    """A pandas DataFrame of ``data`` (name -> column), or with ``geometry``
    a GeoDataFrame."""
    pandas = require("pandas", "pandas", 'output="pandas"', extra="geo")
    table = pandas.DataFrame(data)
    if geometry is None:
        return table
    geopandas = require("geopandas", "geopandas", "include_geom", extra="gis")
    return geopandas.GeoDataFrame(table, geometry=list(geometry) if not hasattr(geometry, "dtype") else geometry,
                                  crs=crs)
