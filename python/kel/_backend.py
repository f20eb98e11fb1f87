"""The windowed kernels: one block of cells of a grid per call.

Every function adds into its output, lays vertex component k along array axis
k (the closed form's order, for both families) and takes the whole grid's
``shape`` in its [-1, 1]^d frame with ``origin``, the window's first cell; the
window's extent is its output's (``out`` or ``d_out``).

The native module `kel._native` computes windows directly and releases the
interpreter lock. Where it (or one of its functions) is missing, the
functions here stand in with `kel_ext`, which holds the lock and computes
whole grids only:

- closed form: the window, widened by a cell where it meets the rest of the
  grid, is computed as a grid of its own, with the vertices mapped into its
  frame (costs follow the window's cells, not the grid's);
- Monte Carlo: `kel_ext` computes the whole grid, of which the window is cut.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

import kel_ext

try:
    from . import _native  # type: ignore[attr-defined]
except ImportError:
    _native = None

__all__ = [
    "THREADED",
    "voxelize_backward_cf",
    "voxelize_backward_mc",
    "voxelize_cf",
    "voxelize_forward_cf",
    "voxelize_forward_mc",
    "voxelize_mc",
]

Shape = tuple[int, ...]


def _ext(stem: str, dtype: np.dtype[Any]) -> Callable[..., None]:
    return getattr(kel_ext, f"{stem}_{'f32' if dtype == np.float32 else 'f64'}")  # type: ignore[no-any-return]


def _whole(shape: Shape, origin: Shape, window: Shape) -> bool:
    return window == shape and not any(origin)


class _Halo:
    """A window of the grid widened by one cell on every side that is not the
    grid's border, as a grid of its own: geometry on the window's edge then
    lies inside it, where the whole grid's rules for cell boundaries apply
    (the kernels clamp what lies on or beyond their grid's border)."""

    def __init__(self, shape: Shape, origin: Shape, window: Shape) -> None:
        lo = [max(o - 1, 0) for o in origin]
        hi = [min(o + w + 1, n) for o, w, n in zip(origin, window, shape)]
        self.shape = tuple(b - a for a, b in zip(lo, hi))
        #: The window's cells within the widened block.
        self.inner = tuple(slice(o - a, o - a + w) for o, a, w in zip(origin, lo, window))
        n = np.asarray(shape, dtype=np.float64)
        w = np.asarray(self.shape, dtype=np.float64)
        self._n, self._w, self._lo = n, w, np.asarray(lo, dtype=np.float64)
        #: d(widened block's frame) / d(grid's frame) per axis.
        self.scale = n / w

    def vertices(self, vertices: np.ndarray) -> np.ndarray:
        """The vertices in the widened block's own [-1, 1]^d frame, in float64
        whatever the precision of the call: a small block of a large grid
        magnifies coordinates."""
        v = vertices.astype(np.float64)
        mapped = ((v + 1.0) * (self._n / 2) - self._lo) * (2.0 / self._w) - 1.0
        # Axes the block spans whole keep their coordinates bit for bit.
        return np.where(self._w == self._n, v, mapped)


# ------------------------------------------------------------ closed form


def _cf(vertices: np.ndarray, simplices: np.ndarray, out: np.ndarray, shape: Shape, origin: Shape) -> None:
    if _whole(shape, origin, out.shape):
        _ext("voxelize_cf", out.dtype)(vertices, simplices, out)
        return
    halo = _Halo(shape, origin, out.shape)
    block = np.zeros(halo.shape)
    kel_ext.voxelize_cf_f64(halo.vertices(vertices), simplices, block)
    out += block[halo.inner]


def _forward_cf(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray, d_out: np.ndarray,
                shape: Shape, origin: Shape) -> None:
    if _whole(shape, origin, d_out.shape):
        _ext("voxelize_forward_cf", d_out.dtype)(vertices, simplices, d_out, d_vertices, d_out)
        return
    halo = _Halo(shape, origin, d_out.shape)
    block = np.zeros(halo.shape)
    kel_ext.voxelize_forward_cf_f64(halo.vertices(vertices), simplices, block,
                                    d_vertices.astype(np.float64) * halo.scale, block)
    d_out += block[halo.inner]


def _backward_cf(vertices: np.ndarray, simplices: np.ndarray, d_out: np.ndarray, d_vertices: np.ndarray,
                 shape: Shape, origin: Shape) -> None:
    if _whole(shape, origin, d_out.shape):
        _ext("voxelize_backward_cf", d_out.dtype)(vertices, simplices, d_out, d_vertices, d_out)
        return
    halo = _Halo(shape, origin, d_out.shape)
    adjoint = np.zeros(halo.shape)
    adjoint[halo.inner] = d_out
    grad = np.zeros(vertices.shape)
    kel_ext.voxelize_backward_cf_f64(halo.vertices(vertices), simplices, adjoint, grad, adjoint)
    d_vertices += grad * halo.scale


# ------------------------------------------------------------ Monte Carlo
#
# kel_ext lays component 0 along the last axis: its grids are the transpose
# of the ones here.


def _cut(shape: Shape, origin: Shape, window: Shape) -> tuple[slice, ...]:
    return tuple(slice(o, o + n) for o, n in zip(origin, window))


def _mc(vertices: np.ndarray, simplices: np.ndarray, out: np.ndarray, shape: Shape, origin: Shape,
        num_samples: int, flags: int, filter_radius: float) -> None:
    whole = np.zeros(shape[::-1], dtype=out.dtype)
    _ext("voxelize_mc", out.dtype)(vertices, simplices, whole, num_samples, flags, filter_radius)
    out += whole.T[_cut(shape, origin, out.shape)]


def _forward_mc(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray, d_out: np.ndarray,
                shape: Shape, origin: Shape, num_samples: int, flags: int, filter_radius: float) -> None:
    whole = np.zeros(shape[::-1], dtype=d_out.dtype)
    _ext("voxelize_forward_mc", d_out.dtype)(vertices, simplices, whole, d_vertices, whole,
                                             num_samples, flags, filter_radius)
    d_out += whole.T[_cut(shape, origin, d_out.shape)]


def _backward_mc(vertices: np.ndarray, simplices: np.ndarray, d_out: np.ndarray, d_vertices: np.ndarray,
                 shape: Shape, origin: Shape, num_samples: int, flags: int, filter_radius: float) -> None:
    adjoint = np.zeros(shape, dtype=d_out.dtype)
    adjoint[_cut(shape, origin, d_out.shape)] = d_out
    adjoint = np.ascontiguousarray(adjoint.T)
    _ext("voxelize_backward_mc", d_out.dtype)(vertices, simplices, adjoint, d_vertices, adjoint,
                                              num_samples, flags, filter_radius)


def _pick(name: str, fallback: Callable[..., None]) -> tuple[Callable[..., None], bool]:
    native = getattr(_native, name, None)
    return (native, True) if native is not None else (fallback, False)


voxelize_cf, _cf_native = _pick("voxelize_cf", _cf)
voxelize_forward_cf, _ = _pick("voxelize_forward_cf", _forward_cf)
voxelize_backward_cf, _ = _pick("voxelize_backward_cf", _backward_cf)
# The native Monte-Carlo functions take more arguments (seeds, axis order);
# until they are wired in, kel_ext computes every Monte-Carlo window.
voxelize_mc, voxelize_forward_mc, voxelize_backward_mc = _mc, _forward_mc, _backward_mc
_mc_native = False

#: Per family: True when its calls release the interpreter lock and compute
#: windows directly, so that splitting a grid across threads pays.
THREADED: dict[str, bool] = {"cf": _cf_native, "mc": _mc_native}
#: Per family: True when a window costs what its cells cost (not the whole grid's).
WINDOWED: dict[str, bool] = {"cf": True, "mc": _mc_native}
