"""Longitudes go round the globe: the one rule `kel.geo` and `kel rasterize`
share for geographic data.

Data is geographic when its coordinate reference system says so, or, when
none is known, when every position lies within longitudes -180 to 180 and
latitudes -90 to 90. Its longitudes are then periodic: each polygon counts
at every shift by a multiple of 360 degrees that meets the grid. A grid over
0 to 360 (the layout of most climate model output) thus receives the western
hemisphere too, and a grid that runs past 180 to hold a country split at the
antimeridian (Fiji) receives both of its sides, whichever way the file
writes them.

A polygon whose edges span more than 180 degrees of longitude (other than
edges from -180 to 180 themselves, which run along the map's border, as
Antarctica's do) crosses the antimeridian unsplit: planar coordinates take
those edges the long way round, and only a warning can say so.
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["PERIOD", "AntimeridianWarning", "crs_is_geographic", "in_degrees", "long_edges", "repeat"]

#: Degrees of longitude in one turn round the globe.
PERIOD = 360.0


class AntimeridianWarning(UserWarning):
    """A polygon crosses the antimeridian unsplit: its edges go the long way round."""


def in_degrees(lo: np.ndarray, hi: np.ndarray) -> bool:
    """Whether a box (x, y lows and highs) lies within longitudes -180 to 180
    and latitudes -90 to 90."""
    return bool(lo[0] >= -180.0 and hi[0] <= 180.0 and lo[1] >= -90.0 and hi[1] <= 90.0)


def crs_is_geographic(crs: Any) -> bool | None:
    """Whether a coordinate reference system (pyproj's, rasterio's, or
    anything either reads, such as "EPSG:4326") is geographic; None when
    there is none or it cannot be read."""
    if crs is None:
        return None
    flag = getattr(crs, "is_geographic", None)
    if isinstance(flag, (bool, np.bool_)):
        return bool(flag)
    for reader in ("pyproj", "rasterio.crs"):
        try:
            module = __import__(reader, fromlist=["CRS"])
            return bool(module.CRS.from_user_input(crs).is_geographic)
        except ImportError:
            continue
        except Exception:  # not a CRS this reader knows
            return None
    return None


def long_edges(vertices: np.ndarray, segments: np.ndarray) -> np.ndarray:
    """Which segments span more than 180 degrees of longitude, other than
    those from -180 to 180 themselves (the map's border, on purpose)."""
    x = vertices[:, 0]
    a, b = x[segments[:, 0]], x[segments[:, 1]]
    border = (np.abs(a) == 180.0) & (np.abs(b) == 180.0)
    return (np.abs(b - a) > 180.0) & ~border


def _shifts(lo: np.ndarray, hi: np.ndarray, g0: float, g1: float) -> tuple[np.ndarray, np.ndarray]:
    """The first and last whole turns k at which [lo, hi] + 360 k meets the
    open interval (g0, g1), per group (first > last: none)."""
    first = np.floor((g0 - hi) / PERIOD) + 1.0
    last = np.ceil((g1 - lo) / PERIOD) - 1.0
    # A box of no width at a boundary meets nothing, a box spanning it does.
    return first.astype(np.int64), last.astype(np.int64)


def repeat(vertices: np.ndarray, segments: np.ndarray, starts: np.ndarray, x_range: tuple[float, float]
           ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray] | None:
    """The groups of a shape at every turn of 360 degrees that meets the
    grid's longitudes ``x_range`` (lo, hi).

    ``starts`` are the first vertices of its groups (ascending; a group is a
    polygon, or a ring: each segment joins vertices of one group). A group
    that meets the grid at no turn stays as given (it lies outside anyway).
    Returns None when every group stays as given; else the vertices, the
    segments, the groups' starts and, per vertex, the vertex it copies.
    """
    n = len(vertices)
    starts = np.asarray(starts, dtype=np.int64)
    if n == 0 or len(starts) == 0:
        return None
    g0, g1 = float(min(x_range)), float(max(x_range))
    x = vertices[:, 0]
    first, last = _shifts(np.minimum.reduceat(x, starts), np.maximum.reduceat(x, starts), g0, g1)
    meets = last >= first
    first = np.where(meets, first, 0)
    copies = np.where(meets, last - first + 1, 1)
    if np.all((first == 0) & (copies == 1)):
        return None
    groups = len(starts)
    sizes = np.diff(np.append(starts, n))
    # One entry per copy: its group and its turn.
    group = np.repeat(np.arange(groups), copies)
    turn = first[group] + np.arange(len(group)) - np.repeat(np.cumsum(copies) - copies, copies)
    size = sizes[group]
    new_starts = np.cumsum(size) - size
    source = np.repeat(starts[group] - new_starts, size) + np.arange(int(size.sum()))
    out = vertices[source]
    out[:, 0] += PERIOD * np.repeat(turn, size)
    # Segments by group (each joins vertices of its group), then offset per copy.
    owner = np.searchsorted(starts, segments[:, 0], side="right") - 1
    order = np.argsort(owner, kind="stable")
    by_group, owner = segments[order].astype(np.int64), owner[order]
    count = np.bincount(owner, minlength=groups)
    seg_start = np.cumsum(count) - count
    seg_size = count[group]
    pick = np.repeat(seg_start[group] - (np.cumsum(seg_size) - seg_size), seg_size) + np.arange(int(seg_size.sum()))
    offset = np.repeat(new_starts - starts[group], seg_size)
    out_segments = (by_group[pick] + offset[:, None]).astype(segments.dtype)
    return out, np.ascontiguousarray(out_segments), new_starts, source
