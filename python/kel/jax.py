"""JAX front end: `voxelize` as a differentiable JAX operation.

The extension runs on the host through `jax.pure_callback`, so `voxelize`
works eagerly, under `jax.jit`, `jax.vmap` (one call per batch element) and
both modes of differentiation:

- forward mode (`jax.jvp`, `jax.jacfwd`, `jax.linearize`) runs the forward kernels;
- reverse mode (`jax.grad`, `jax.vjp`, `jax.jacrev`) runs the backward kernels.

Three primitives carry this: the grid, its tangent map (linear in the vertex
tangent) and the adjoint map, each declared the transpose of the other, so
JAX's own linearize-then-transpose reverse mode lands on the backward kernels.
Derivatives are first order only: differentiating a derivative again with
respect to the vertices raises NotImplementedError.

Monte-Carlo results are random, but JAX treats the callback as a pure
function: under `jax.jit` two identical Monte-Carlo calls may be merged into
one. Enable ``jax_enable_x64`` for float64 vertices; otherwise JAX works in
float32. See `kel` for the grid, orientation and axis conventions.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Sequence
from typing import Any, Unpack

import jax
import jax.numpy as jnp
import numpy as np
from jax.extend.core import Primitive
from jax.interpreters import ad, batching, mlir

from . import _core
from ._core import Options, Plan
from .grid import Grid

__all__ = ["voxelize"]


# One host function per plan, the same object on every call: JAX caches the
# compiled callback by the function, and a fresh closure per call made each
# eager call recompile (about 20 ms instead of well under 1 ms).
@functools.lru_cache(maxsize=64)
def _host_occupancy(plan: Plan) -> Callable[..., np.ndarray]:
    def run(vertices: np.ndarray, simplices: np.ndarray) -> np.ndarray:
        return _core.occupancy(plan, np.asarray(vertices), _core.as_simplices(simplices))

    return run


@functools.lru_cache(maxsize=64)
def _host_jvp(plan: Plan) -> Callable[..., np.ndarray]:
    def run(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray) -> np.ndarray:
        return _core.jvp(plan, np.asarray(vertices), _core.as_simplices(simplices), np.asarray(d_vertices))

    return run


@functools.lru_cache(maxsize=64)
def _host_vjp(plan: Plan) -> Callable[..., np.ndarray]:
    def run(vertices: np.ndarray, simplices: np.ndarray, d_occupancy: np.ndarray) -> np.ndarray:
        return _core.vjp(plan, np.asarray(vertices), _core.as_simplices(simplices), np.asarray(d_occupancy))

    return run


def _grid_aval(vertices: Any, plan: Plan) -> jax.core.ShapedArray:
    return jax.core.ShapedArray(plan.shape, vertices.dtype)


def _vertex_aval(vertices: Any, plan: Plan) -> jax.core.ShapedArray:
    return jax.core.ShapedArray(vertices.shape, vertices.dtype)


def _define(
    name: str,
    host: Callable[[Plan], Callable[..., np.ndarray]],
    aval: Callable[[Any, Plan], jax.core.ShapedArray],
) -> Primitive:
    prim = Primitive(name)

    def impl(*args: Any, plan: Plan) -> Any:
        out = aval(args[0], plan)
        return jax.pure_callback(host(plan), jax.ShapeDtypeStruct(out.shape, out.dtype), *args)

    prim.def_impl(impl)
    prim.def_abstract_eval(lambda *args, plan: aval(args[0], plan))
    mlir.register_lowering(prim, mlir.lower_fun(impl, multiple_results=False))

    def batch(args: Sequence[Any], dims: Sequence[Any], *, plan: Plan) -> tuple[Any, int]:
        # One host call per batch element, through lax.map so the body stays
        # this primitive (and keeps its derivative rules).
        mapped = [i for i, d in enumerate(dims) if d is not None]  # None: not batched
        xs = [jnp.moveaxis(args[i], dims[i], 0) for i in mapped]

        def one(slices: list[Any]) -> Any:
            full = list(args)
            for i, x in zip(mapped, slices):
                full[i] = x
            return prim.bind(*full, plan=plan)

        return jax.lax.map(one, xs), 0

    batching.primitive_batchers[prim] = batch
    return prim


occupancy_p = _define("kel_voxelize", _host_occupancy, _grid_aval)
jvp_p = _define("kel_voxelize_jvp", _host_jvp, _grid_aval)
vjp_p = _define("kel_voxelize_vjp", _host_vjp, _vertex_aval)


def _no_second_derivative(tangent: Any) -> None:
    if type(tangent) is not ad.Zero:
        raise NotImplementedError(
            "kel.jax.voxelize has first derivatives only; its derivative cannot be "
            "differentiated again with respect to the vertices"
        )


def _zero_tangent(out: Any) -> Any:
    # Concrete zeros rather than a symbolic Zero: the latter's constructors
    # differ between JAX releases. Reached only if JAX hands over a symbolic
    # zero tangent for the vertices.
    return jnp.zeros(out.shape, out.dtype)


def _occupancy_jvp(primals: Sequence[Any], tangents: Sequence[Any], *, plan: Plan) -> tuple[Any, Any]:
    vertices, simplices = primals
    d_vertices = tangents[0]
    out = occupancy_p.bind(vertices, simplices, plan=plan)
    if type(d_vertices) is ad.Zero:
        return out, _zero_tangent(out)
    return out, jvp_p.bind(vertices, simplices, d_vertices, plan=plan)


def _linear_jvp(prim: Primitive) -> Callable[..., tuple[Any, Any]]:
    # Both maps are linear in their last operand; the vertices fix the map.
    def rule(primals: Sequence[Any], tangents: Sequence[Any], *, plan: Plan) -> tuple[Any, Any]:
        vertices, simplices, x = primals
        _no_second_derivative(tangents[0])
        out = prim.bind(vertices, simplices, x, plan=plan)
        if type(tangents[2]) is ad.Zero:
            return out, _zero_tangent(out)
        return out, prim.bind(vertices, simplices, tangents[2], plan=plan)

    return rule


def _transpose_into(other: Primitive) -> Callable[..., list[Any]]:
    def rule(cotangent: Any, vertices: Any, simplices: Any, x: Any, *, plan: Plan) -> list[Any]:
        if ad.is_undefined_primal(vertices) or ad.is_undefined_primal(simplices):
            raise NotImplementedError("kel.jax.voxelize derivatives are linear in the tangent only")
        if type(cotangent) is ad.Zero:
            return [None, None, ad.Zero(x.aval)]
        return [None, None, other.bind(vertices, simplices, cotangent, plan=plan)]

    return rule


ad.primitive_jvps[occupancy_p] = _occupancy_jvp
ad.primitive_jvps[jvp_p] = _linear_jvp(jvp_p)
ad.primitive_jvps[vjp_p] = _linear_jvp(vjp_p)
ad.primitive_transposes[jvp_p] = _transpose_into(vjp_p)
ad.primitive_transposes[vjp_p] = _transpose_into(jvp_p)


def voxelize(
    vertices: Any,
    simplices: Any,
    shape: Grid | Sequence[int],
    **options: Unpack[Options],
) -> jax.Array:
    """Occupancy grid of a mesh as a JAX array, differentiable with respect to ``vertices``.

    Args:
        vertices: #V by dim float32 or float64 array (the result's dtype).
        simplices: #S by dim integer vertex indices (not differentiated).
        shape: a `kel.Grid` (or a window of one), or the shape of a grid over
            [-1, 1]^d in the returned array's axis order; derivatives are with
            respect to the vertices in the grid's coordinates.
        options: `kel.Options`; ``num_samples_per_voxel`` serves the grid,
            ``num_samples_per_simplex`` each derivative.
    """
    plan = _core.make_plan(shape, options)
    vertices = jnp.asarray(vertices)
    simplices = jnp.asarray(simplices)
    # Checked here, at trace time: errors raised inside the host callback
    # reach the caller wrapped in a runtime error.
    dim = plan.grid.ndim
    if vertices.dtype not in (jnp.float32, jnp.float64):
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if not jnp.issubdtype(simplices.dtype, jnp.integer):
        raise TypeError(f"simplices must hold integer vertex indices, got {simplices.dtype}")
    for name, array in (("vertices", vertices), ("simplices", simplices)):
        if array.ndim != 2 or array.shape[1] != dim:
            raise ValueError(f"{name} must have shape (n, {dim}) for a {dim}D grid, got {array.shape}")
    if not isinstance(simplices, jax.core.Tracer):
        # Concrete indices (the common case) are checked now as well.
        indices = _core.as_simplices(np.asarray(simplices))
        if indices.size and int(indices.max()) >= vertices.shape[0]:
            raise ValueError(
                f"simplices refer to vertex {int(indices.max())} but there are only "
                f"{vertices.shape[0]} vertices"
            )
    return occupancy_p.bind(vertices, simplices, plan=plan)
