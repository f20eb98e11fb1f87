"""Shapes from files: triangle meshes (OBJ, STL, PLY, OFF) and polygons
(GeoJSON, simple JSON loops, SVG), as the soups `kel.voxelize` takes.

Every loader returns ``(vertices, simplices)``: #V by dim float64 positions in
the file's own coordinates (fit them into the grid with
`kel.geometry.normalize`) and #S by dim uint32 indices. Faces with more than
three corners are split into triangles. Each loader checks the orientation
(`kel.geometry.check_orientation`): a wrong one gives an `OrientationWarning`
and, with ``fix_orientation=True``, is repaired.

Meshes other than OFF are read through trimesh, an optional dependency
(``pip install "kel_ext[io]"``); polygons need nothing beyond numpy.
Unreadable files raise `LoadError`, whose message is one line naming the file.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import numpy as np

from . import geometry
from .svg import RELATIVE_TOLERANCE, SvgError, read_svg

__all__ = [
    "MESH_SUFFIXES",
    "POLYGON_SUFFIXES",
    "LoadError",
    "MissingDependencyError",
    "load",
    "load_mesh",
    "load_polygon",
    "loops_to_soup",
]

MESH_SUFFIXES = (".obj", ".stl", ".ply", ".off")
POLYGON_SUFFIXES = (".json", ".geojson", ".svg")


class LoadError(ValueError):
    """A file that cannot be read as a shape; the message names the file."""


class MissingDependencyError(ImportError):
    """An optional package needed for a file format is not installed."""


def _one_line(e: BaseException) -> str:
    text = " ".join(str(e).split()) or type(e).__name__
    return text if len(text) <= 200 else text[:197] + "..."


def _checked_path(path: str | os.PathLike[str], kind: str, suffixes: tuple[str, ...]) -> tuple[Path, str]:
    """The path and its lower-case suffix, once it names a readable file of ``suffixes``."""
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in suffixes:
        raise LoadError(f"{path}: not a {kind} format (expected one of {', '.join(suffixes)})")
    _open_check(path)
    return path, suffix


def _checked_soup(
    path: Path, vertices: np.ndarray, simplices: np.ndarray, fix_orientation: bool
) -> tuple[np.ndarray, np.ndarray]:
    if not np.isfinite(vertices).all():
        raise LoadError(f"{path}: vertices hold non-finite coordinates")
    simplices = geometry.check_orientation(vertices, simplices, fix=fix_orientation, name=str(path))
    return vertices, np.ascontiguousarray(simplices, dtype=np.uint32)


def _open_check(path: Path) -> None:
    if not path.exists():
        raise LoadError(f"{path}: no such file")
    if path.is_dir():
        raise LoadError(f"{path}: is a folder, not a file")
    if not os.access(path, os.R_OK):
        raise LoadError(f"{path}: not readable (permission denied)")


def load(path: str | os.PathLike[str], **options: Any) -> tuple[np.ndarray, np.ndarray]:
    """A mesh or a polygon, chosen by the file's suffix; ``options`` go to
    `load_mesh` or `load_polygon`."""
    suffix = Path(path).suffix.lower()
    if suffix in MESH_SUFFIXES:
        return load_mesh(path, **options)
    if suffix in POLYGON_SUFFIXES:
        return load_polygon(path, **options)
    raise LoadError(f"{path}: unknown format {suffix or '(no suffix)'!r}; meshes: "
                    f"{', '.join(MESH_SUFFIXES)}; polygons: {', '.join(POLYGON_SUFFIXES)}")


# ------------------------------------------------------------------ meshes


def _trimesh() -> Any:
    try:
        import trimesh
    except ImportError:
        raise MissingDependencyError(
            'reading OBJ, STL and PLY files needs trimesh: pip install "kel_ext[io]"') from None
    return trimesh


def load_mesh(path: str | os.PathLike[str], *, fix_orientation: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 3, float64) and triangles (#F by 3, uint32) of an OBJ,
    STL, PLY or OFF file; all the objects of a file form one soup."""
    path, suffix = _checked_path(path, "mesh", MESH_SUFFIXES)
    if suffix == ".off":
        vertices, faces = _read_off(path)
    else:
        vertices, faces = _read_with_trimesh(path, suffix)
    if len(faces) == 0:
        raise LoadError(f"{path}: the mesh has no triangles")
    if faces.min() < 0 or faces.max() >= len(vertices):
        raise LoadError(f"{path}: faces refer to vertices that do not exist")
    return _checked_soup(path, vertices, faces.astype(np.uint32), fix_orientation)


def _read_with_trimesh(path: Path, suffix: str) -> tuple[np.ndarray, np.ndarray]:
    trimesh = _trimesh()
    try:
        # process=False keeps the file's vertices (no merging or reordering);
        # materials and textures play no part in a voxel grid.
        loaded = trimesh.load(str(path), file_type=suffix[1:], process=False, skip_materials=True)
    except Exception as e:  # trimesh raises whatever its parsers hit on a corrupt file
        raise LoadError(f"{path}: cannot read it as {suffix[1:].upper()} ({_one_line(e)})") from None
    parts: list[tuple[np.ndarray, np.ndarray]] = []
    if isinstance(loaded, trimesh.Trimesh):
        parts.append((np.asarray(loaded.vertices, dtype=np.float64), np.asarray(loaded.faces)))
    elif isinstance(loaded, trimesh.Scene):
        # Each instance of a geometry, placed by the scene graph.
        for node in loaded.graph.nodes_geometry:
            matrix, name = loaded.graph[node]
            g = loaded.geometry.get(name)
            if not isinstance(g, trimesh.Trimesh) or len(g.faces) == 0:
                continue
            v = np.asarray(g.vertices, dtype=np.float64) @ matrix[:3, :3].T + matrix[:3, 3]
            f = np.asarray(g.faces)
            if np.linalg.det(matrix[:3, :3]) < 0:
                f = f[:, [0, 2, 1]]  # a mirroring placement turns the faces inside out
            parts.append((v, f))
    vertices, faces, offset = [], [], 0
    for v, f in parts:
        vertices.append(v)
        faces.append(f.astype(np.int64) + offset)
        offset += len(v)
    if not parts:
        return np.empty((0, 3)), np.empty((0, 3), dtype=np.int64)
    return np.concatenate(vertices), np.concatenate(faces)


def _read_off(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """OFF (and COFF/NOFF headers): ``n_vertices n_faces n_edges``, the
    vertices, then faces as a corner count and corner indices (colours after
    them are ignored). Polygons become triangle fans."""
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        raise LoadError(f"{path}: cannot read it as OFF (not a text file)") from None
    lines = [line.split("#", 1)[0].split() for line in text.splitlines()]
    tokens = [line for line in lines if line]
    if not tokens or not tokens[0][0].upper().endswith("OFF"):
        raise LoadError(f"{path}: cannot read it as OFF (no OFF header)")
    rows = tokens[1:] if len(tokens[0]) == 1 else [tokens[0][1:]] + tokens[1:]
    try:
        nv, nf = int(rows[0][0]), int(rows[0][1])
        if len(rows) < 1 + nv + nf:
            raise ValueError(f"the header announces {nv} vertices and {nf} faces, the file ends early")
        vertices = np.array([[float(x) for x in row[:3]] for row in rows[1:1 + nv]], dtype=np.float64)
        if vertices.shape != (nv, 3) and nv > 0:
            raise ValueError("vertex rows need three coordinates")
        faces: list[list[int]] = []
        for row in rows[1 + nv:1 + nv + nf]:
            k = int(row[0])
            corners = [int(i) for i in row[1:1 + k]]
            if k < 3 or len(corners) != k:
                raise ValueError(f"a face lists {len(corners)} of its {k} corners")
            faces.extend([corners[0], corners[j], corners[j + 1]] for j in range(1, k - 1))
    except (ValueError, IndexError) as e:
        raise LoadError(f"{path}: cannot read it as OFF ({_one_line(e)})") from None
    return vertices.reshape(-1, 3), np.asarray(faces, dtype=np.int64).reshape(-1, 3)


# ---------------------------------------------------------------- polygons


def loops_to_soup(loops: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 2) and segments (#S by 2, uint32) of closed loops, each
    given as its points in order (the closing point not repeated)."""
    vertices, segments, offset = [], [], 0
    for loop in loops:
        k = len(loop)
        idx = np.arange(k, dtype=np.int64) + offset
        vertices.append(np.asarray(loop, dtype=np.float64))
        segments.append(np.stack([idx, np.roll(idx, -1)], axis=1))
        offset += k
    if not vertices:
        return np.empty((0, 2)), np.empty((0, 2), dtype=np.uint32)
    return np.concatenate(vertices), np.concatenate(segments).astype(np.uint32)


def load_polygon(
    path: str | os.PathLike[str],
    *,
    tolerance: float | None = None,
    relative_tolerance: float = RELATIVE_TOLERANCE,
    fix_orientation: bool = False,
) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 2, float64) and segments (#S by 2, uint32) of a polygon
    file: GeoJSON (Polygon and MultiPolygon geometries, bare or in Features,
    FeatureCollections and GeometryCollections; holes included), JSON of the
    form ``{"loops": [[[x, y], ...], ...]}``, or SVG (see `kel.svg`: curves
    are flattened within ``tolerance`` in the drawing's units, by default
    within ``relative_tolerance`` times the drawing's largest extent).
    """
    path, suffix = _checked_path(path, "polygon", POLYGON_SUFFIXES)
    if suffix == ".svg":
        try:
            loops = read_svg(path, tolerance, relative_tolerance)
        except SvgError as e:
            raise LoadError(f"{path}: {_one_line(e)}") from None
    else:
        loops = _json_loops(path)
    loops = [loop for loop in loops if len(loop) >= 3]
    if not loops:
        raise LoadError(f"{path}: the file holds no polygon")
    vertices, segments = loops_to_soup(loops)
    return _checked_soup(path, vertices, segments, fix_orientation)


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


def _geojson_polygons(obj: Any, path: Path) -> list[list[Any]]:
    """The rings of every Polygon found in a GeoJSON object, one list per polygon."""
    if not isinstance(obj, dict):
        return []
    kind = obj.get("type")
    if kind == "FeatureCollection":
        return [p for feature in obj.get("features") or [] for p in _geojson_polygons(feature, path)]
    if kind == "Feature":
        return _geojson_polygons(obj.get("geometry"), path)
    if kind == "GeometryCollection":
        return [p for g in obj.get("geometries") or [] for p in _geojson_polygons(g, path)]
    if kind == "Polygon":
        return [obj.get("coordinates") or []]
    if kind == "MultiPolygon":
        return list(obj.get("coordinates") or [])
    return []


def _json_loops(path: Path) -> list[np.ndarray]:
    try:
        data = json.loads(path.read_text())
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise LoadError(f"{path}: not a readable JSON file ({_one_line(e)})") from None
    if isinstance(data, dict) and "loops" in data:
        loops = data["loops"]
    elif isinstance(data, list):
        loops = data
    elif isinstance(data, dict) and "type" in data:
        polygons = _geojson_polygons(data, path)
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
