"""The windowed kernels of `kel._native`: one block of cells of a grid per call.

Every function adds into its output, lays vertex component k along array axis
k (the closed form's order, for both families), runs without the interpreter
lock, and takes the whole grid's ``shape`` in its [-1, 1]^d frame with
``origin``, the window's first cell; the window's extent is its output's
(``out`` or ``d_out``). ``workers`` threads of the native pool share a call
and ``progress(done, total)`` hears of its bands. Monte-Carlo windows draw their own samples: tiles of a
grid are estimates of the same values, not the same numbers. Their seed is
always given: `kel` draws a fresh one where the caller gave none.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from . import _native  # type: ignore[attr-defined]

__all__ = [
    "build_tree",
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
                origin: tuple[int, ...], num_samples: int, flags: int, filter_radius: float, seed: int,
                tree: Any = None, **threads: Any) -> None:
    # The tree goes only where a prepared mesh built one: without it the
    # kernel builds its own per call (or sums every simplex).
    trees = {} if tree is None else {"tree": tree}
    _native.voxelize_mc(vertices, simplices, out, shape, origin, num_samples, flags, filter_radius, seed, True,
                        **trees, **threads)


def voxelize_forward_mc(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray, d_out: np.ndarray,
                        shape: tuple[int, ...], origin: tuple[int, ...], num_samples: int, flags: int,
                        filter_radius: float, seed: int, **threads: Any) -> None:
    _native.voxelize_forward_mc(vertices, simplices, d_vertices, d_out, shape, origin, num_samples, flags,
                                filter_radius, seed, True, **threads)


def voxelize_backward_mc(vertices: np.ndarray, simplices: np.ndarray, d_out: np.ndarray, d_vertices: np.ndarray,
                         shape: tuple[int, ...], origin: tuple[int, ...], num_samples: int, flags: int,
                         filter_radius: float, seed: int, **threads: Any) -> None:
    _native.voxelize_backward_mc(vertices, simplices, d_out, d_vertices, shape, origin, num_samples, flags,
                                 filter_radius, seed, True, **threads)


def build_tree(vertices: np.ndarray, simplices: np.ndarray) -> Any:
    """The kernels' winding-number tree of a mesh, or None where they have none."""
    build = getattr(_native, "build_tree", None)
    return None if build is None else build(vertices, simplices)
