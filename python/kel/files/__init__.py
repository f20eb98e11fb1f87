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

Modules: `meshes` (and its `off` reader), `polygons` (with `geojson` and `svg`).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np

from .._optional import MissingDependencyError
from ._checks import LoadError
from .meshes import MESH_SUFFIXES, load_mesh
from .polygons import POLYGON_SUFFIXES, load_polygon, loops_to_soup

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
