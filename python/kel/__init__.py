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
- ``workers``: threads of the native pool that share a call (every core by
  default); a large grid is cut into bands along axis 0, each with the
  segments or triangles that reach it, and the result equals the one-thread
  result up to rounding. Ctrl-C stops a call between bands.
- Options: the keywords of every call, `Options` (``method``, ``axes``,
  ``workers``, ``progress`` and the Monte-Carlo options
  ``num_samples_per_voxel``, ``num_samples_per_simplex``, ``sampling_flags``,
  ``filter_radius`` and ``seed``, which ``method="cf"`` rejects).
- Seeds: the same ``seed`` gives the same Monte-Carlo grid, bit for bit,
  whatever ``workers``: the bands follow from the grid and the samples, and
  each draws its own stream from the seed. The derivatives sample the
  simplices with one stream. Without a seed every call is fresh.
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
from typing import Any, TypeVar, Unpack, cast

import numpy as np
import numpy.typing as npt

from kel_ext import DefaultSamplingFlags, LogLevel, SamplingFlags

from . import _checks, _core
from ._log import set_log_level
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


def __getattr__(name: str) -> Any:
    # The version is read when asked: importlib.metadata costs a short command a tenth of its time.
    if name == "__version__":
        from importlib import metadata

        try:
            # The distribution's metadata is the one place the version is written.
            version = metadata.version("kel_ext")
        except metadata.PackageNotFoundError:  # run from a source tree that was never installed
            version = "0+unknown"
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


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
        prepared, v, s = None, _checks.as_vertices(vertices), _checks.as_simplices(simplices)
    given = tuple(a for a in rest if a is not None)
    if len(given) < len(names):
        raise TypeError(f"missing argument {names[len(given)]!r}")
    return prepared, v, s, given[:len(names)]


def _batch(vertices: Any, simplices: Any) -> tuple[list[np.ndarray], list[np.ndarray], bool] | None:
    """A batch of meshes (their vertex and index arrays, and whether the
    vertices came stacked), or None for a single mesh: vertices (B, n, d), or
    a list of (n_i, d) arrays; simplices shared (m, d), per shape (B, m, d),
    or a list of (m_i, d) arrays."""
    if isinstance(vertices, Prepared):
        return None
    if isinstance(vertices, (list, tuple)):
        if vertices and np.ndim(vertices[0]) != 2:
            return None  # one mesh's vertices as nested sequences
        _checks.batch_size(len(vertices))
        vs, stacked = [_checks.as_vertices(v) for v in vertices], False
    else:
        if np.ndim(vertices) != 3:
            return None
        stacked_v = _checks.as_vertices(vertices)
        _checks.batch_size(len(stacked_v))
        vs, stacked = list(stacked_v), True
    if isinstance(simplices, (list, tuple)) and simplices and np.ndim(simplices[0]) == 2:
        ss = [_checks.as_simplices(s) for s in simplices]
    else:
        shared = _checks.as_simplices(simplices)
        if shared.ndim == 3:
            ss = list(shared)
        elif shared.ndim == 2:
            ss = [shared] * len(vs)
        else:
            raise ValueError(f"simplices: expected (m, d), (B, m, d) or a list of (m, d) for a batch, got shape {shared.shape}")
    _checks.batch([v.shape for v in vs], [v.dtype for v in vs], [s.shape for s in ss])
    _checks.batch_indices(ss, [len(v) for v in vs])
    return vs, ss, stacked


def _batch_tangents(tangents: Any, vs: list[np.ndarray]) -> list[np.ndarray]:
    ts = list(tangents) if isinstance(tangents, (list, tuple)) else list(_core.as_tangent(tangents, vs[0].dtype,
                                                                                         "d_vertices"))
    if len(ts) != len(vs):
        raise ValueError(f"d_vertices: {len(ts)} tangents for a batch of {len(vs)} shapes")
    out = [_core.as_tangent(t, v.dtype, "d_vertices") for t, v in zip(ts, vs)]
    for i, (t, v) in enumerate(zip(out, vs)):
        if t.shape != v.shape:
            raise ValueError(f"d_vertices: shape {i} of the batch has {t.shape}, expected {v.shape}")
    return out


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

    A batch of meshes on one grid gives grids (B, ...): vertices (B, n, d)
    or a list of (n_i, d) arrays, with simplices shared (m, d), per shape
    (B, m, d) or a list; the closed form computes it in one native call, a
    task per shape.
    """
    batch = _batch(vertices, simplices)
    if batch is not None:
        vs, ss, _ = batch
        if shape is None:
            raise TypeError("missing argument 'shape'")
        plan = _core.make_plan(shape, options)
        return _core.occupancy_batch(plan, vs, ss, _core.make_run(plan, options))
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
    `Prepared` mesh: ``voxelize_jvp(prepared, shape, d_vertices)``. A batch
    (as `voxelize` takes it) takes tangents (B, n, d) or a list, and gives (B, ...).
    """
    batch = _batch(vertices, simplices)
    if batch is not None:
        vs, ss, _ = batch
        if shape is None or d_vertices is None:
            raise TypeError(f"missing argument {'shape' if shape is None else 'd_vertices'!r}")
        # A batch takes no prepared mesh, so the third argument is the grid.
        plan = _core.make_plan(cast("Grid | Sequence[int]", shape), options)
        tangents = _batch_tangents(d_vertices, vs)
        for t in tangents:
            _core.adjoint_exponent(t, "d_vertices")  # refuses non-finite tangents, as a single call does
        return _core.jvp_batch(plan, vs, ss, tangents, _core.make_run(plan, options))
    prepared, v, s, (grid, tangent) = _mesh(vertices, simplices, (shape, d_vertices), ("shape", "d_vertices"))
    plan = _core.make_plan(grid, options)
    dv = _core.as_tangent(tangent, v.dtype, "d_vertices")
    run = _core.make_run(plan, options, prepared)
    _core.adjoint_exponent(dv, "d_vertices")  # refuses non-finite tangents (the runner scales huge ones)
    return _core.jvp(plan, v, s, dv, run)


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
    A batch (as `voxelize` takes it) takes adjoints (B, ...) and gives (B, n, d),
    or a list for a list of vertex arrays.
    """
    batch = _batch(vertices, simplices)
    if batch is not None:
        vs, ss, stacked = batch
        if d_occupancy is None or isinstance(d_occupancy, Grid):
            raise TypeError("missing argument 'd_occupancy'")
        do = _core.as_tangent(d_occupancy, vs[0].dtype, "d_occupancy")
        if do.ndim < 3:
            raise ValueError(f"d_occupancy: a batch needs adjoints (B, ...), got shape {do.shape}")
        _core.adjoint_exponent(do, "d_occupancy")  # refuses non-finite adjoints, as a single call does
        plan = _core.make_plan(do.shape[1:] if grid is None else grid, options)
        parts = _core.vjp_batch(plan, vs, ss, do, _core.make_run(plan, options))
        return np.stack(parts) if stacked else parts  # type: ignore[return-value]
    if isinstance(vertices, Prepared) and grid is None and isinstance(d_occupancy, Grid):
        grid, d_occupancy = d_occupancy, None  # voxelize_vjp(prepared, adjoint, grid)
    prepared, v, s, (adjoint,) = _mesh(vertices, simplices, (d_occupancy,), ("d_occupancy",))
    do = _core.as_tangent(adjoint, v.dtype, "d_occupancy")
    plan = _core.make_plan(do.shape if grid is None else grid, options)
    run = _core.make_run(plan, options, prepared)
    _core.adjoint_exponent(do, "d_occupancy")  # refuses non-finite adjoints (the runner scales huge ones)
    return _core.vjp(plan, v, s, do, run)
