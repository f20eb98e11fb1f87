"""Array plumbing shared by the numpy, PyTorch and JAX front ends.

Everything here works on numpy arrays: `Options` are the keywords every front
end takes, a `Plan` fixes what one call computes (family, grid, axis order,
bands, Monte-Carlo options) and the three runners map the vertices into the
grid's frame, allocate the output, run the windowed kernels band by band and
chain-rule the derivatives back into the caller's coordinates. Cutting a
call into bands and running them on threads is the native scheduler's.
"""

from __future__ import annotations

import functools
import math
import secrets
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypedDict

import numpy as np
import numpy.typing as npt

import kel_ext

from . import _checks, _native  # type: ignore[attr-defined]
from ._log import LogLevel, log
from ._progress import Progress, reporter
from .grid import Grid, as_grid

Method = Literal["cf", "mc"]
Axes = Literal["native", "cf", "mc"]

#: Samples per cell of a Monte-Carlo occupancy call when none are given
#: (16 or more keeps the small-radius warning quiet).
DEFAULT_SAMPLES_PER_VOXEL = 16
#: Samples per segment or triangle of a Monte-Carlo derivative call when none are given.
DEFAULT_SAMPLES_PER_SIMPLEX = 16

#: Most Monte-Carlo samples per cell or per simplex: stratified sampling
#: squares the count up, which must stay within the kernels' 32-bit counts.
MAX_SAMPLES = 1 << 24
#: Most samples of one Monte-Carlo grid (samples per cell times cells): about
#: 10^12 winding numbers, days of work for any but the smallest shapes.
MAX_GRID_SAMPLES = 1 << 40


class Options(TypedDict, total=False):
    """The keyword options of every front end (`kel.voxelize`, its derivatives,
    `kel.torch.voxelize`, `kel.jax.voxelize`). A set made once, for example
    ``opts = kel.Options(method="mc", filter_radius=0.1)``, serves every call as
    ``**opts``; each call uses the options that concern it.

    - ``method``: ``"cf"`` (exact coverage, the default) or ``"mc"`` (Monte-Carlo
      winding number).
    - ``axes``: ``"cf"`` (the default: vertex component k along array axis k),
      ``"mc"`` (reversed) or ``"native"`` (each family's own), see `kel`.
    - ``workers``: threads of the native pool that share a call (default: every
      core this process may use; 1 computes on one thread).
    - ``num_samples_per_voxel``: Monte-Carlo samples per cell of a grid (default 16).
    - ``num_samples_per_simplex``: Monte-Carlo samples per segment or triangle of
      a derivative (default 16).
    - ``sampling_flags``: `kel_ext.SamplingFlags` (default adaptive and stratified).
    - ``filter_radius``: half-width of the box filter in the grid's coordinates
      (default half the largest cell).
    - ``seed``: a whole number >= 0 fixing the Monte-Carlo samples: the same
      seed gives the same grid, bit for bit, whatever ``workers`` and the
      machine (default None: fresh samples on every call).
    - ``progress``: called as ``progress(done, total)`` as the bands of a call
      finish (``(0, total)`` first), or True for a tqdm bar when a call is split;
      a callback that raises stops the call with its exception (as Ctrl-C
      stops it with KeyboardInterrupt), between bands.

    The five options from ``num_samples_per_voxel`` to ``seed`` are Monte-Carlo
    options: ``method="cf"`` rejects them.
    """

    method: Method
    axes: Axes
    workers: int | None
    num_samples_per_voxel: int | None
    num_samples_per_simplex: int | None
    sampling_flags: int | None
    filter_radius: float | None
    seed: int | None
    progress: Progress


MC_OPTIONS = ("num_samples_per_voxel", "num_samples_per_simplex", "sampling_flags", "filter_radius", "seed")
#: Options of one call only, not of the plan: a plan is remembered across
#: calls that draw different samples or report elsewhere.
RUN_OPTIONS = ("seed", "progress")
# Every plan option with its default, in declaration order (a merge keeps this order).
_DEFAULTS: dict[str, Any] = {name: None for name in Options.__annotations__ if name not in RUN_OPTIONS} | {
    "method": "cf", "axes": "cf"}


def mc_only(method: object, options: Mapping[str, object]) -> list[str]:
    """The Monte-Carlo options given (not None) to a call that is not Monte Carlo."""
    return [] if method == "mc" else [name for name in MC_OPTIONS if options.get(name) is not None]


#: The windowed kernel of each (method, mode): they add into their output,
#: lay vertex component k along array axis k for both families, run without
#: the interpreter lock on the plan's workers, and take the whole grid's
#: ``shape`` with ``origin``, the first cell of the window their output holds.
_KERNELS: dict[tuple[str, str], Callable[..., None]] = {
    ("cf", ""): _native.voxelize_cf,
    ("cf", "forward_"): _native.voxelize_forward_cf,
    ("cf", "backward_"): _native.voxelize_backward_cf,
    ("mc", ""): _native.voxelize_mc,
    ("mc", "forward_"): _native.voxelize_forward_mc,
    ("mc", "backward_"): _native.voxelize_backward_mc,
}


@dataclass(frozen=True, slots=True)
class Plan:
    """What one call computes: the options checked and resolved against the
    grid. Hashable, so it can be a JAX primitive parameter."""

    method: str
    #: True when the caller's axis order is the reverse of the grid's (component k on axis d-1-k).
    reversed: bool
    #: Shape of the caller's array (the grid's, reversed when `reversed`).
    shape: tuple[int, ...]
    #: The cells computed, vertex component k along axis k (a window of its frame, or all of it).
    grid: Grid
    #: The same cells as the kernels compute them: a window of a frame they can
    #: number in 32 bits (None if the cells alone are too many: only windows of them can run).
    numbered: Grid | None
    #: Threads of the native pool that share a call.
    workers: int
    #: Monte-Carlo options (None for the closed form); the radius in frame units.
    num_samples_per_voxel: int | None
    num_samples_per_simplex: int | None
    sampling_flags: int | None
    filter_radius: float | None


def make_plan(shape: Grid | Sequence[int], options: Mapping[str, Any]) -> Plan:
    """Checks the options of a call and resolves their defaults."""
    # Training loops repeat the same options: remembered plans save a few
    # microseconds per call. The shape is normalised first, since (8.0, 8)
    # equals (8, 8) as a cache key; typed=True keeps 16 apart from 16.0 and
    # True from 1 in the other options, which the extension checks.
    if not isinstance(shape, Grid):
        shape = _checks.grid_shape(shape)
    if not options.keys() <= Options.__annotations__.keys():
        unknown = ", ".join(repr(k) for k in options if k not in Options.__annotations__)
        raise TypeError(f"unknown option {unknown}; the options are {', '.join(Options.__annotations__)}")
    values = {**_DEFAULTS, **{k: v for k, v in options.items() if k not in RUN_OPTIONS}}.values()
    try:
        return _cached_plan(shape, *values)
    except TypeError as e:
        if "unhashable" not in str(e):
            raise
        return _resolve(shape, *values)


def _count(name: str, value: Any, default: int) -> int:
    """A Monte-Carlo sample count: a whole number from 1 to `MAX_SAMPLES`."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {value!r}")
    if not 1 <= value <= MAX_SAMPLES:
        raise ValueError(f"{name} must be from 1 to {MAX_SAMPLES}, got {value!r}")
    return int(value)


def _flags(value: Any) -> int:
    if value is None:
        return int(kel_ext.DefaultSamplingFlags)
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"sampling_flags must be a whole number (kel_ext.SamplingFlags), got {value!r}")
    if not 0 <= value <= 3:
        raise ValueError("sampling_flags must be a combination of kel_ext.SamplingFlags.Adaptive (1) and "
                         f"Stratified (2), from 0 to 3, got {value!r}")
    return int(value)


def _resolve(shape: Grid | tuple[int, ...], *values: Any) -> Plan:
    given = dict(zip(_DEFAULTS, values))
    method, axes = given["method"], given["axes"]
    if method not in ("cf", "mc"):
        raise ValueError(f"method must be 'cf' (closed form) or 'mc' (Monte Carlo), got {method!r}")
    if axes not in ("native", "cf", "mc"):
        raise ValueError(f"axes must be 'native', 'cf' or 'mc', got {axes!r}")
    extra = mc_only(method, given)
    if extra:
        raise ValueError(f"{', '.join(extra)} only appl{'ies' if len(extra) == 1 else 'y'} to method='mc'")
    reverse = axes == "mc" or (axes == "native" and method == "mc")
    grid = as_grid(shape, reverse)
    numbered = grid.numbered()
    workers = _checks.workers(given["workers"])
    array_shape = grid.shape[::-1] if reverse else grid.shape
    if method == "cf":
        return Plan("cf", reverse, array_shape, grid, numbered, workers, None, None, None, None)
    samples_per_voxel, samples_per_simplex, flags, radius = (given[name] for name in MC_OPTIONS[:4])
    if radius is None:
        # Half the largest cell: a square (cubic) cell's box is the cell itself,
        # so the estimate matches the closed form's coverage in expectation.
        radius = max(grid.pitch) / 2
    elif isinstance(radius, bool) or not isinstance(radius, (int, float, np.integer, np.floating)):
        raise TypeError(f"filter_radius must be a number, got {radius!r}")
    elif not 0 < radius < math.inf:
        raise ValueError(f"filter_radius must be a finite number greater than 0, got {radius!r}")
    # The kernels take one radius in [-1, 1] units; where the axes' scales
    # differ, the largest keeps the box at least `radius` wide on every axis.
    frame_radius = float(radius) * max((numbered or grid).frame_scale)
    # The kernels count a box's reach in 32-bit cells.
    if not frame_radius * max((numbered or grid).frame.shape) / 2 < 2**31:
        raise ValueError(f"filter_radius={radius!r} is too large: its box reaches more than 2^31 cells")
    samples = _count("num_samples_per_voxel", samples_per_voxel, DEFAULT_SAMPLES_PER_VOXEL)
    if samples * grid.size > MAX_GRID_SAMPLES:
        raise ValueError(f"num_samples_per_voxel={samples} on {grid.size} cells is {samples * grid.size:.3g} "
                         f"samples, more than the {MAX_GRID_SAMPLES:.3g} (2^40) one grid may take")
    return Plan(
        "mc",
        reverse,
        array_shape,
        grid,
        numbered,
        workers,
        samples,
        _count("num_samples_per_simplex", samples_per_simplex, DEFAULT_SAMPLES_PER_SIMPLEX),
        _flags(flags),
        frame_radius,
    )


_cached_plan = functools.lru_cache(maxsize=64, typed=True)(_resolve)


@dataclass(frozen=True, slots=True)
class Run:
    """What one call adds to its plan: the seed of its samples (None: a fresh
    one per call), whom to tell of its progress, and the prepared mesh (a
    `kel.Prepared`) whose frames and trees it may reuse."""

    seed: int | None = None
    progress: Callable[[int, int], None] | None = None
    prepared: Any = None


def make_run(plan: Plan, options: Mapping[str, Any], prepared: Any = None) -> Run:
    """The options of one call that its plan leaves out, checked."""
    seed = _checks.seed(options.get("seed"))
    if seed is not None and plan.method != "mc":
        raise ValueError("seed only applies to method='mc'")
    return Run(seed, reporter(options.get("progress")), prepared)


def fresh_seed() -> int:
    return secrets.randbits(64)


#: Stream families: occupancy (whose bands the native side derives from it), derivatives.
OCCUPANCY, DERIVATIVE = 0, 1


def stream_seed(seed: int, family: int, band: int = 0, bits: int = 32) -> int:
    """A kernel seed of ``bits`` (32 or 64) from the call's seed: distinct
    families and windows draw independent streams (the same seed in two
    occupancy windows would lay the same sample pattern in both)."""
    dtype = np.uint32 if bits == 32 else np.uint64
    state = np.random.SeedSequence(seed, spawn_key=(family, band)).generate_state(1, dtype)
    return int(state[0])


def as_tangent(values: npt.ArrayLike, dtype: np.dtype[Any], name: str) -> np.ndarray:
    """A derivative input in the precision of the call."""
    a = _checks.as_array(values, name)
    if a.dtype.kind != "f":
        raise TypeError(f"{name} must be a floating-point array, got {a.dtype}")
    return a.astype(dtype, copy=False)


def adjoint_exponent(values: np.ndarray, name: str | None) -> int:
    """The power of two k to divide a derivative input (a tangent or an
    adjoint) by before the kernels see it (0 for all but huge ones), so that
    products that overflow come out as infinities of the right sign after
    multiplying back by 2^k, not as inf - inf = NaN inside the kernels' sums
    (the operation is linear, and a power of two changes no digit).
    Non-finite inputs are refused when ``name`` names the argument; without
    one (the runners, under autograd front ends whose NaNs propagate as
    their own operations' do) they pass unscaled."""
    if not values.size:
        return 0
    largest = float(np.max(np.abs(values)))
    if not math.isfinite(largest):
        if name is None:
            return 0
        raise ValueError(f"{name} must be finite")
    if largest <= float(np.finfo(values.dtype).max) * 2.0**-64:
        return 0
    return math.frexp(largest)[1]


def _scaled(linear: Callable[[np.ndarray], np.ndarray], x: np.ndarray) -> np.ndarray:
    """``linear(x)`` with ``x`` scaled by `adjoint_exponent` on the way in and out."""
    k = adjoint_exponent(x, None)
    if k == 0:
        return linear(x)
    with np.errstate(over="ignore"):  # a true value beyond the float's range is an infinity
        return np.ldexp(linear(np.ldexp(x, -k).astype(x.dtype)), k)  # type: ignore[no-any-return]


# ----------------------------------------------------------------- runners

def _window(plan: Plan) -> Grid:
    """The plan's cells as a window of a frame the kernels number."""
    if plan.numbered is None:
        raise ValueError(f"grid: {plan.grid.shape} cells of a grid of {plan.grid.frame.shape} are too many for "
                         "one call (fewer than 2^32); compute windows of it, or use kel.dask")
    return plan.numbered


def _native_call(plan: Plan, mode: str, run: Run, tree: Any = None) -> Callable[..., None]:
    """The kernel of the whole grid: ``call(*arrays)``, on the plan's workers
    (the native scheduler cuts it into bands and reports their progress)."""
    fn = _KERNELS[plan.method, mode]
    window = _window(plan)
    where = {"shape": window.frame.shape, "origin": window.origin, "workers": plan.workers,
             "progress": run.progress}
    if plan.method == "cf":
        return lambda *arrays: fn(*arrays, **where)
    samples = plan.num_samples_per_voxel if mode == "" else plan.num_samples_per_simplex
    sampling = {"num_samples": samples, "flags": plan.sampling_flags, "filter_radius": plan.filter_radius}
    seed = fresh_seed() if run.seed is None else run.seed
    # Occupancy bands follow from the grid and the samples, each with its own
    # stream from this seed; derivatives sample the simplices, one stream.
    kernel_seed = stream_seed(seed, OCCUPANCY, bits=64) if mode == "" else stream_seed(seed, DERIVATIVE)
    # The tree goes only where a prepared mesh built one: without it the
    # kernel builds its own per call (or sums every simplex).
    trees = {"tree": tree} if tree is not None else {}
    return lambda *arrays: fn(*arrays, **sampling, seed=kernel_seed, **trees, **where)


def _in_frame(plan: Plan, vertices: np.ndarray, run: Run, tree: bool = False,
              simplices: np.ndarray | None = None) -> tuple[np.ndarray, Any]:
    """The vertices in the whole grid's [-1, 1]^d frame, mapped in float64
    and rounded once to the precision of the call; with a prepared mesh, its
    copy for that frame and (when ``tree`` asks and the kernels have them)
    the winding-number tree built once on it."""
    _checks.mesh_shapes(vertices.shape, None if simplices is None else simplices.shape, plan.grid.ndim)
    window = _window(plan)
    if run.prepared is not None:
        return run.prepared.in_frame(window, tree)  # type: ignore[no-any-return]
    if window.is_unit:
        return np.ascontiguousarray(vertices), None
    return window.frame_coordinates(vertices).astype(vertices.dtype), None


def _chain(plan: Plan, derivative: np.ndarray) -> np.ndarray:
    """Per-component derivative scaled by d(frame) / d(coordinate)."""
    window = _window(plan)
    if window.is_unit:
        return derivative
    return (derivative * np.asarray(window.frame_scale)).astype(derivative.dtype)


def _layout(plan: Plan, grid: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(grid.T) if plan.reversed else grid


_NO_RUN = Run()


def warn_small_radius(plan: Plan, name: str) -> None:
    """Warns, as the Monte-Carlo kernels would, when fewer than 16 samples
    per cell meet a box narrower than a cell along some axis: cells may then
    get no sample inside their box."""
    samples, radius = plan.num_samples_per_voxel, plan.filter_radius
    if plan.method != "mc" or samples is None or radius is None or samples >= 16:
        return
    window = plan.numbered or plan.grid
    for axis, cells in enumerate(window.frame.shape):
        if 1 / cells > radius:
            # The box's half-width along this axis in the grid's coordinates.
            reach = radius / window.frame_scale[axis]
            many = f"{samples} sample{'s' if samples > 1 else ''}"
            log(LogLevel.Warn,
                f"{name}: the filter radius ({reach:g}) is smaller than half a cell along component {axis} "
                f"({plan.grid.pitch[axis] / 2:g}); with {many} per cell some cells may get none inside "
                "their box. Use more samples (16 or more) or a larger filter_radius.")
            return


def occupancy(plan: Plan, vertices: np.ndarray, simplices: np.ndarray, run: Run = _NO_RUN,
              name: str | None = "kel.voxelize") -> np.ndarray:
    """A new grid in the caller's axis order (``name``: the front door that
    warns of a small filter radius; None when it warned already)."""
    if name is not None:
        warn_small_radius(plan, name)
    v, tree = _in_frame(plan, vertices, run, plan.method == "mc", simplices)
    out = np.zeros(plan.grid.shape, dtype=vertices.dtype)
    _native_call(plan, "", run, tree)(v, simplices, out)
    return _layout(plan, out)


def jvp(plan: Plan, vertices: np.ndarray, simplices: np.ndarray, d_vertices: np.ndarray,
        run: Run = _NO_RUN) -> np.ndarray:
    """The grid tangent of a vertex tangent, in the caller's axis order."""
    v, _ = _in_frame(plan, vertices, run, simplices=simplices)

    def linear(d_vertices: np.ndarray) -> np.ndarray:
        dv = np.ascontiguousarray(_chain(plan, d_vertices))
        out = np.zeros(plan.grid.shape, dtype=vertices.dtype)
        _native_call(plan, "forward_", run)(v, simplices, dv, out)
        return _layout(plan, out)

    return _scaled(linear, d_vertices)


def vjp(plan: Plan, vertices: np.ndarray, simplices: np.ndarray, d_occupancy: np.ndarray,
        run: Run = _NO_RUN) -> np.ndarray:
    """The vertex adjoint of a grid adjoint given in the caller's axis order."""
    if d_occupancy.shape != plan.shape:
        raise ValueError(f"d_occupancy has shape {d_occupancy.shape}, expected {plan.shape}")
    v, _ = _in_frame(plan, vertices, run, simplices=simplices)

    def linear(d_occupancy: np.ndarray) -> np.ndarray:
        adjoint = np.ascontiguousarray(d_occupancy.T if plan.reversed else d_occupancy)
        total = np.zeros(v.shape, dtype=vertices.dtype)
        _native_call(plan, "backward_", run)(v, simplices, adjoint, total)
        return _chain(plan, total)

    return _scaled(linear, d_occupancy)


# ----------------------------------------------------------------- batches

#: Stream family of the shapes of a Monte-Carlo batch.
BATCH = 2


def _batch_layout(plan: Plan, grids: np.ndarray) -> np.ndarray:
    if not plan.reversed:
        return grids
    return np.ascontiguousarray(grids.transpose(0, *range(grids.ndim - 1, 0, -1)))


def _shape_runs(run: Run, count: int) -> list[Run]:
    """Monte-Carlo batches: one call per shape (each spread over the pool),
    shape i drawing from its own stream of the batch's seed."""
    seed = fresh_seed() if run.seed is None else run.seed
    return [Run(stream_seed(seed, BATCH, i, bits=64)) for i in range(count)]


def _tell(run: Run, done: int, total: int) -> None:
    if run.progress is not None:
        run.progress(done, total)


def occupancy_batch(plan: Plan, vertices: list[np.ndarray], simplices: list[np.ndarray],
                    run: Run = _NO_RUN, name: str | None = "kel.voxelize") -> np.ndarray:
    """Grids (B, ...) of a batch of meshes, in the caller's axis order: the
    closed form in one native call, a task per shape."""
    out = np.zeros((len(vertices), *plan.grid.shape), dtype=vertices[0].dtype)
    if plan.method == "cf":
        window = _window(plan)
        batch = [(_in_frame(plan, v, _NO_RUN)[0], s, out[i]) for i, (v, s) in enumerate(zip(vertices, simplices))]
        _native.voxelize_cf_batch(batch, window.frame.shape, window.origin, workers=plan.workers,
                                  progress=run.progress)
        return _batch_layout(plan, out)
    if name is not None:
        warn_small_radius(plan, name)
    _tell(run, 0, len(vertices))
    for i, (v, s, shape_run) in enumerate(zip(vertices, simplices, _shape_runs(run, len(vertices)))):
        frame_v, _ = _in_frame(plan, v, shape_run)
        _native_call(plan, "", shape_run)(frame_v, s, out[i])
        _tell(run, i + 1, len(vertices))
    return _batch_layout(plan, out)


def jvp_batch(plan: Plan, vertices: list[np.ndarray], simplices: list[np.ndarray], d_vertices: list[np.ndarray],
              run: Run = _NO_RUN) -> np.ndarray:
    """Grid tangents (B, ...) of a batch's vertex tangents."""
    out = np.zeros((len(vertices), *plan.grid.shape), dtype=vertices[0].dtype)
    frames = [_in_frame(plan, v, _NO_RUN)[0] for v in vertices]
    # Each shape's tangent scaled on its own: a huge one leaves the others' digits alone.
    exponents = [adjoint_exponent(dv, None) for dv in d_vertices]
    tangents = [np.ascontiguousarray(_chain(plan, np.ldexp(dv, -k).astype(dv.dtype) if k else dv))
                for dv, k in zip(d_vertices, exponents)]
    if plan.method == "cf":
        window = _window(plan)
        batch = [(v, s, dv, out[i]) for i, (v, s, dv) in enumerate(zip(frames, simplices, tangents))]
        _native.voxelize_forward_cf_batch(batch, window.frame.shape, window.origin, workers=plan.workers,
                                          progress=run.progress)
    else:
        _tell(run, 0, len(vertices))
        for i, (v, s, dv, shape_run) in enumerate(zip(frames, simplices, tangents, _shape_runs(run, len(vertices)))):
            _native_call(plan, "forward_", shape_run)(v, s, dv, out[i])
            _tell(run, i + 1, len(vertices))
    _scale_back(out, exponents)
    return _batch_layout(plan, out)


def _scale_back(parts: Sequence[np.ndarray] | np.ndarray, exponents: Sequence[int]) -> None:
    """Multiplies each shape's part back, in place, by the power of two its input was divided by."""
    with np.errstate(over="ignore"):  # a true value beyond the float's range is an infinity
        for part, k in zip(parts, exponents):
            if k:
                np.ldexp(part, k, out=part)


def vjp_batch(plan: Plan, vertices: list[np.ndarray], simplices: list[np.ndarray], d_occupancy: np.ndarray,
              run: Run = _NO_RUN) -> list[np.ndarray]:
    """Vertex adjoints of a batch's grid adjoints (B, ...) in the caller's axis order."""
    if d_occupancy.shape != (len(vertices), *plan.shape):
        raise ValueError(f"d_occupancy has shape {d_occupancy.shape}, expected {(len(vertices), *plan.shape)}")
    frames = [_in_frame(plan, v, _NO_RUN)[0] for v in vertices]
    axes = (0, *range(d_occupancy.ndim - 1, 0, -1)) if plan.reversed else None
    adjoint = np.ascontiguousarray(d_occupancy.transpose(axes) if axes else d_occupancy)
    exponents = [adjoint_exponent(a, None) for a in adjoint]
    if any(exponents):
        adjoint = adjoint.copy()  # the caller's array stays as given
        for a, k in zip(adjoint, exponents):
            a[...] = np.ldexp(a, -k)
    totals = [np.zeros(v.shape, dtype=v.dtype) for v in frames]
    if plan.method == "cf":
        window = _window(plan)
        batch = [(v, s, adjoint[i], totals[i]) for i, (v, s) in enumerate(zip(frames, simplices))]
        _native.voxelize_backward_cf_batch(batch, window.frame.shape, window.origin, workers=plan.workers,
                                           progress=run.progress)
    else:
        _tell(run, 0, len(vertices))
        for i, (v, s, shape_run) in enumerate(zip(frames, simplices, _shape_runs(run, len(vertices)))):
            _native_call(plan, "backward_", shape_run)(v, s, adjoint[i], totals[i])
            _tell(run, i + 1, len(vertices))
    _scale_back(totals, exponents)
    return [_chain(plan, t) for t in totals]
