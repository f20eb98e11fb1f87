"""Grids beyond memory: `voxelize` as a lazy dask array whose blocks are windows.

Nothing is computed until asked: each block is a window of the grid, computed
on its own by `kel.voxelize` (so any block, or any slice, of a grid far larger
than memory can be computed alone), with dask's threaded scheduler or a
`dask.distributed` cluster. `voxelize_vjp` takes a dense (dask) adjoint of the
grid and sums the vertex adjoints of its blocks.

Needs the ``dask`` extra: ``pip install "kel_ext[dask]"``.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Unpack

import numpy as np
import numpy.typing as npt

from . import _checks, _core
from ._core import Options, Plan
from ._optional import require
from .grid import Grid

da = require("dask.array", "dask", "kel.dask", extra="dask")
delayed = require("dask", "dask", "kel.dask", extra="dask").delayed

__all__ = ["voxelize", "voxelize_vjp"]


def _chunks(chunks: Any, plan: Plan, dtype: np.dtype[Any]) -> tuple[tuple[int, ...], ...]:
    """Block extents per axis of the grid (component order), from chunks given
    in the array's order; they must tile the grid exactly."""
    try:
        normal = da.core.normalize_chunks(chunks, shape=plan.shape, dtype=dtype)
    except (ValueError, TypeError) as e:
        raise ValueError(f"chunks {chunks!r} do not tile the grid of shape {plan.shape}: {e}") from None
    sums = tuple(sum(c) for c in normal)
    if sums != plan.shape or any(n < 1 for c in normal for n in c):
        raise ValueError(f"chunks {chunks!r} do not tile the grid of shape {plan.shape} "
                         f"(they add up to {sums}; every block needs at least one cell)")
    return normal[::-1] if plan.reversed else normal


def _window(grid: Grid, location: Sequence[tuple[int, int]]) -> Grid:
    return grid.window(tuple(slice(a, b) for a, b in location))


def _shared(vertices: np.ndarray, simplices: np.ndarray) -> Any:
    # One graph key for the whole mesh, not one per array: dask fuses a block
    # layer with two or more such roots, and fusing lists every block of the
    # grid (40000 tasks of a 200000^2 grid in 1000^2 blocks take seconds)
    # even when only a few are asked for.
    return delayed((vertices, simplices), pure=True)


def _occupancy_block(mesh: tuple[np.ndarray, np.ndarray], *, grid: Grid, options: dict[str, Any],
                     block_info: dict[Any, Any]) -> np.ndarray:
    info = block_info[None]
    window = _window(grid, info["array-location"])
    plan = _core.make_plan(window, options)
    # Each block samples its own window: its own stream, as a band's.
    seed = options.get("seed")
    if seed is not None:
        block = int(np.ravel_multi_index(info["chunk-location"], info["num-chunks"]))
        seed = _core.stream_seed(seed, _core.OCCUPANCY, block)
    return _core.occupancy(plan, *mesh, _core.Run(seed), name=None)  # warned once, below


def _vjp_block(d_occupancy: np.ndarray, mesh: tuple[np.ndarray, np.ndarray], *, grid: Grid,
               options: dict[str, Any], block_info: dict[Any, Any]) -> np.ndarray:
    window = _window(grid, block_info[0]["array-location"])
    vertices, simplices = mesh
    plan = _core.make_plan(window, options)
    adjoint = np.asarray(d_occupancy, dtype=vertices.dtype)
    # A huge adjoint is divided by 2^k here and the part is returned so, with
    # k in an extra row: the sum multiplies back once, so that parts which
    # overflow alone (with opposite signs) add to their true sum, not to NaN.
    k = _core.adjoint_exponent(adjoint, None)
    if k:
        adjoint = np.ldexp(adjoint, -k).astype(adjoint.dtype)
    # One seed for every block: each gives its exact share of the whole grid's.
    part = _core.vjp(plan, vertices, simplices, adjoint, _core.make_run(plan, options))
    part = np.concatenate([part, np.full((1, part.shape[1]), k, part.dtype)])
    # One entry per block along each grid axis, summed over those axes.
    return part[(None,) * grid.ndim]


def _sum_parts(parts: Any, ndim: int, dtype: np.dtype[Any]) -> Any:
    """The blocks' parts (each (n + 1, d): a part over 2^k, then k) added up."""
    flat = parts.reshape(-1, *parts.shape[-2:])
    exponents = flat[:, -1, 0].astype(np.int64)
    top = exponents.max()
    scaled = np.ldexp(flat[:, :-1], (exponents - top)[:, None, None]).astype(dtype)
    return da.map_blocks(_times_power_of_two, scaled.sum(axis=0, dtype=dtype), top, dtype=dtype)


def _times_power_of_two(total: np.ndarray, k: np.ndarray) -> np.ndarray:
    with np.errstate(over="ignore"):  # a true value beyond the float's range is an infinity
        return np.ldexp(total, int(k)).astype(total.dtype)


def _block_options(plan: Plan, options: Options) -> dict[str, Any]:
    # Blocks are laid out in component order and turned as a whole at the end;
    # dask runs blocks side by side, so each takes one thread unless told.
    # The lazy array is one value: without a seed, one is drawn now, so that
    # computing a block twice gives the same numbers.
    if options.get("progress") is not None:
        raise ValueError("kel.dask takes no progress option: use dask's own (dask.diagnostics.ProgressBar)")
    seed = _core.make_run(plan, options).seed
    if seed is None and plan.method == "mc":
        seed = _core.fresh_seed()
    return {**options, "axes": "cf", "workers": options.get("workers") or 1, "seed": seed}


def voxelize(
    vertices: npt.ArrayLike,
    simplices: npt.ArrayLike,
    grid: Grid | Sequence[int],
    chunks: Any = "auto",
    **options: Unpack[Options],
) -> Any:
    """The occupancy grid as a lazy dask array of windows of ``grid``.

    Args:
        vertices, simplices: the mesh, as for `kel.voxelize`.
        grid: a `kel.Grid` (or a window of one), or a shape over [-1, 1]^d.
        chunks: block extents in the returned array's order, as dask takes them
            (``"auto"``, one size per axis, or each axis' sizes); they must tile
            the grid.
        options: `kel.Options`; ``workers`` (default 1) is per block. Each
            block draws its own stream from ``seed``; without one a seed is
            drawn once for the array, so its blocks are the same whenever
            computed.
    """
    plan = _core.make_plan(grid, options)
    v, s = _checks.mesh(vertices, simplices, plan.grid.ndim)  # now, not when the first block runs
    blocks = _chunks(chunks, plan, v.dtype)
    _core.warn_small_radius(plan, "kel.dask.voxelize")
    result = da.map_blocks(
        _occupancy_block, _shared(v, s),
        grid=plan.grid, options=_block_options(plan, options), chunks=blocks, dtype=v.dtype,
        meta=np.empty((0,) * plan.grid.ndim, dtype=v.dtype), token="kel-voxelize")
    return result.T if plan.reversed else result


def voxelize_vjp(
    vertices: npt.ArrayLike,
    simplices: npt.ArrayLike,
    d_occupancy: Any,
    grid: Grid | None = None,
    **options: Unpack[Options],
) -> Any:
    """The vertex adjoint (#V by dim) of a dense grid adjoint, as a lazy dask array.

    ``d_occupancy`` (a dask array, or anything `dask.array.asarray` takes) has
    the grid's shape in the returned grid's axis order; each of its blocks
    gives the vector-Jacobian product of its window, and these add up.
    """
    adjoint = da.asarray(d_occupancy)
    plan = _core.make_plan(adjoint.shape if grid is None else grid, options)
    if adjoint.shape != plan.shape:
        raise ValueError(f"d_occupancy has shape {adjoint.shape}, expected {plan.shape}")
    v, s = _checks.mesh(vertices, simplices, plan.grid.ndim)  # now, not when the first block runs
    if adjoint.dtype.kind != "f":
        raise TypeError(f"d_occupancy must be a floating-point array, got {adjoint.dtype}")
    if plan.reversed:
        adjoint = adjoint.T
    ndim = plan.grid.ndim
    parts = adjoint.map_blocks(
        _vjp_block, _shared(v, s),
        grid=plan.grid, options=_block_options(plan, options),
        new_axis=[ndim, ndim + 1], chunks=tuple((1,) * len(c) for c in adjoint.chunks) + ((len(v) + 1,), (ndim,)),
        dtype=v.dtype, meta=np.empty((0,) * (ndim + 2), dtype=v.dtype), token="kel-voxelize-vjp")
    return _sum_parts(parts, ndim, v.dtype)
