"""The windowed kernels: one block of cells of a grid per call.

Every function adds into its output, lays vertex component k along array axis
k (the closed form's order, for both families) and takes the whole grid's
``shape`` in its [-1, 1]^d frame with ``origin``, the window's first cell; the
window's extent is its output's (``out`` or ``d_out``).

The native module `kel._native` computes windows directly and releases the
interpreter lock. Where it (or one of its functions) is missing, the
functions here stand in with `kel_ext`, which holds the lock and computes
whole grids only:

- closed form: the window is a grid of its own, so the vertices are mapped
  into its frame (in float64, whatever the precision of the call: a small
  window of a large grid magnifies coordinates) and `kel_ext` computes it;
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


def _window_frame(vertices: np.ndarray, shape: Shape, origin: Shape, window: Shape) -> tuple[np.ndarray, np.ndarray]:
    """The vertices in the window's own [-1, 1]^d frame (float64) and the
    scale d(window frame) / d(grid frame) per axis."""
    n = np.asarray(shape, dtype=np.float64)
    w = np.asarray(window, dtype=np.float64)
    o = np.asarray(origin, dtype=np.float64)
    v = vertices.astype(np.float64)
    mapped = ((v + 1.0) * (n / 2) - o) * (2.0 / w) - 1.0
    # Axes the window spans whole keep their coordinates bit for bit.
    return np.where(w == n, v, mapped), n / w


# ------------------------------------------------------------ closed form


def _cf(vertices: np.ndarray, simplices: np.ndarray, out: np.ndarray, shape: Shape, origin: Shape) -> None:
    if _whole(shape, origin, out.shape):
        _ext("voxelize_cf", out.dtype)(vertices, simplices, out)
        return
    v, _ = _window_frame(vertices, shape, origin, out.shape)
    block = np.zeros(out.shape)
    kel_ext.voxelize_cf_f64(v, simplices, block)
    out += block


def _forward_cf(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray, d_out: np.ndarray,
                shape: Shape, origin: Shape) -> None:
    if _whole(shape, origin, d_out.shape):
        _ext("voxelize_forward_cf", d_out.dtype)(vertices, simplices, d_out, d_vertices, d_out)
        return
    v, scale = _window_frame(vertices, shape, origin, d_out.shape)
    block = np.zeros(d_out.shape)
    kel_ext.voxelize_forward_cf_f64(v, simplices, block, d_vertices.astype(np.float64) * scale, block)
    d_out += block


def _backward_cf(vertices: np.ndarray, simplices: np.ndarray, d_out: np.ndarray, d_vertices: np.ndarray,
                 shape: Shape, origin: Shape) -> None:
    if _whole(shape, origin, d_out.shape):
        _ext("voxelize_backward_cf", d_out.dtype)(vertices, simplices, d_out, d_vertices, d_out)
        return
    v, scale = _window_frame(vertices, shape, origin, d_out.shape)
    adjoint = d_out.astype(np.float64)
    grad = np.zeros(v.shape)
    kel_ext.voxelize_backward_cf_f64(v, simplices, adjoint, grad, adjoint)
    d_vertices += grad * scale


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
