"""Occupancy grids of 2D polygons and 3D triangle meshes, with derivatives.

A friendly layer over the extension module `kel_ext`: one call returns a new
grid, the precision follows the vertices, and derivatives come as
Jacobian-vector (`voxelize_jvp`) and vector-Jacobian (`voxelize_vjp`)
products. `kel.torch` and `kel.jax` make the same operation differentiable in
PyTorch and JAX.

Conventions
-----------
- The grid: ``shape``, ``(h, w)`` for a polygon soup (``vertices`` n x 2,
  ``simplices`` m x 2 segments) or ``(d, h, w)`` for a triangle soup (n x 3,
  m x 3), spans [-1, 1] on every axis. A `Grid` instead covers any box in the
  vertices' own coordinates, with cells of any size and aspect; a window of it
  (``grid[a:b, c:d]``) computes exactly that block of the whole grid.
  Derivatives are with respect to the vertices in the grid's coordinates.
- A counter-clockwise loop (component 0 drawn horizontally, component 1
  vertically) or a mesh with outward normals ``(B-A) x (C-A)`` counts +1
  inside; reversed orientation gives negated values.
- ``method="cf"`` (closed form): each cell holds the exact fraction of it
  inside the shape, and the derivatives are exact.
  ``method="mc"`` (Monte Carlo): each cell holds a box-filtered winding number
  estimated from random samples; the derivatives are random estimates too
  (unbiased for the expected grid).
- Axis order: vertex component k lies along array axis k, whatever the method
  (``axes="cf"``, the default). ``axes="mc"`` reverses the axes (component 0
  along the last axis: image order, x along the columns); ``axes="native"``
  gives each family's own kernel order (the closed form's, or reversed for
  Monte Carlo). A bare ``shape`` (and the shape of ``d_occupancy``) is given in
  the order of the returned array; a `Grid` always in component order.
- ``workers``: a large grid is cut into bands along axis 0 that threads
  compute side by side (every core by default); the result equals the
  one-thread result up to rounding.
- Options: the keywords of every call, `Options` (``method``, ``axes``,
  ``workers``, ``progress`` and the Monte-Carlo options
  ``num_samples_per_voxel``, ``num_samples_per_simplex``, ``sampling_flags``,
  ``filter_radius`` and ``seed``, which ``method="cf"`` rejects).
- Seeds: the same ``seed`` (and ``workers``) gives the same Monte-Carlo grid,
  bit for bit; each band of a split grid draws its own stream from it. The
  derivatives sample the simplices with one stream for every band, so theirs
  do not depend on ``workers`` at all. Without a seed every call is fresh.
- Points: `winding_number` gives the generalized winding number at any
  points, `contains` whether they are inside; `coverage` keeps the exact
  grid sparse (boundary cells and interior runs) for grids too large to hold.
- Prepared meshes: `prepare` freezes a mesh for many calls, which take it in
  place of ``vertices, simplices`` (``kel.voxelize(prepared, grid)``).
- Errors: wrong dtypes raise TypeError; bad grids, shapes, options, negative or
  out-of-range indices and non-finite coordinates raise ValueError.
"""

from __future__ import annotations

from collections.abc import Sequence
from importlib import metadata
from typing import Any, TypeVar, Unpack

import numpy as np
import numpy.typing as npt

from kel_ext import DefaultSamplingFlags, LogLevel, SamplingFlags, set_log_level

from . import _core
from ._core import DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLES_PER_VOXEL, Axes, Method, Options
from .grid import Grid
from .prepared import Prepared, prepare
from .coverage import Coverage, coverage
from .query import contains, winding_number, winding_number_gradient

__all__ = [
    "Axes",
    "Coverage",
    "DEFAULT_SAMPLES_PER_SIMPLEX",
    "DEFAULT_SAMPLES_PER_VOXEL",
    "DefaultSamplingFlags",
    "Grid",
    "LogLevel",
    "Method",
    "Options",
    "Prepared",
    "SamplingFlags",
    "contains",
    "coverage",
    "prepare",
    "set_log_level",
    "voxelize",
    "voxelize_jvp",
    "voxelize_vjp",
    "winding_number",
    "winding_number_gradient",
]

try:
    # The distribution's metadata is the one place the version is written.
    __version__ = metadata.version("kel_ext")
except metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

_Float = TypeVar("_Float", np.float32, np.float64)


def _mesh(vertices: Any, simplices: Any, rest: tuple[Any, ...],
          names: tuple[str, ...]) -> tuple[Prepared | None, np.ndarray, np.ndarray, tuple[Any, ...]]:
    """The call's mesh and the arguments ``names`` after it: a `Prepared`
    mesh takes the place of both arrays, so the next argument moves up."""
    if isinstance(simplices, Prepared):
        raise TypeError("a kel.Prepared mesh takes the place of vertices and simplices: pass it first")
    if isinstance(vertices, Prepared):
        prepared, v, s, rest = vertices, vertices.vertices, vertices.simplices, (simplices, *rest)
    else:
        prepared, v, s = None, _core.as_vertices(vertices), _core.as_simplices(simplices)
    given = tuple(a for a in rest if a is not None)
    if len(given) < len(names):
        raise TypeError(f"missing argument {names[len(given)]!r}")
    return prepared, v, s, given[:len(names)]


def voxelize(
    vertices: npt.NDArray[_Float] | Prepared,
    simplices: npt.ArrayLike | Grid | Sequence[int],
    shape: Grid | Sequence[int] | None = None,
    **options: Unpack[Options],
) -> npt.NDArray[_Float]:
    """Occupancy grid of a mesh, as a new array.

    Args:
        vertices: #V by dim positions, float32 or float64 (the result's dtype);
            or a `Prepared` mesh in place of vertices and simplices
            (``voxelize(prepared, shape)``).
        simplices: #S by dim vertex indices (any integer dtype, no negatives).
        shape: a `Grid` (or a window of one), or the shape ``(h, w)`` or
            ``(d, h, w)`` of a grid over [-1, 1]^d in the returned array's axis order.
        options: `Options` (method, axes, workers, progress, Monte-Carlo options and seed).
    """
    prepared, v, s, (grid,) = _mesh(vertices, simplices, (shape,), ("shape",))
    plan = _core.make_plan(grid, options)
    return _core.occupancy(plan, v, s, _core.make_run(plan, options, prepared))


def voxelize_jvp(
    vertices: npt.NDArray[_Float] | Prepared,
    simplices: npt.ArrayLike | Grid | Sequence[int],
    shape: Grid | Sequence[int] | npt.ArrayLike | None = None,
    d_vertices: npt.ArrayLike | None = None,
    **options: Unpack[Options],
) -> npt.NDArray[_Float]:
    """Forward mode: the grid tangent caused by the vertex tangent ``d_vertices``.

    ``d_vertices`` (#V by dim) is converted to the vertices' dtype; the result
    has ``shape``, in the axis order chosen by the ``axes`` option. With a
    `Prepared` mesh: ``voxelize_jvp(prepared, shape, d_vertices)``.
    """
    prepared, v, s, (grid, tangent) = _mesh(vertices, simplices, (shape, d_vertices), ("shape", "d_vertices"))
    plan = _core.make_plan(grid, options)
    dv = _core.as_tangent(tangent, v.dtype, "d_vertices")
    return _core.jvp(plan, v, s, dv, _core.make_run(plan, options, prepared))


def voxelize_vjp(
    vertices: npt.NDArray[_Float] | Prepared,
    simplices: npt.ArrayLike,
    d_occupancy: npt.ArrayLike | Grid | None = None,
    grid: Grid | None = None,
    **options: Unpack[Options],
) -> npt.NDArray[_Float]:
    """Backward mode: the vertex adjoint (#V by dim) of the grid adjoint ``d_occupancy``.

    ``d_occupancy`` is laid out in the axis order chosen by the ``axes`` option
    and converted to the vertices' dtype. Its shape is the grid's: the grid
    over [-1, 1]^d of that shape unless ``grid`` (a `Grid`) says otherwise.
    With a `Prepared` mesh: ``voxelize_vjp(prepared, d_occupancy, grid=...)``.
    """
    if isinstance(vertices, Prepared) and grid is None and isinstance(d_occupancy, Grid):
        grid, d_occupancy = d_occupancy, None  # voxelize_vjp(prepared, adjoint, grid)
    prepared, v, s, (adjoint,) = _mesh(vertices, simplices, (d_occupancy,), ("d_occupancy",))
    do = _core.as_tangent(adjoint, v.dtype, "d_occupancy")
    plan = _core.make_plan(do.shape if grid is None else grid, options)
    return _core.vjp(plan, v, s, do, _core.make_run(plan, options, prepared))
