"""PyTorch front end: `voxelize` as a differentiable operation on CPU tensors.

Reverse mode (``loss.backward()``, `torch.autograd.grad`, `torch.func.grad`,
`torch.func.vjp`) runs the extension's backward kernels; forward mode
(`torch.autograd.forward_ad`, `torch.func.jvp`) runs its forward kernels.
Under `torch.vmap` (and jacrev/jacfwd, which map over a basis) the closed
form and its derivatives run as one batch, one native call; Monte Carlo runs
a call per element. Derivatives are first order only: differentiating a
gradient again raises.
See `kel` for the grid, orientation and axis conventions. `winding_number`
is `kel.winding_number` differentiable with respect to the points.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import torch

from . import _checks, _core
from ._core import Options, Plan, Run
from .grid import Grid

__all__ = ["voxelize", "winding_number"]

_FLOATS = (torch.float32, torch.float64)


def _numpy(t: torch.Tensor) -> np.ndarray:
    # A view of the tensor's memory; inputs only, so a contiguous copy is harmless.
    return t.detach().contiguous().numpy()


class _Indices:
    """The simplices of one call, converted once inside `Voxelize.forward`.

    Under torch.func transforms even a plain tensor cannot be read as a numpy
    array from outside an autograd.Function (the transforms intercept the
    access); inside ``forward`` they are switched off.
    """

    __slots__ = ("source", "array")

    def __init__(self, source: torch.Tensor | npt.ArrayLike) -> None:
        self.source = source
        self.array: np.ndarray | None = None

    def get(self) -> np.ndarray:
        if self.array is None:
            source = self.source
            if isinstance(source, torch.Tensor):
                # Integer tensors never require grad: no detach needed.
                source = source.numpy()
            self.array = _checks.as_simplices(source)
        return self.array

    def shapes(self, count: int) -> list[np.ndarray]:
        """The index arrays of a batch of ``count`` shapes: shared (m, d), or
        per shape (B, m, d), repeated where a vmap stacks B-shape batches."""
        s = self.get()
        if s.ndim == 2:
            return [s] * count
        if s.ndim != 3 or not len(s) or count % len(s):
            raise ValueError(f"simplices: expected (m, d) or (B, m, d) for a batch of {count} shapes, "
                             f"got shape {s.shape}")
        return list(s) * (count // len(s))


def _second_derivative() -> NotImplementedError:
    return NotImplementedError(
        "kel.torch.voxelize has first derivatives only; its derivative cannot be "
        "differentiated again with respect to the vertices"
    )


_functorch_active = getattr(torch._C, "_are_functorch_transforms_active", None)


def _plain_backward() -> bool:
    """True in an ordinary backward pass: no graph is recorded (grad mode off)
    and no torch.func transform wraps the tensors, so the vertex adjoint can be
    computed directly, without a second autograd node. Where PyTorch does not
    tell (a version without the query), the node is always used."""
    return _functorch_active is not None and not torch.is_grad_enabled() and not _functorch_active()


def _vmap_loop(
    fn: type[torch.autograd.Function], info: Any, in_dims: tuple[Any, ...], *args: Any
) -> tuple[torch.Tensor, int]:
    # Monte Carlo under torch.vmap: one call per batch element, each given
    # what a single call gives (the same seed), as a loop of single calls would.
    outs = []
    for b in range(info.batch_size):
        sliced = [a.select(d, b) if isinstance(a, torch.Tensor) and d is not None else a
                  for a, d in zip(args, in_dims)]
        outs.append(fn.apply(*sliced))
    return torch.stack(outs), 0


def _leading(t: torch.Tensor, dim: int | None, single: int) -> torch.Tensor:
    """``t`` as (vmap's batch or 1, the call's own batch or 1, *one shape's
    dims): the batch axis vmap maps (moved first) and the batch axis the
    operation itself takes."""
    t = t.movedim(dim, 0) if dim is not None else t.unsqueeze(0)
    return t.unsqueeze(1) if t.ndim == single + 1 else t


def _flat(t: torch.Tensor, lead: tuple[int, int]) -> torch.Tensor:
    # One shape unbatched (no copies of the vertices when only the tangent or
    # adjoint is mapped, as under jacfwd and jacrev); otherwise N = B * B' stacked.
    if t.shape[:2] == (1, 1) and lead != (1, 1):
        return t[0, 0]
    return t.expand(*lead, *t.shape[2:]).reshape(lead[0] * lead[1], *t.shape[2:])


def _unflat(out: torch.Tensor, lead: tuple[int, int], inner: bool) -> torch.Tensor:
    return out.reshape(*lead, *out.shape[1:]) if inner else out.reshape(lead[0], *out.shape[1:])


def _ndim(plan: Plan) -> int:
    return len(plan.shape)


# The derivatives are autograd.Functions of their own: torch.func transforms
# trace backward() and jvp(), and only an autograd.Function's forward() may
# leave PyTorch for numpy. Each map is linear in its tangent, and its
# transpose is the other map, so derivatives with respect to the tangent
# (for example reverse mode over forward mode) work too.


def _jvp_batch(plan: Plan, vs: list[np.ndarray], ss: list[np.ndarray], xs: list[np.ndarray], run: Run) -> np.ndarray:
    return _core.jvp_batch(plan, vs, ss, xs, run)


def _vjp_batch(plan: Plan, vs: list[np.ndarray], ss: list[np.ndarray], xs: list[np.ndarray], run: Run) -> np.ndarray:
    return np.stack(_core.vjp_batch(plan, vs, ss, np.stack(xs), run))


def _linear_map(
    name: str,
    doc: str,
    kernel: Callable[..., np.ndarray],
    batch_kernel: Callable[..., np.ndarray],
    x_ndim: Callable[[Plan], int],
    transpose: Callable[[], type[torch.autograd.Function]],
) -> type[torch.autograd.Function]:
    """One of the two derivative maps: ``kernel`` applied to a tangent ``x``
    of ``x_ndim(plan)`` dims, ``batch_kernel`` to a batch of them (vertices
    (B, n, d), or ``x`` with a leading batch axis, the other broadcast).
    ``transpose`` returns the other map (looked up late, as the two refer to
    each other); it serves this map's backward()."""

    class _Linear(torch.autograd.Function):
        @staticmethod
        def forward(vertices: torch.Tensor, x: torch.Tensor, simplices: _Indices, plan: Plan,
                    run: Run) -> torch.Tensor:
            v, xs = _numpy(vertices), _numpy(x.to(vertices.dtype))
            x_batched = xs.ndim > x_ndim(plan)
            if v.ndim == 2 and not x_batched:
                return torch.from_numpy(kernel(plan, v, simplices.get(), xs, run))
            count = len(xs) if x_batched else len(v)
            vs = list(v) if v.ndim == 3 else [v] * count
            return torch.from_numpy(batch_kernel(plan, vs, simplices.shapes(count),
                                                 list(xs) if x_batched else [xs] * count, run))

        @staticmethod
        def setup_context(ctx: Any, inputs: tuple[Any, ...], output: torch.Tensor) -> None:
            vertices, _, ctx.simplices, ctx.plan, ctx.run = inputs
            ctx.save_for_backward(vertices)
            ctx.save_for_forward(vertices)

        @staticmethod
        def backward(ctx: Any, grad: torch.Tensor) -> tuple[None, torch.Tensor | None, None, None, None]:
            if ctx.needs_input_grad[0]:
                raise _second_derivative()
            if not ctx.needs_input_grad[1]:
                return None, None, None, None, None
            (vertices,) = ctx.saved_tensors
            # Where x was shared by a batch of vertices, autograd sums the batch's adjoints.
            return None, transpose().apply(vertices, grad, ctx.simplices, ctx.plan, ctx.run), None, None, None

        @staticmethod
        def jvp(ctx: Any, t_vertices: torch.Tensor | None, t_x: torch.Tensor | None, *_: Any) -> torch.Tensor:
            if t_vertices is not None:
                raise _second_derivative()
            (vertices,) = ctx.saved_tensors
            return _Linear.apply(vertices, t_x, ctx.simplices, ctx.plan, ctx.run)

        @staticmethod
        def vmap(info: Any, in_dims: tuple[Any, ...], vertices: torch.Tensor, x: torch.Tensor,
                 simplices: _Indices, plan: Plan, run: Run) -> tuple[torch.Tensor, int]:
            if plan.method != "cf":
                return _vmap_loop(_Linear, info, in_dims, vertices, x, simplices, plan, run)
            v, xb = _leading(vertices, in_dims[0], 2), _leading(x, in_dims[1], x_ndim(plan))
            lead = tuple(torch.broadcast_shapes(v.shape[:2], xb.shape[:2]))
            # Whether either operand already held a batch of the operation's own.
            inner = (vertices.ndim - (in_dims[0] is not None) == 3
                     or x.ndim - (in_dims[1] is not None) > x_ndim(plan))
            out = _Linear.apply(_flat(v, lead), _flat(xb, lead), simplices, plan, run)
            return _unflat(out, lead, inner), 0

    _Linear.__name__ = _Linear.__qualname__ = name
    _Linear.__doc__ = doc
    return _Linear


_Forward: type[torch.autograd.Function] = _linear_map(
    "_Forward", "Vertex tangent to grid tangent (forward kernels).", _core.jvp, _jvp_batch, lambda plan: 2,
    lambda: _Backward)
_Backward: type[torch.autograd.Function] = _linear_map(
    "_Backward", "Grid adjoint to vertex adjoint (backward kernels).", _core.vjp, _vjp_batch, _ndim,
    lambda: _Forward)


class Voxelize(torch.autograd.Function):
    """The autograd node behind `voxelize`; call `voxelize` rather than ``Voxelize.apply``."""

    @staticmethod
    def forward(vertices: torch.Tensor, simplices: _Indices, plan: Plan, run: Run) -> torch.Tensor:
        v = _numpy(vertices)
        if v.ndim == 3:
            return torch.from_numpy(_core.occupancy_batch(plan, list(v), simplices.shapes(len(v)), run,
                                                          "kel.torch.voxelize"))
        return torch.from_numpy(_core.occupancy(plan, v, simplices.get(), run, "kel.torch.voxelize"))

    @staticmethod
    def setup_context(ctx: Any, inputs: tuple[Any, ...], output: torch.Tensor) -> None:
        vertices, ctx.simplices, ctx.plan, ctx.run = inputs
        ctx.save_for_backward(vertices)
        ctx.save_for_forward(vertices)

    @staticmethod
    def backward(ctx: Any, d_occupancy: torch.Tensor) -> tuple[torch.Tensor | None, None, None, None]:
        if not ctx.needs_input_grad[0]:
            return None, None, None, None
        (vertices,) = ctx.saved_tensors
        args = (vertices, d_occupancy, ctx.simplices, ctx.plan, ctx.run)
        return (_Backward.forward(*args) if _plain_backward() else _Backward.apply(*args)), None, None, None

    @staticmethod
    def jvp(ctx: Any, d_vertices: torch.Tensor, *_: Any) -> torch.Tensor:
        (vertices,) = ctx.saved_tensors
        return _Forward.apply(vertices, d_vertices, ctx.simplices, ctx.plan, ctx.run)

    @staticmethod
    def vmap(info: Any, in_dims: tuple[Any, ...], vertices: torch.Tensor, simplices: _Indices, plan: Plan,
             run: Run) -> tuple[torch.Tensor, int]:
        # The closed form's batch is one native call, a pool task per shape;
        # nested maps flatten into one batch.
        if plan.method != "cf":
            return _vmap_loop(Voxelize, info, in_dims, vertices, simplices, plan, run)
        v = vertices.movedim(in_dims[0], 0)
        out = Voxelize.apply(v.reshape(-1, *v.shape[-2:]), simplices, plan, run)
        return out.reshape(*v.shape[:-2], *out.shape[1:]), 0


# Function.apply binds its arguments to forward's signature on every call;
# inspect.signature returns a precomputed __signature__ at once instead of
# rebuilding it (a few tens of microseconds per call otherwise).
for _fn in (_Forward, _Backward, Voxelize):
    setattr(_fn.forward, "__signature__", inspect.signature(_fn.forward))


def _check_cpu(t: torch.Tensor, name: str) -> None:
    if not t.is_cpu:
        raise ValueError(
            f"kel.torch.voxelize runs on the CPU only, but {name} is on device "
            f"'{t.device}'; move it with .cpu() (and the result back with .to(device))"
        )


def _indices(simplices: torch.Tensor | npt.ArrayLike) -> _Indices:
    if isinstance(simplices, torch.Tensor):
        _check_cpu(simplices, "simplices")
        if simplices.is_floating_point() or simplices.is_complex():
            raise TypeError(f"simplices must hold integer vertex indices, got {simplices.dtype}")
    return _Indices(simplices)


class _Ragged(torch.autograd.Function):
    """A list of meshes of different sizes on one grid: grids (B, ...) in one
    native batch call; each derivative of every mesh in one more."""

    @staticmethod
    def forward(simplices: _RaggedIndices, plan: Plan, run: Run, *vertices: torch.Tensor) -> torch.Tensor:
        ss = simplices.get()
        _checks.batch_indices(ss, [len(v) for v in vertices])
        return torch.from_numpy(_core.occupancy_batch(plan, [_numpy(v) for v in vertices], ss, run,
                                                      "kel.torch.voxelize"))

    @staticmethod
    def setup_context(ctx: Any, inputs: tuple[Any, ...], output: torch.Tensor) -> None:
        ctx.simplices, ctx.plan, ctx.run = inputs[:3]
        ctx.save_for_backward(*inputs[3:])
        ctx.save_for_forward(*inputs[3:])

    @staticmethod
    def backward(ctx: Any, d_occupancy: torch.Tensor) -> tuple[torch.Tensor | None, ...]:
        vertices, needs = ctx.saved_tensors, ctx.needs_input_grad[3:]
        if not any(needs):
            return (None,) * (3 + len(vertices))
        args = (ctx.simplices, ctx.plan, ctx.run, d_occupancy, *vertices)
        parts = _RaggedBackward.forward(*args) if _plain_backward() else _RaggedBackward.apply(*args)
        return None, None, None, *(p if need else None for p, need in zip(parts, needs))

    @staticmethod
    def jvp(ctx: Any, _s: None, _p: None, _r: None, *d_vertices: torch.Tensor | None) -> torch.Tensor:
        vertices = ctx.saved_tensors
        tangents = [torch.zeros_like(v) if t is None else t for v, t in zip(vertices, d_vertices)]
        result: torch.Tensor = _RaggedForward.apply(ctx.simplices, ctx.plan, ctx.run, *vertices, *tangents)
        return result


# The derivatives of a list are autograd.Functions of their own, as
# _Forward and _Backward are: torch.func transforms may read tensors as
# numpy arrays only inside forward(). First order only.
class _FirstOrder(torch.autograd.Function):
    """A derivative of a list's grids: nothing kept for a derivative of its own."""

    @staticmethod
    def setup_context(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
        pass

    @staticmethod
    def backward(ctx: Any, *grads: Any) -> Any:
        raise _second_derivative()


class _RaggedBackward(_FirstOrder):
    @staticmethod
    def forward(simplices: _RaggedIndices, plan: Plan, run: Run, d_occupancy: torch.Tensor,
                *vertices: torch.Tensor) -> tuple[torch.Tensor, ...]:
        adjoint = _numpy(d_occupancy.to(vertices[0].dtype))
        parts = _core.vjp_batch(plan, [_numpy(v) for v in vertices], simplices.get(), adjoint, run)
        return tuple(torch.from_numpy(p) for p in parts)


class _RaggedForward(_FirstOrder):
    @staticmethod
    def forward(simplices: _RaggedIndices, plan: Plan, run: Run, *tensors: torch.Tensor) -> torch.Tensor:
        count = len(tensors) // 2
        vertices = [_numpy(v) for v in tensors[:count]]
        tangents = [_numpy(t.to(v.dtype)) for v, t in zip(tensors[:count], tensors[count:])]
        return torch.from_numpy(_core.jvp_batch(plan, vertices, simplices.get(), tangents, run))


class _RaggedIndices:
    """The index arrays of a list of ``count`` meshes: one per mesh (a list),
    per mesh stacked (B, m, d), or one shared (m, d). Their shapes are known
    at once; their values are read inside `_Ragged.forward` (see `_Indices`)."""

    __slots__ = ("sources", "shared", "count", "arrays")

    def __init__(self, simplices: Any, count: int) -> None:
        self.shared = not (isinstance(simplices, (list, tuple)) and simplices and np.ndim(simplices[0]) == 2)
        self.sources = [simplices] if self.shared else list(simplices)
        for i, s in enumerate(self.sources):
            if isinstance(s, torch.Tensor):
                _check_cpu(s, "simplices" if self.shared else f"simplices[{i}]")
                _indices(s)  # refuses floating-point indices
        self.count = count
        self.arrays: list[np.ndarray] | None = None

    def shapes(self) -> list[tuple[int, ...]]:
        if not self.shared:
            return [tuple(np.shape(s)) for s in self.sources]
        shape = tuple(np.shape(self.sources[0]))
        if len(shape) == 3:
            return [shape[1:]] * shape[0]
        if len(shape) != 2:
            raise ValueError(f"simplices: expected (m, d), (B, m, d) or a list of (m, d) for a batch, "
                             f"got shape {shape}")
        return [shape] * self.count

    def get(self) -> list[np.ndarray]:
        if self.arrays is None:
            arrays = [_Indices(s).get() for s in self.sources]
            if self.shared:
                arrays = list(arrays[0]) if arrays[0].ndim == 3 else arrays * self.count
            self.arrays = arrays
        return self.arrays


def _voxelize_ragged(vertices: Sequence[Any], simplices: Any, shape: Grid | Sequence[int],
                     options: dict[str, Any]) -> torch.Tensor:
    _checks.batch_size(len(vertices))
    for i, v in enumerate(vertices):
        if not isinstance(v, torch.Tensor):
            raise TypeError(f"vertices[{i}] must be a torch.Tensor, got {type(v).__name__}")
        _check_cpu(v, f"vertices[{i}]")
        if v.dtype not in _FLOATS:
            raise TypeError(f"vertices[{i}] must be float32 or float64, got {v.dtype}")
    ss = _RaggedIndices(simplices, len(vertices))
    plan = _core.make_plan(shape, options)
    _checks.batch([tuple(v.shape) for v in vertices], [str(v.dtype).removeprefix("torch.") for v in vertices],
                  ss.shapes(), _ndim(plan))
    if "seed" in options:
        options = {**options, "seed": _seed(options["seed"])}
    result: torch.Tensor = _Ragged.apply(ss, plan, _core.make_run(plan, options), *vertices)
    return result


def _seed(seed: Any) -> Any:
    """An int seed as given; a generator gives one drawn from it, so that
    it advances with every call and replays from a saved state."""
    if not isinstance(seed, torch.Generator):
        return seed
    if seed.device.type != "cpu":
        raise ValueError(f"seed: a CPU torch.Generator is needed, got one on '{seed.device}'")
    return int(torch.randint(0, 2**63 - 1, (), generator=seed))


def voxelize(
    vertices: torch.Tensor | Sequence[torch.Tensor],
    simplices: torch.Tensor | npt.ArrayLike,
    shape: Grid | Sequence[int],
    **options: Any,
) -> torch.Tensor:
    """Occupancy grid of a mesh as a new tensor, differentiable with respect to ``vertices``.

    Args:
        vertices: #V by dim CPU tensor, float32 or float64 (the result's dtype);
            may require grad. A batch (B, #V, dim) gives grids (B, ...), the
            closed form in one native call (as `torch.vmap` of a single call
            does); Monte Carlo draws each shape's own stream from the seed.
            A list of (#V_i, dim) tensors (meshes of different sizes, one
            dtype) gives grids (B, ...) too, with gradients to each tensor.
        simplices: #S by dim vertex indices: an integer CPU tensor or anything
            numpy turns into an integer array; for a batch, shared or (B, #S, dim);
            for a list of meshes, also a list of (#S_i, dim).
        shape: a `kel.Grid` (or a window of one), or the shape of a grid over
            [-1, 1]^d in the returned tensor's axis order; derivatives are with
            respect to the vertices in the grid's coordinates.
        options: `kel.Options`; ``num_samples_per_voxel`` serves the grid,
            ``num_samples_per_simplex`` each derivative. ``seed`` may also be
            a CPU `torch.Generator`: each call draws its seed from it. The
            derivatives of a seeded call use the same seed.
    """
    if isinstance(vertices, (list, tuple)):
        return _voxelize_ragged(vertices, simplices, shape, options)
    if not isinstance(vertices, torch.Tensor):
        raise TypeError(f"vertices must be a torch.Tensor, got {type(vertices).__name__}")
    _check_cpu(vertices, "vertices")
    if vertices.dtype not in _FLOATS:
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if vertices.ndim == 3:
        _checks.batch_size(len(vertices))
    plan = _core.make_plan(shape, options)
    if "seed" in options:
        options = {**options, "seed": _seed(options["seed"])}
    run = _core.make_run(plan, options)
    result: torch.Tensor = Voxelize.apply(vertices, _indices(simplices), plan, run)
    return result


# ---- Winding numbers at points ----------------------------------------------


class _WindingNumber(torch.autograd.Function):
    """kel.winding_number with the gradient with respect to the points."""

    @staticmethod
    def forward(ctx: Any, points: torch.Tensor, vertices: torch.Tensor, simplices: np.ndarray,
                workers: int | None) -> torch.Tensor:
        from . import query

        p, v = _numpy(points).astype(_numpy(vertices).dtype, copy=False), _numpy(vertices)
        ctx.query = (v, simplices, p, workers)
        ctx.points_dtype = points.dtype
        return torch.from_numpy(query.winding_number(v, simplices, p, workers=workers))

    @staticmethod
    @torch.autograd.function.once_differentiable
    def backward(ctx: Any, d_w: torch.Tensor) -> tuple[torch.Tensor | None, None, None, None]:
        from . import query

        if ctx.needs_input_grad[1]:
            raise NotImplementedError(
                "kel.torch.winding_number has derivatives with respect to the points only; "
                "pass vertices.detach() to differentiate with respect to the points")
        if not ctx.needs_input_grad[0]:
            return None, None, None, None
        v, s, p, workers = ctx.query
        grad = torch.from_numpy(query.winding_number_gradient(v, s, p, workers=workers))
        return (d_w[:, None] * grad).to(ctx.points_dtype), None, None, None


def winding_number(vertices: torch.Tensor, simplices: torch.Tensor | npt.ArrayLike, points: torch.Tensor,
                   *, workers: int | None = None) -> torch.Tensor:
    """`kel.winding_number` on CPU tensors, differentiable with respect to
    ``points`` (#P by dim, any float dtype; computed in the vertices'
    precision, the result in the vertices' dtype).

    Off the mesh the gradient is that of the mesh's boundary alone, in
    closed form (zero for a closed mesh); on the mesh, where the winding
    number jumps, it carries no meaning. The vertices are constants:
    backward raises if they require grad (use ``vertices.detach()``).
    """
    for t, name in ((vertices, "vertices"), (points, "points")):
        if not isinstance(t, torch.Tensor):
            raise TypeError(f"{name} must be a torch.Tensor, got {type(t).__name__}")
        _check_cpu(t, name)
    if vertices.dtype not in _FLOATS:
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if not points.is_floating_point():
        raise ValueError(f"points must be floating-point coordinates, got dtype {points.dtype}")
    result: torch.Tensor = _WindingNumber.apply(points, vertices, _indices(simplices).get(), workers)
    return result

