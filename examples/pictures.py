"""Pictures for the fitting examples, drawn with numpy alone: grid overlays and a
loss curve with a log axis (written as PNG by kel.images.write_png)."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

# 3x5 bitmaps of the characters needed for axis labels.
_GLYPHS = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111",
    "3": "111001111001111", "4": "101101111001001", "5": "111100111001111",
    "6": "111100111101111", "7": "111001001001001", "8": "111101111101111",
    "9": "111101111001111", "e": "000111101110111", "-": "000000111000000",
    ".": "000000000000010",
}


def text(image: np.ndarray, s: str, row: int, col: int, scale: int = 2,
         colour: tuple[float, float, float] = (0.0, 0.0, 0.0)) -> None:
    """Writes s with its top-left corner at (row, col), each font pixel scale x scale."""
    for ch in s:
        bits = np.array([int(b) for b in _GLYPHS[ch]], dtype=bool).reshape(5, 3)
        block = np.kron(bits, np.ones((scale, scale), dtype=bool))
        r0, c0 = max(row, 0), max(col, 0)
        r1, c1 = min(row + block.shape[0], image.shape[0]), min(col + block.shape[1], image.shape[1])
        if r1 > r0 and c1 > c0:
            image[r0:r1, c0:c1][block[r0 - row:r1 - row, c0 - col:c1 - col]] = colour
        col += 4 * scale


def upscale(image: np.ndarray, factor: int) -> np.ndarray:
    return np.repeat(np.repeat(image, factor, axis=0), factor, axis=1)


def overlay(target: npt.ArrayLike, current: npt.ArrayLike, factor: int = 4) -> np.ndarray:
    """RGB picture of two coverage images: the target in grey, the current shape in red
    (dark red where both overlap)."""
    t = np.clip(np.asarray(target, dtype=np.float64), 0, 1)
    c = np.clip(np.asarray(current, dtype=np.float64), 0, 1)
    grey = 1.0 - 0.55 * t
    rgb = np.stack([grey * (1.0 - 0.25 * c), grey * (1.0 - 0.8 * c), grey * (1.0 - 0.8 * c)], axis=-1)
    return upscale(rgb, factor)


def dots(image: np.ndarray, rows: npt.ArrayLike, cols: npt.ArrayLike, radius: int = 1,
         colour: tuple[float, float, float] = (0.0, 0.0, 0.0)) -> None:
    """Draws a small square at every (row, col) pixel position."""
    h, w = image.shape[:2]
    for r, c in zip(np.rint(np.asarray(rows)).astype(int), np.rint(np.asarray(cols)).astype(int)):
        image[max(r - radius, 0):min(r + radius + 1, h), max(c - radius, 0):min(c + radius + 1, w)] = colour


def _line(image: np.ndarray, r0: float, c0: float, r1: float, c1: float,
          colour: tuple[float, float, float]) -> None:
    n = int(max(abs(r1 - r0), abs(c1 - c0))) + 2
    rr = np.rint(np.linspace(r0, r1, n)).astype(int)
    cc = np.rint(np.linspace(c0, c1, n)).astype(int)
    ok = (rr >= 0) & (rr < image.shape[0]) & (cc >= 0) & (cc < image.shape[1])
    image[rr[ok], cc[ok]] = colour


def loss_curve(values: npt.ArrayLike, width: int = 560, height: int = 280) -> np.ndarray:
    """RGB plot of positive values against their index, on a log axis with one
    grid line and label per decade; the last index is labelled on the x axis."""
    y = np.log10(np.maximum(np.asarray(values, dtype=np.float64), 1e-300))
    lo, hi = math.floor(y.min()), math.ceil(y.max())
    if hi == lo:
        hi = lo + 1
    image = np.ones((height, width, 3))
    left, right, top, bottom = 56, width - 16, 12, height - 28

    def row(v: float) -> float:
        return bottom - (v - lo) / (hi - lo) * (bottom - top)

    for decade in range(lo, hi + 1):
        r = row(decade)
        _line(image, r, left, r, right, (0.85, 0.85, 0.85))
        text(image, f"1e{decade}", int(r) - 5, 6)
    _line(image, top, left, bottom, left, (0, 0, 0))
    _line(image, bottom, left, bottom, right, (0, 0, 0))
    x = left + np.arange(len(y)) / max(len(y) - 1, 1) * (right - left)
    for i in range(len(y) - 1):
        _line(image, row(y[i]), x[i], row(y[i + 1]), x[i + 1], (0.8, 0.1, 0.1))
    text(image, "0", bottom + 8, left - 3)
    label = str(len(y) - 1)
    text(image, label, bottom + 8, right - 8 * len(label) + 4)
    return image
