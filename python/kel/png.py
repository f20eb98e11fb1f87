"""A minimal PNG writer (numpy and zlib only), for looking at grids without a plotting library."""

from __future__ import annotations

import os
import struct
import zlib

import numpy as np
import numpy.typing as npt

__all__ = ["to_rgb", "write_png"]


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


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
    a = a.astype(np.uint8)
    if a.ndim == 2:
        colour = 0
    elif a.ndim == 3 and a.shape[2] == 3:
        colour = 2
    else:
        raise ValueError(f"expected an (h, w) or (h, w, 3) image, got shape {a.shape}")
    h, w = a.shape[:2]
    # Each row starts with its filter type, 0 (none).
    rows = np.concatenate([np.zeros((h, 1), np.uint8), a.reshape(h, -1)], axis=1)
    header = struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(_chunk(b"IHDR", header))
        f.write(_chunk(b"IDAT", zlib.compress(rows.tobytes(), 9)))
        f.write(_chunk(b"IEND", b""))


def to_rgb(values: npt.ArrayLike, lo: float = -1.0, hi: float = 1.0) -> np.ndarray:
    """Maps values to a blue-white-red ramp (lo blue, midpoint white, hi red), (h, w, 3) floats."""
    v = np.clip((np.asarray(values, dtype=np.float64) - lo) / (hi - lo), 0.0, 1.0)
    t = 2.0 * v - 1.0  # -1 blue, 0 white, 1 red
    r = np.where(t < 0, 1.0 + t, 1.0)
    b = np.where(t > 0, 1.0 - t, 1.0)
    g = 1.0 - np.abs(t)
    return np.stack([r, g, b], axis=-1)
