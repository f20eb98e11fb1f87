"""Pictures of grids, and `write_png` to save them: a polygon's coverage
image, and for a volume a sheet of slices and maximum-intensity projections.

Grids are taken in the closed form's axis order (vertex component k along
axis k) and drawn with y up: x runs to the right, y upward. Cells are drawn
white in proportion to their value on black; if a grid holds negative values
(a shape of the wrong orientation) they are drawn in blue. Writing PNG files
needs Pillow (``pip install "kel_ext[io]"``); drawing needs only numpy.
"""

from __future__ import annotations

import math
import os
from types import ModuleType

import numpy as np
import numpy.typing as npt

from .files._atomic import atomic_write
from ._optional import require

__all__ = [
    "colour",
    "coverage_picture",
    "projections_picture",
    "require_pillow",
    "slices_picture",
    "thinnest_axis",
    "write_png",
]

_SEPARATOR = 0.35


def colour(image: npt.ArrayLike) -> np.ndarray:
    """A grey (h, w) image of values in [0, 1], or an RGB one (h, w, 3) when
    some values are negative (those in blue)."""
    a = np.asarray(image, dtype=np.float64)
    if a.size == 0 or a.min() >= 0.0:
        return np.clip(a, 0.0, 1.0)
    positive = np.clip(a, 0.0, 1.0)
    return np.stack([positive, positive, np.clip(np.abs(a), 0.0, 1.0)], axis=-1)


def _enlarge(image: np.ndarray, size: int) -> np.ndarray:
    """Repeats pixels so that the longer side reaches at least ``size``."""
    factor = max(1, math.ceil(size / max(image.shape[:2])))
    return np.repeat(np.repeat(image, factor, axis=0), factor, axis=1)


def coverage_picture(grid: npt.ArrayLike, size: int = 256) -> np.ndarray:
    """The (x, y) coverage image of a 2D grid, x to the right and y up."""
    g = np.asarray(grid)
    if g.ndim != 2:
        raise ValueError(f"expected a 2D grid, got shape {g.shape}")
    return colour(_enlarge(g.T[::-1], size))


def _view(plane: np.ndarray, axis: int) -> np.ndarray:
    """A plane across ``axis`` of an (x, y, z) volume as an image, y up where
    the plane has y: across z, x right; across x, z right; across y, x right
    with z down."""
    if axis == 2:
        return plane.T[::-1]  # plane[x, y]
    if axis == 0:
        return plane[::-1]  # plane[y, z] -> rows y (up), columns z
    return plane.T  # plane[x, z] -> rows z, columns x


def _tile(images: list[np.ndarray], columns: int) -> np.ndarray:
    """Images of one shape on a sheet, with a one-pixel grey frame around each."""
    framed = [np.pad(im, [(1, 1), (1, 1)] + [(0, 0)] * (im.ndim - 2), constant_values=_SEPARATOR)
              for im in images]
    blank = np.full_like(framed[0], _SEPARATOR)
    while len(framed) % columns:
        framed.append(blank)
    rows = [np.concatenate(framed[i:i + columns], axis=1) for i in range(0, len(framed), columns)]
    return np.concatenate(rows, axis=0)


def thinnest_axis(volume: npt.ArrayLike) -> int:
    """The axis along which the non-zero part of a volume is shortest, so that
    slices across it show the shape's broadest sections."""
    v = np.asarray(volume)
    spans = []
    for axis in range(3):
        occupied = np.flatnonzero(np.any(v != 0, axis=tuple(a for a in range(3) if a != axis)))
        spans.append(occupied[-1] - occupied[0] + 1 if len(occupied) else v.shape[axis])
    return int(np.argmin(spans))


def slices_picture(volume: npt.ArrayLike, axis: int | None = None, count: int = 16,
                   columns: int = 4, size: int = 128) -> np.ndarray:
    """A sheet of ``count`` slices across ``axis`` (default `thinnest_axis`) of
    an (x, y, z) volume, spread evenly over the part that is not empty, in
    order left to right and top to bottom."""
    v = np.asarray(volume)
    if v.ndim != 3:
        raise ValueError(f"expected a 3D grid, got shape {v.shape}")
    if axis is None:
        axis = thinnest_axis(v)
    occupied = np.flatnonzero(np.any(v != 0, axis=tuple(a for a in range(3) if a != axis)))
    lo, hi = (occupied[0], occupied[-1] + 1) if len(occupied) else (0, v.shape[axis])
    count = min(count, hi - lo)
    picks = (lo + (np.arange(count) + 0.5) * (hi - lo) / count).astype(int)
    images = [_view(np.take(v, int(i), axis=axis), axis) for i in picks]
    return colour(_tile([_enlarge(im, size) for im in images], min(columns, count)))


def projections_picture(volume: npt.ArrayLike, size: int = 256) -> np.ndarray:
    """Maximum-intensity projections of an (x, y, z) volume along z (front),
    x (side) and y (top), side by side. Each ray shows its value of largest
    magnitude, so negative grids stay visible."""
    v = np.asarray(volume)
    if v.ndim != 3:
        raise ValueError(f"expected a 3D grid, got shape {v.shape}")
    images = []
    for axis in (2, 0, 1):
        pick = np.expand_dims(np.argmax(np.abs(v), axis=axis), axis)
        plane = np.take_along_axis(v, pick, axis=axis).squeeze(axis)
        images.append(_enlarge(_view(plane, axis), size))
    # Views of a non-cubic grid differ in size: pad them to a common height.
    height = max(im.shape[0] for im in images)
    images = [np.pad(im, [(0, height - im.shape[0]), (0, 0)]) for im in images]
    width = max(im.shape[1] for im in images)
    images = [np.pad(im, [(0, 0), (0, width - im.shape[1])]) for im in images]
    return colour(_tile(images, 3))


def require_pillow() -> ModuleType:
    """Pillow's Image module, or a `MissingDependencyError` saying how to install it."""
    return require("PIL.Image", "Pillow", "writing PNG files")


def write_png(path: str | os.PathLike[str], image: npt.ArrayLike) -> None:
    """Writes an 8-bit grey (h, w) or RGB (h, w, 3) image; row 0 is the top row.

    Floating-point images are read as intensities in [0, 1] (clipped);
    integer images must already lie in [0, 255].
    """
    a = np.asarray(image)
    if a.dtype.kind == "f":
        a = np.rint(np.clip(a, 0.0, 1.0) * 255.0)
    elif a.dtype.kind in "iu" and a.size and (a.min() < 0 or a.max() > 255):
        raise ValueError("integer images must lie in [0, 255]")
    if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] == 3)):
        raise ValueError(f"expected an (h, w) or (h, w, 3) image, got shape {a.shape}")
    pixels = np.ascontiguousarray(a, dtype=np.uint8)
    picture = require_pillow().fromarray(pixels)
    with atomic_write(path) as tmp:
        picture.save(tmp, format="PNG")
