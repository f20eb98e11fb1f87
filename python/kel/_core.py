"""Array plumbing shared by the numpy, PyTorch and JAX front ends.

Everything here works on numpy arrays: `Options` are the keywords every front
end takes, a `Plan` fixes what one call computes (family, axis order, grid
shape, Monte-Carlo options) and the three runners allocate the output, reorder
axes where asked and call the extension once.
"""

from __future__ import annotations

import functools
import operator
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypedDict

import numpy as np
import numpy.typing as npt

import kel_ext

Method = Literal["cf", "mc"]
Axes = Literal["native", "cf", "mc"]

#: Samples per cell of a Monte-Carlo occupancy call when none are given
#: (16 or more keeps the extension's small-radius warning quiet).
DEFAULT_SAMPLES_PER_VOXEL = 16
#: Samples per segment or triangle of a Monte-Carlo derivative call when none are given.
DEFAULT_SAMPLES_PER_SIMPLEX = 16

_MAX_INDEX = np.iinfo(np.uint32).max


class Options(TypedDict, total=False):
    """The keyword options of every front end (`kel.voxelize`, its derivatives,
    `kel.torch.voxelize`, `kel.jax.voxelize`). A set made once, for example
    ``opts = kel.Options(method="mc", filter_radius=0.1)``, serves every call as
    ``**opts``; each call uses the options that concern it.

    - ``method``: ``"cf"`` (exact coverage, the default) or ``"mc"`` (Monte-Carlo
      winding number).
    - ``axes``: ``"native"`` (the default), ``"cf"`` or ``"mc"``: the axis order
      of the grid, see `kel`.
    - ``num_samples_per_voxel``: Monte-Carlo samples per cell of a grid (default 16).
    - ``num_samples_per_simplex``: Monte-Carlo samples per segment or triangle of
      a derivative (default 16).
    - ``sampling_flags``: `kel_ext.SamplingFlags` (default adaptive and stratified).
    - ``filter_radius``: half-width of the box filter in grid units (default half
      the largest cell).

    The last four are Monte-Carlo options: ``method="cf"`` rejects them.
    """

    method: Method
    axes: Axes
    num_samples_per_voxel: int | None
    num_samples_per_simplex: int | None
    sampling_flags: int | None
    filter_radius: float | None


# Every option with its default, in declaration order (a merge keeps this order).
_DEFAULTS: dict[str, Any] = dict.fromkeys(Options.__annotations__) | {"method": "cf", "axes": "native"}
MC_OPTIONS = tuple(_DEFAULTS)[2:]


def mc_only(method: object, options: Mapping[str, object]) -> list[str]:
    """The Monte-Carlo options given (not None) to a call that is not Monte Carlo."""
    return [] if method == "mc" else [name for name in MC_OPTIONS if options.get(name) is not None]


def _lookup(stem: str) -> dict[str, Callable[..., None]]:
    # Keyed by numpy's one-letter dtype code: the cheapest dispatch there is.
    return {"f": getattr(kel_ext, stem + "_f32"), "d": getattr(kel_ext, stem + "_f64")}


_FUNCTIONS: dict[tuple[str, str], dict[str, Callable[..., None]]] = {
    (method, mode): _lookup(f"voxelize_{mode}{method}")
    for method in ("cf", "mc")
    for mode in ("", "forward_", "backward_")
}


@dataclass(frozen=True, slots=True)
class Plan:
    """What one call computes: the options checked and resolved against the
    grid. Hashable, so it can be a JAX primitive parameter."""

    method: str
    #: True when the caller's axis order is the reverse of the family's own.
    reversed: bool
    #: Grid shape in the caller's axis order.
    shape: tuple[int, ...]
    #: Grid shape in the order the extension lays it out.
    kernel_shape: tuple[int, ...]
    #: Monte-Carlo options (None for the closed form).
    num_samples_per_voxel: int | None
    num_samples_per_simplex: int | None
    sampling_flags: int | None
    filter_radius: float | None


def make_plan(shape: Sequence[int], options: Mapping[str, Any]) -> Plan:
    """Checks the options of a call and resolves their defaults."""
    # Training loops repeat the same options: remembered plans save a few
    # microseconds per call. The shape is normalised first, since (8.0, 8)
    # equals (8, 8) as a cache key; typed=True keeps 16 apart from 16.0 and
    # True from 1 in the other options, which the extension checks.
    try:
        shape = tuple(operator.index(n) for n in shape)
    except TypeError:
        raise TypeError(f"shape must be a sequence of integers, got {shape!r}") from None
    if not options.keys() <= _DEFAULTS.keys():
        unknown = ", ".join(repr(k) for k in options if k not in _DEFAULTS)
        raise TypeError(f"unknown option {unknown}; the options are {', '.join(_DEFAULTS)}")
    values = {**_DEFAULTS, **options}.values()
    try:
        return _cached_plan(shape, *values)
    except TypeError as e:
        if "unhashable" not in str(e):
            raise
        return _resolve(shape, *values)


def _resolve(shape: tuple[int, ...], *values: Any) -> Plan:
    given = dict(zip(_DEFAULTS, values))
    method, axes = given["method"], given["axes"]
    if method not in ("cf", "mc"):
        raise ValueError(f"method must be 'cf' (closed form) or 'mc' (Monte Carlo), got {method!r}")
    if axes not in ("native", "cf", "mc"):
        raise ValueError(f"axes must be 'native', 'cf' or 'mc', got {axes!r}")
    extra = mc_only(method, given)
    if extra:
        raise ValueError(f"{', '.join(extra)} only apply to method='mc'")
    reverse = axes != "native" and axes != method
    kernel_shape = shape[::-1] if reverse else shape
    if method == "cf":
        return Plan("cf", reverse, shape, kernel_shape, None, None, None, None)
    samples_per_voxel, samples_per_simplex, flags, radius = (given[name] for name in MC_OPTIONS)
    if radius is None:
        # Half the largest cell: a square (cubic) cell's box is the cell itself,
        # so the estimate matches the closed form's coverage in expectation.
        # Bad extents are left for the extension to report.
        radius = 1.0 / min(shape) if shape and min(shape) > 0 else 1.0
    return Plan(
        "mc",
        reverse,
        shape,
        kernel_shape,
        DEFAULT_SAMPLES_PER_VOXEL if samples_per_voxel is None else samples_per_voxel,
        DEFAULT_SAMPLES_PER_SIMPLEX if samples_per_simplex is None else samples_per_simplex,
        kel_ext.DefaultSamplingFlags if flags is None else flags,
        float(radius),
    )


_cached_plan = functools.lru_cache(maxsize=64, typed=True)(_resolve)


def as_vertices(vertices: npt.ArrayLike) -> np.ndarray:
    """Vertex positions as a float32 or float64 array (the precision of the call)."""
    v = np.asarray(vertices)
    if v.dtype.char not in "fd":
        raise TypeError(f"vertices must be float32 or float64, got {v.dtype}")
    return v


def as_simplices(simplices: npt.ArrayLike) -> np.ndarray:
    """Vertex indices as uint32, checked so that the conversion cannot wrap."""
    s = np.asarray(simplices)
    if s.dtype == np.uint32:
        return s
    if s.dtype.kind not in "iu":
        raise TypeError(f"simplices must hold integer vertex indices, got {s.dtype}")
    if s.size:
        lo, hi = int(s.min()), int(s.max())
        if lo < 0:
            raise ValueError(f"simplices hold a negative vertex index ({lo})")
        if hi > _MAX_INDEX:
            raise ValueError(f"simplices hold a vertex index that does not fit 32 bits ({hi})")
    return s.astype(np.uint32)


def as_tangent(values: npt.ArrayLike, dtype: np.dtype[Any], name: str) -> np.ndarray:
    """A derivative input in the precision of the call."""
    a = np.asarray(values)
    if a.dtype.kind != "f":
        raise TypeError(f"{name} must be a floating-point array, got {a.dtype}")
    return a.astype(dtype, copy=False)


def _mc_options(plan: Plan, samples: int | None) -> tuple[Any, ...]:
    return (samples, plan.sampling_flags, plan.filter_radius)


def occupancy(plan: Plan, vertices: np.ndarray, simplices: np.ndarray) -> np.ndarray:
    """A new grid in the caller's axis order."""
    fn = _FUNCTIONS[plan.method, ""][vertices.dtype.char]
    out = np.zeros(plan.kernel_shape, dtype=vertices.dtype)
    if plan.method == "cf":
        fn(vertices, simplices, out)
    else:
        fn(vertices, simplices, out, *_mc_options(plan, plan.num_samples_per_voxel))
    return np.ascontiguousarray(out.T) if plan.reversed else out


def jvp(plan: Plan, vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray) -> np.ndarray:
    """The grid tangent of a vertex tangent, in the caller's axis order."""
    fn = _FUNCTIONS[plan.method, "forward_"][vertices.dtype.char]
    out = np.zeros(plan.kernel_shape, dtype=vertices.dtype)
    # The derivative functions read only the shape of `occupancy`: the output
    # stands in for it rather than allocating a grid that is never read.
    if plan.method == "cf":
        fn(vertices, simplices, out, d_vertices, out)
    else:
        fn(vertices, simplices, out, d_vertices, out, *_mc_options(plan, plan.num_samples_per_simplex))
    return np.ascontiguousarray(out.T) if plan.reversed else out


def vjp(plan: Plan, vertices: np.ndarray, simplices: np.ndarray, d_occupancy: np.ndarray) -> np.ndarray:
    """The vertex adjoint of a grid adjoint given in the caller's axis order."""
    fn = _FUNCTIONS[plan.method, "backward_"][vertices.dtype.char]
    if d_occupancy.shape != plan.shape:
        raise ValueError(f"d_occupancy has shape {d_occupancy.shape}, expected {plan.shape}")
    grid = np.ascontiguousarray(d_occupancy.T) if plan.reversed else d_occupancy
    out = np.zeros(vertices.shape, dtype=vertices.dtype)
    # `occupancy` is read for its shape only; the adjoint has that shape.
    if plan.method == "cf":
        fn(vertices, simplices, grid, out, grid)
    else:
        fn(vertices, simplices, grid, out, grid, *_mc_options(plan, plan.num_samples_per_simplex))
    return out
