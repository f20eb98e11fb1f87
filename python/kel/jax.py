"""JAX front end: `voxelize` as a differentiable JAX operation.

The extension runs on the host through `jax.pure_callback`, so `voxelize`
works eagerly, under `jax.jit`, `jax.vmap` (one host call per batch: the
closed form's in one native call) and both modes of differentiation:

- forward mode (`jax.jvp`, `jax.jacfwd`, `jax.linearize`) runs the forward kernels;
- reverse mode (`jax.grad`, `jax.vjp`, `jax.jacrev`) runs the backward kernels.

Three primitives carry this: the grid, its tangent map (linear in the vertex
tangent) and the adjoint map, each declared the transpose of the other, so
JAX's own linearize-then-transpose reverse mode lands on the backward kernels.
Derivatives are first order only: differentiating a derivative again with
respect to the vertices raises NotImplementedError.

Monte-Carlo samples follow ``key`` (a JAX PRNG key) or ``seed``, handed to
the host callback as an operand: under `jax.jit` calls with different keys
stay apart and the same key gives the same grid. Without either, each call
draws fresh samples, but JAX treats the callback as a pure function and may
merge two identical calls into one under `jax.jit`. Enable ``jax_enable_x64`` for float64 vertices; otherwise JAX works in
float32. See `kel` for the grid, orientation and axis conventions.
`winding_number` is `kel.winding_number` differentiable with respect to the points.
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

from . import _checks, _core
from ._core import Options, Plan, Run
from ._progress import reporter
from .grid import Grid

__all__ = ["voxelize", "winding_number"]


def _seed(words: np.ndarray) -> int | None:
    """The seed the operand carries: key data or a seed's 64 bits as uint32
    words, lowest first; none for fresh samples."""
    words = np.asarray(words, dtype="<u4")
    return int.from_bytes(words.tobytes(), "little") if words.size else None


def _shapes(vertices: np.ndarray, simplices: np.ndarray) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """A batch's meshes: vertices (B, n, d), simplices shared (m, d) or (B, m, d)."""
    vs = list(np.asarray(vertices))
    s = _checks.as_simplices(simplices)
    return vs, list(s) if s.ndim == 3 else [s] * len(vs)


# One host function per plan, the same object on every call: JAX caches the
# compiled callback by the function, and a fresh closure per call made each
# eager call recompile (about 20 ms instead of well under 1 ms). A batch (from
# vmap) is one host call: the closed form's batch runs in one native call, a
# pool task per shape; Monte Carlo gives each shape what a single call with
# the same seed gives, as a map of single calls would.
@functools.lru_cache(maxsize=64)
def _host_occupancy(plan: Plan, progress: Any, batched: bool) -> Callable[..., np.ndarray]:
    def run(vertices: np.ndarray, simplices: np.ndarray, seed: np.ndarray) -> np.ndarray:
        if not batched:
            return _core.occupancy(plan, np.asarray(vertices), _checks.as_simplices(simplices),
                                   Run(_seed(seed), progress), "kel.jax.voxelize")
        vs, ss = _shapes(vertices, simplices)
        if plan.method == "cf":
            return _core.occupancy_batch(plan, vs, ss, Run(None, progress))
        _core.warn_small_radius(plan, "kel.jax.voxelize")
        return np.stack([_core.occupancy(plan, v, s, Run(_seed(seed), progress), None) for v, s in zip(vs, ss)])

    return run


@functools.lru_cache(maxsize=64)
def _host_jvp(plan: Plan, progress: Any, batched: bool) -> Callable[..., np.ndarray]:
    def run(vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray, seed: np.ndarray) -> np.ndarray:
        if not batched:
            return _core.jvp(plan, np.asarray(vertices), _checks.as_simplices(simplices), np.asarray(d_vertices),
                             Run(_seed(seed), progress))
        vs, ss = _shapes(vertices, simplices)
        dvs = list(np.asarray(d_vertices))
        if plan.method == "cf":
            return _core.jvp_batch(plan, vs, ss, dvs, Run(None, progress))
        return np.stack([_core.jvp(plan, v, s, dv, Run(_seed(seed), progress)) for v, s, dv in zip(vs, ss, dvs)])

    return run


@functools.lru_cache(maxsize=64)
def _host_vjp(plan: Plan, progress: Any, batched: bool) -> Callable[..., np.ndarray]:
    def run(vertices: np.ndarray, simplices: np.ndarray, d_occupancy: np.ndarray, seed: np.ndarray) -> np.ndarray:
        if not batched:
            return _core.vjp(plan, np.asarray(vertices), _checks.as_simplices(simplices), np.asarray(d_occupancy),
                             Run(_seed(seed), progress))
        vs, ss = _shapes(vertices, simplices)
        adjoints = np.asarray(d_occupancy)
        if plan.method == "cf":
            return np.stack(_core.vjp_batch(plan, vs, ss, adjoints, Run(None, progress)))
        return np.stack([_core.vjp(plan, v, s, g, Run(_seed(seed), progress))
                         for v, s, g in zip(vs, ss, adjoints)])

    return run


def _grid_aval(vertices: Any, plan: Plan, batched: bool) -> jax.core.ShapedArray:
    return jax.core.ShapedArray((*vertices.shape[:1], *plan.shape) if batched else plan.shape, vertices.dtype)


def _vertex_aval(vertices: Any, plan: Plan, batched: bool) -> jax.core.ShapedArray:
    return jax.core.ShapedArray(vertices.shape, vertices.dtype)


# Every primitive takes the seed operand last and three parameters: the plan,
# whom to tell of progress (both hashable, fixed at trace time) and whether
# its operands carry a leading batch axis (vertices and the tangent or
# adjoint always; simplices shared or per shape).
def _define(
    name: str,
    host: Callable[[Plan, Any, bool], Callable[..., np.ndarray]],
    aval: Callable[[Any, Plan, bool], jax.core.ShapedArray],
) -> Primitive:
    prim = Primitive(name)

    def impl(*args: Any, plan: Plan, progress: Any, batched: bool) -> Any:
        out = aval(args[0], plan, batched)
        return jax.pure_callback(host(plan, progress, batched), jax.ShapeDtypeStruct(out.shape, out.dtype), *args)

    prim.def_impl(impl)
    prim.def_abstract_eval(lambda *args, plan, progress, batched: aval(args[0], plan, batched))
    mlir.register_lowering(prim, mlir.lower_fun(impl, multiple_results=False))

    def batch(args: Sequence[Any], dims: Sequence[Any], *, plan: Plan, progress: Any,
              batched: bool) -> tuple[Any, int]:
        mapped = [i for i, d in enumerate(dims) if d is not None]  # None: not batched
        if not batched and dims[-1] is None:
            # One batched call: vertices and the tangent or adjoint with a
            # leading batch axis (broadcast where only the other is mapped),
            # simplices shared unless mapped.
            size = args[mapped[0]].shape[dims[mapped[0]]]
            full = list(args)
            for i in range(len(args) - 1):
                if dims[i] is not None:
                    full[i] = jnp.moveaxis(args[i], dims[i], 0)
                elif i != 1:
                    full[i] = jnp.broadcast_to(args[i], (size, *args[i].shape))
            return prim.bind(*full, plan=plan, progress=progress, batched=True), 0
        # Nested maps or mapped keys: one host call per batch element, through
        # lax.map so the body stays this primitive (and keeps its derivative rules).
        xs = [jnp.moveaxis(args[i], dims[i], 0) for i in mapped]

        def one(slices: list[Any]) -> Any:
            full = list(args)
            for i, x in zip(mapped, slices):
                full[i] = x
            return prim.bind(*full, plan=plan, progress=progress, batched=batched)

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


# The derivatives draw their samples from the grid's seed: with one seed the
# tangent and adjoint maps are exact transposes of each other.
def _occupancy_jvp(primals: Sequence[Any], tangents: Sequence[Any], **params: Any) -> tuple[Any, Any]:
    vertices, simplices, seed = primals
    d_vertices = tangents[0]
    out = occupancy_p.bind(vertices, simplices, seed, **params)
    if type(d_vertices) is ad.Zero:
        return out, _zero_tangent(out)
    return out, jvp_p.bind(vertices, simplices, d_vertices, seed, **params)


def _linear_jvp(prim: Primitive) -> Callable[..., tuple[Any, Any]]:
    # Both maps are linear in their tangent operand; the vertices fix the map.
    def rule(primals: Sequence[Any], tangents: Sequence[Any], **params: Any) -> tuple[Any, Any]:
        vertices, simplices, x, seed = primals
        _no_second_derivative(tangents[0])
        out = prim.bind(vertices, simplices, x, seed, **params)
        if type(tangents[2]) is ad.Zero:
            return out, _zero_tangent(out)
        return out, prim.bind(vertices, simplices, tangents[2], seed, **params)

    return rule


def _transpose_into(other: Primitive) -> Callable[..., list[Any]]:
    def rule(cotangent: Any, vertices: Any, simplices: Any, x: Any, seed: Any, **params: Any) -> list[Any]:
        if ad.is_undefined_primal(vertices) or ad.is_undefined_primal(simplices):
            raise NotImplementedError("kel.jax.voxelize derivatives are linear in the tangent only")
        if type(cotangent) is ad.Zero:
            return [None, None, ad.Zero(x.aval), None]
        return [None, None, other.bind(vertices, simplices, cotangent, seed, **params), None]

    return rule


ad.primitive_jvps[occupancy_p] = _occupancy_jvp
ad.primitive_jvps[jvp_p] = _linear_jvp(jvp_p)
ad.primitive_jvps[vjp_p] = _linear_jvp(vjp_p)
ad.primitive_transposes[jvp_p] = _transpose_into(vjp_p)
ad.primitive_transposes[vjp_p] = _transpose_into(jvp_p)


_NO_SEED = np.zeros(0, np.uint32)


def _seed_operand(key: Any, seed: Any) -> Any:
    """The seed as uint32 words for the host: a key's data, a seed's 64 bits
    (so that ``seed=`` gives `kel.voxelize`'s grid), or none."""
    if key is None:
        seed = _checks.seed(seed, bits=64, where=" in kel.jax")
        if seed is None:
            return _NO_SEED
        return np.array([seed & 0xFFFFFFFF, seed >> 32], np.uint32)
    if seed is not None:
        raise TypeError("give key or seed, not both")
    if jnp.issubdtype(key.dtype, jax.dtypes.prng_key):
        key = jax.random.key_data(key)
    if key.dtype != jnp.uint32 or key.ndim != 1:
        raise TypeError(f"key must be one JAX PRNG key (jax.random.key or PRNGKey), got {key.dtype}{key.shape}")
    return key


#: One bar for progress=True: the bar is a parameter of the compiled callback,
#: and a new one per call would compile anew.
_BAR = functools.cache(lambda: reporter(True))


def voxelize(
    vertices: Any,
    simplices: Any,
    shape: Grid | Sequence[int],
    key: Any = None,
    **options: Unpack[Options],
) -> jax.Array:
    """Occupancy grid of a mesh as a JAX array, differentiable with respect to ``vertices``.

    Args:
        vertices: #V by dim float32 or float64 array (the result's dtype). A
            list of (#V_i, dim) arrays (meshes of different sizes) gives grids
            (B, ...) in one host call, differentiable in reverse mode only.
        simplices: #S by dim integer vertex indices (not differentiated); for
            a list of meshes, concrete: shared, or a list of (#S_i, dim).
        shape: a `kel.Grid` (or a window of one), or the shape of a grid over
            [-1, 1]^d in the returned array's axis order; derivatives are with
            respect to the vertices in the grid's coordinates.
        key: a JAX PRNG key for the Monte-Carlo samples (or ``seed=`` in
            the options, as for `kel.voxelize`); the derivatives use it too.
        options: `kel.Options`; ``num_samples_per_voxel`` serves the grid,
            ``num_samples_per_simplex`` each derivative.
    """
    plan = _core.make_plan(shape, options)
    seed = _seed_operand(key, options.get("seed"))
    if seed.size and plan.method != "mc":
        raise ValueError("key and seed only apply to method='mc'")
    progress = _BAR() if options.get("progress") is True else reporter(options.get("progress"))
    if isinstance(vertices, (list, tuple)) and (not vertices or np.ndim(vertices[0]) == 2):
        return _voxelize_ragged(vertices, simplices, plan, seed, progress)
    vertices = jnp.asarray(vertices)
    simplices = jnp.asarray(simplices)
    # Checked here, at trace time: errors raised inside the host callback
    # reach the caller wrapped in a runtime error.
    if vertices.dtype not in (jnp.float32, jnp.float64):
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if not jnp.issubdtype(simplices.dtype, jnp.integer):
        raise TypeError(f"simplices must hold integer vertex indices, got {simplices.dtype}")
    _checks.mesh_shapes(vertices.shape, simplices.shape, plan.grid.ndim)
    if not isinstance(simplices, jax.core.Tracer):
        # Concrete indices (the common case) are checked now as well.
        _checks.indices_in_range(_checks.as_simplices(np.asarray(simplices)), vertices.shape[0])
    return occupancy_p.bind(vertices, simplices, seed, plan=plan, progress=progress, batched=False)


def _voxelize_ragged(vertices: Sequence[Any], simplices: Any, plan: Plan, seed: Any, progress: Any) -> jax.Array:
    """A list of meshes of different sizes: grids (B, ...) in one host call
    (the closed form's one native batch call), and in reverse mode the vertex
    adjoints of every mesh in another. The index arrays are concrete: they
    fix the meshes' sizes, which JAX's shapes must know."""
    _checks.batch_size(len(vertices))
    vs = [jnp.asarray(v) for v in vertices]
    for i, v in enumerate(vs):
        if v.dtype not in (jnp.float32, jnp.float64):
            raise TypeError(f"vertices[{i}] must be float32 or float64, got {v.dtype}")
    given = simplices if isinstance(simplices, (list, tuple)) else [simplices]
    if any(isinstance(s, jax.core.Tracer) for s in given):
        raise TypeError("simplices of a list of meshes must be concrete arrays, not traced ones")
    if isinstance(simplices, (list, tuple)) and simplices and np.ndim(simplices[0]) == 2:
        ss = [_checks.as_simplices(np.asarray(s)) for s in simplices]
    else:
        shared = _checks.as_simplices(np.asarray(simplices))
        ss = list(shared) if shared.ndim == 3 else [shared] * len(vs)
    _checks.batch([v.shape for v in vs], [v.dtype for v in vs], [s.shape for s in ss], plan.grid.ndim)
    _checks.batch_indices(ss, [v.shape[0] for v in vs])
    dtype = vs[0].dtype

    def host_grids(words: np.ndarray, *values: np.ndarray) -> np.ndarray:
        return _core.occupancy_batch(plan, [np.asarray(v) for v in values], ss, Run(_seed(words), progress),
                                     "kel.jax.voxelize")

    def host_adjoints(words: np.ndarray, adjoint: np.ndarray, *values: np.ndarray) -> tuple[np.ndarray, ...]:
        return tuple(_core.vjp_batch(plan, [np.asarray(v) for v in values], ss, np.asarray(adjoint),
                                     Run(_seed(words), progress)))

    grids = jax.ShapeDtypeStruct((len(vs), *plan.shape), dtype)

    @jax.custom_vjp
    def ragged(words: Any, *values: Any) -> Any:
        return jax.pure_callback(host_grids, grids, words, *values, vmap_method="sequential")

    def forward(words: Any, *values: Any) -> tuple[Any, Any]:
        return ragged(words, *values), (words, values)

    def backward(saved: Any, adjoint: Any) -> tuple[Any, ...]:
        words, values = saved
        parts = jax.pure_callback(host_adjoints, [jax.ShapeDtypeStruct(v.shape, v.dtype) for v in values],
                                  words, adjoint.astype(dtype), *values, vmap_method="sequential")
        return None, *parts

    ragged.defvjp(forward, backward)
    result: jax.Array = ragged(seed, *vs)
    return result


# ---- Winding numbers at points ----------------------------------------------


def winding_number(vertices: Any, simplices: Any, points: Any, *, workers: int | None = None) -> Any:
    """`kel.winding_number` as a JAX function of ``points`` (#P by dim):
    eager, under `jax.jit` and `jax.vmap` (one host call per element), and
    differentiable in both modes with respect to the points.

    Off the mesh the derivative is that of the mesh's boundary alone, in
    closed form (zero for a closed mesh). The vertices are constants (their
    derivative is not given: they pass through `jax.lax.stop_gradient`);
    ``simplices`` is a concrete integer array.
    """
    from . import query

    s = _checks.as_simplices(np.asarray(simplices))
    vertices = jax.lax.stop_gradient(jnp.asarray(vertices))
    if not jnp.issubdtype(vertices.dtype, jnp.floating):
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    points = jnp.asarray(points)
    if not jnp.issubdtype(points.dtype, jnp.floating):
        raise ValueError(f"points must be floating-point coordinates, got dtype {points.dtype}")
    if points.ndim != 2 or points.shape[1] != vertices.shape[1]:
        raise ValueError(f"points must be (k, {vertices.shape[1]}) for a {vertices.shape[1]}D mesh, "
                         f"got shape {points.shape}")
    dtype = vertices.dtype

    def values(v: np.ndarray, p: np.ndarray) -> np.ndarray:
        return query.winding_number(np.asarray(v), s, np.asarray(p), workers=workers)

    def gradients(v: np.ndarray, p: np.ndarray) -> np.ndarray:
        return query.winding_number_gradient(np.asarray(v), s, np.asarray(p), workers=workers)

    # The vertices are an operand, not a closure: under jit they are tracers.
    @jax.custom_jvp
    def at(p: Any, v: Any) -> Any:
        return jax.pure_callback(values, jax.ShapeDtypeStruct(p.shape[:1], dtype), v, p,
                                 vmap_method="sequential")

    @at.defjvp
    def at_jvp(primals: Sequence[Any], tangents: Sequence[Any]) -> tuple[Any, Any]:
        (p, v), (dp, _) = primals, tangents  # the vertex tangent is zero (stop_gradient)
        grad = jax.pure_callback(gradients, jax.ShapeDtypeStruct(p.shape, dtype), v, p,
                                 vmap_method="sequential")
        return at(p, v), jnp.sum(grad * dp.astype(dtype), axis=-1)

    return at(points, vertices)

