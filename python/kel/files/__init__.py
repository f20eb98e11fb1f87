"""Shapes from files: triangle meshes (OBJ, STL, PLY, OFF) and polygons
(GeoJSON, simple JSON loops, SVG), as the soups `kel.voxelize` takes.

Every loader returns ``(vertices, simplices)``: #V by dim float64 positions in
the file's own coordinates (fit them into the grid with
`kel.geometry.normalize`) and #S by dim uint32 indices. Faces with more than
three corners are split into triangles. Polygons are oriented by what the
file says of them (GeoJSON rings' roles, SVG fill rules; see `fill`). Shapes
whose roles the file does not give (meshes, plain JSON loops) have their
orientation checked (`kel.geometry.check_orientation`): a wrong one gives an
`OrientationWarning` and, with ``fix_orientation=True``, is repaired.

Meshes other than OFF are read through trimesh, and overlapping SVG shapes
are united through shapely, optional dependencies (``pip install
"kel_ext[io]"``); other polygons need nothing beyond numpy. Unreadable files
raise `LoadError`, whose message is one line naming the file; files read but
not wholly as meant (a truncated file's last lines) give a `ReadWarning`;
repairs made give a `RepairNote`.

Modules: `meshes` (and its `off` reader), `polygons` (with `geojson`, `svg`
and `fill`).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np

from .._optional import MissingDependencyError
from ..geometry import RepairNote
from ._checks import LoadError, ReadWarning
from .meshes import MESH_SUFFIXES, load_mesh
from .polygons import FEATURES, POLYGON_SUFFIXES, load_polygon, loops_to_soup

__all__ = [
    "FEATURES",
    "MESH_SUFFIXES",
    "POLYGON_SUFFIXES",
    "LoadError",
    "MissingDependencyError",
    "ReadWarning",
    "RepairNote",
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
