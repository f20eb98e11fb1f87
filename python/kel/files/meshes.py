"""Triangle meshes: OBJ, STL and PLY through trimesh (an optional dependency),
OFF through a reader of our own."""

from __future__ import annotations

import io
import os
import warnings
from pathlib import Path
from types import ModuleType

import numpy as np

from .._optional import require
from ._checks import LoadError, ReadWarning, checked_path, checked_soup, one_line
from ._truncated import check_obj, check_stl, repair_ply
from .off import read_off

__all__ = ["MESH_SUFFIXES", "load_mesh", "require_trimesh"]

MESH_SUFFIXES = (".obj", ".stl", ".ply", ".off")


def require_trimesh() -> ModuleType:
    """trimesh, or a `MissingDependencyError` saying how to install it."""
    return require("trimesh", "trimesh", "reading OBJ, STL and PLY files")


def load_mesh(path: str | os.PathLike[str], *, fix_orientation: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 3, float64) and triangles (#F by 3, uint32) of an OBJ,
    STL, PLY or OFF file; all the objects of a file form one soup."""
    path, suffix = checked_path(path, "mesh", MESH_SUFFIXES)
    if suffix == ".off":
        vertices, faces = read_off(path)
    else:
        vertices, faces = _read_with_trimesh(path, suffix)
    if len(faces) == 0:
        raise LoadError(f"{path}: the mesh has no triangles")
    if faces.min() < 0 or faces.max() >= len(vertices):
        raise LoadError(f"{path}: faces refer to vertices that do not exist")
    return checked_soup(path, vertices, faces.astype(np.uint32), fix_orientation)


def _utf8(path: Path) -> object:
    """An OBJ file as trimesh reads it: as it is when it is UTF-8, else its
    bytes taken as Latin-1 (numbers and keywords are ASCII; other bytes only
    spell names and comments), rather than trimesh's guess of the encoding,
    which needs a package of its own choosing."""
    data = path.read_bytes()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return io.BytesIO(data.decode("latin-1").encode("utf-8"))
    return str(path)


def _read_with_trimesh(path: Path, suffix: str) -> tuple[np.ndarray, np.ndarray]:
    trimesh = require_trimesh()
    source: object = str(path)
    dropped = None
    if suffix == ".obj":
        dropped = check_obj(path)
        source = _utf8(path)
    elif suffix == ".stl":
        check_stl(path)
    elif suffix == ".ply":
        repaired = repair_ply(path)
        if repaired is not None:
            source, dropped = io.BytesIO(repaired[0]), repaired[1]
    try:
        # process=False keeps the file's vertices (no merging or reordering);
        # materials and textures play no part in a voxel grid.
        loaded = trimesh.load(source, file_type=suffix[1:], process=False, skip_materials=True)
    except ImportError as e:
        # trimesh guesses the encoding of text that is not UTF-8 with a
        # package of its own choosing, and fails when that is not installed.
        raise LoadError(f"{path}: cannot read it as {suffix[1:].upper()} (not UTF-8 text; "
                        f"trimesh: {one_line(e)})") from None
    except Exception as e:  # trimesh raises whatever its parsers hit on a corrupt file
        also = f"; {dropped}" if dropped else ""
        raise LoadError(f"{path}: cannot read it as {suffix[1:].upper()} ({one_line(e)}){also}") from None
    if dropped:
        warnings.warn(f"{path}: {dropped}", ReadWarning, stacklevel=3)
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
