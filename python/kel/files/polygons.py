"""Polygons: GeoJSON, JSON loops and SVG drawings, as a soup of segments.

Loops are oriented by what the file says they are (see `kel.files.fill`):
GeoJSON by the roles of a Polygon's rings, SVG by each element's fill rule,
so that real files give positive coverage as they are. Only plain JSON
loops, whose roles are unknown, are left as they run and judged by
`kel.geometry.check_orientation`.
"""

from __future__ import annotations

import os
import warnings

import numpy as np

from ..geometry import RepairNote
from ._checks import LoadError, checked_path, checked_soup, one_line
from .fill import Shape, loop_counts, loop_lengths, next_points, orient_all, ring_offsets, unite
from .geojson import read_json
from .svg import RELATIVE_TOLERANCE, SvgError, read_svg_shapes

__all__ = ["FEATURES", "POLYGON_SUFFIXES", "load_polygon", "loops_to_soup", "rings_to_soup"]

POLYGON_SUFFIXES = (".json", ".geojson", ".svg")

#: What `load_polygon` makes of a GeoJSON file's several features: "merge"
#: puts all their polygons into one shape (where features overlap, coverage
#: adds up: a cell inside two counts 2), "union" unites them first (shapely).
FEATURES = ("merge", "union")


def loops_to_soup(loops: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 2) and segments (#S by 2, uint32) of closed loops, each
    given as its points in order (the closing point not repeated)."""
    if not loops:
        return np.empty((0, 2)), np.empty((0, 2), dtype=np.uint32)
    return rings_to_soup(np.concatenate(loops).astype(np.float64, copy=False),
                         ring_offsets([len(loop) for loop in loops]))


def rings_to_soup(points: np.ndarray, offsets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """`loops_to_soup` of loops laid end to end (loop k is
    points[offsets[k]:offsets[k+1]])."""
    segments = np.empty((len(points), 2), dtype=np.uint32)
    segments[:, 0] = np.arange(len(points))
    segments[:, 1] = next_points(offsets)
    return np.ascontiguousarray(points, dtype=np.float64), segments


def load_polygon(
    path: str | os.PathLike[str],
    *,
    tolerance: float | None = None,
    relative_tolerance: float = RELATIVE_TOLERANCE,
    fix_orientation: bool = False,
    features: str = "merge",
) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 2, float64) and segments (#S by 2, uint32) of a polygon
    file: GeoJSON or JSON loops (see `kel.files.geojson`), or SVG (see
    `kel.files.svg`: curves are flattened within ``tolerance`` in the drawing's
    units, by default within ``relative_tolerance`` times the drawing's largest
    extent).

    Outlines run counter-clockwise and holes clockwise as the file's roles
    and fill rules say; SVG elements that overlap are united (with shapely),
    with a `RepairNote` saying how many. ``features`` is one of `FEATURES`.
    ``fix_orientation`` repairs plain JSON loops, the only ones of unknown role.
    """
    if features not in FEATURES:
        raise ValueError(f"features must be one of {', '.join(FEATURES)}, got {features!r}")
    path, suffix = checked_path(path, "polygon", POLYGON_SUFFIXES)
    if suffix == ".svg":
        try:
            shapes = read_svg_shapes(path, tolerance, relative_tolerance)
        except SvgError as e:
            raise LoadError(f"{path}: {one_line(e)}") from None
    else:
        shapes = [shape for feature in read_json(path) for shape in feature.shapes]
    shapes = _usable(shapes)
    if not shapes:
        raise LoadError(f"{path}: the file holds no polygon")
    if suffix == ".svg" or features == "union":
        loops, united = unite(shapes, str(path))
        if united:
            warnings.warn(f"{path}: united {united} overlapping shapes, since coverage does not add up",
                          RepairNote, stacklevel=2)
        vertices, segments = loops_to_soup(loops)
    else:
        vertices, segments = rings_to_soup(*orient_all(shapes))
    roles_known = all(s.rule != "as-drawn" for s in shapes)
    return checked_soup(path, vertices, segments, fix_orientation, check=not roles_known)


def _usable(shapes: list[Shape]) -> list[Shape]:
    """The shapes without loops too short to enclose anything, and without
    those left with no loop; a polygon whose exterior is one of them is
    dropped whole, lest a hole take its role."""
    if not shapes:
        return []
    counts = loop_counts(shapes)
    lengths = loop_lengths(shapes)
    short = lengths < 3
    first = ring_offsets(counts)[:-1]
    any_short = np.zeros(len(shapes), dtype=bool)
    some = counts > 0
    any_short[some] = np.logical_or.reduceat(short, first[some])
    out = []
    for i in np.flatnonzero(some).tolist():
        shape = shapes[i]
        if not any_short[i]:
            out.append(shape)
        elif not (shape.rule == "polygon" and short[first[i]]) and not short[first[i]:first[i] + counts[i]].all():
            out.append(Shape([loop for loop in shape.loops if len(loop) >= 3], shape.rule))
    return out
