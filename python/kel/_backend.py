"""The windowed kernels of `kel._native`: one block of cells of a grid per call.

Every function adds into its output, lays vertex component k along array axis
k (the closed form's order, for both families), runs without the interpreter
lock, and takes the whole grid's ``shape`` in its [-1, 1]^d frame with
``origin``, the window's first cell; the window's extent is its output's
(``out`` or ``d_out``). Monte-Carlo windows draw their own samples: tiles of a
grid are estimates of the same values, not the same numbers.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from . import _native  # type: ignore[attr-defined]

__all__ = [
    "voxelize_backward_cf",
    "voxelize_backward_mc",
    "voxelize_cf",
    "voxelize_forward_cf",
    "voxelize_forward_mc",
    "voxelize_mc",
]

voxelize_cf: Callable[..., None] = _native.voxelize_cf
voxelize_forward_cf: Callable[..., None] = _native.voxelize_forward_cf
voxelize_backward_cf: Callable[..., None] = _native.voxelize_backward_cf


def voxelize_mc(vertices: np.ndarray, simplices: np.ndarray, out: np.ndarray, shape: tuple[int, ...],
                origin: tuple[int, ...], num_samples: int, flags: int, filter_radius: float) -> None:
    _native.voxelize_mc(vertices, simplices, out, shape, origin, num_samples, flags, filter_radius, None, True)


def voxelize_forward_mc(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray, d_out: np.ndarray,
                        shape: tuple[int, ...], origin: tuple[int, ...], num_samples: int, flags: int,
                        filter_radius: float) -> None:
    _native.voxelize_forward_mc(vertices, simplices, d_vertices, d_out, shape, origin, num_samples, flags,
                                filter_radius, None, True)


def voxelize_backward_mc(vertices: np.ndarray, simplices: np.ndarray, d_out: np.ndarray, d_vertices: np.ndarray,
                         shape: tuple[int, ...], origin: tuple[int, ...], num_samples: int, flags: int,
                         filter_radius: float) -> None:
    _native.voxelize_backward_mc(vertices, simplices, d_out, d_vertices, shape, origin, num_samples, flags,
                                 filter_radius, None, True)
