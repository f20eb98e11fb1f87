"""Polygons: GeoJSON, JSON loops and SVG drawings, as a soup of segments."""

from __future__ import annotations

import os

import numpy as np

from ._checks import LoadError, checked_path, checked_soup, one_line
from .geojson import read_json_loops
from .svg import RELATIVE_TOLERANCE, SvgError, read_svg

__all__ = ["POLYGON_SUFFIXES", "load_polygon", "loops_to_soup"]

POLYGON_SUFFIXES = (".json", ".geojson", ".svg")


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
    file: GeoJSON or JSON loops (see `kel.files.geojson`), or SVG (see
    `kel.files.svg`: curves are flattened within ``tolerance`` in the drawing's
    units, by default within ``relative_tolerance`` times the drawing's largest
    extent).
    """
    path, suffix = checked_path(path, "polygon", POLYGON_SUFFIXES)
    if suffix == ".svg":
        try:
            loops = read_svg(path, tolerance, relative_tolerance)
        except SvgError as e:
            raise LoadError(f"{path}: {one_line(e)}") from None
    else:
        loops = read_json_loops(path)
    loops = [loop for loop in loops if len(loop) >= 3]
    if not loops:
        raise LoadError(f"{path}: the file holds no polygon")
    vertices, segments = loops_to_soup(loops)
    return checked_soup(path, vertices, segments, fix_orientation)
