"""The argument checks of every front door (`kel.voxelize`, `kel.torch`,
`kel.jax`, `kel.dask`, `kel.prepare`, `kel.geo`, the command), written once
so that one mistake reads the same wherever it is made. Every ValueError
names its argument first.

The checks take shapes and values, not arrays, where a front door holds
arrays that numpy cannot read (JAX tracers): they check what is known
before the computation runs.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

#: The kernels number cells, extents and vertex indices in 32 bits: none may
#: pass this (a frame of more cells is cut into windows that each fit).
MAX_UINT32 = 2**32 - 1
#: Most threads a call may ask for.
MAX_WORKERS = 1 << 12


# ----------------------------------------------------------------- threads

def available_cores() -> int:
    """Cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


def workers(value: Any, name: str = "workers") -> int:
    """Threads of a call: a whole number from 1 to `MAX_WORKERS`; None is every core."""
    if value is None:
        return available_cores()
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 1 <= value <= MAX_WORKERS:
        raise ValueError(f"{name} must be from 1 to {MAX_WORKERS} (or None: every core), got {value!r}")
    return int(value)


# ------------------------------------------------------------------- seeds

def seed(value: Any, bits: int | None = None, where: str = "") -> int | None:
    """A Monte-Carlo seed: a whole number of at least 0 (of at most ``bits``
    bits where the front door carries no more), or None for fresh samples."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(f"seed must be a whole number of at least 0 (or None: fresh samples), got {value!r}")
    if bits is not None and value >= 2**bits:
        raise ValueError(f"seed must be below 2**{bits}{where}, got {value}")
    return int(value)


# ------------------------------------------------------------------- grids

def grid_shape(shape: Any) -> tuple[int, ...]:
    """A grid's shape, (h, w) or (d, h, w), of whole numbers from 1 to `MAX_UINT32`."""
    try:
        given = tuple(shape)
        extents = tuple(operator.index(n) for n in given)
    except TypeError:
        raise TypeError(f"shape must be a sequence of integers, got {shape!r}") from None
    if any(isinstance(n, (bool, np.bool_)) for n in given):
        raise TypeError(f"shape must be a sequence of integers, not truth values, got {given!r}")
    if len(extents) not in (2, 3):
        raise ValueError(f"shape must be (h, w) or (d, h, w), got {extents}")
    if min(extents) < 1:
        raise ValueError(f"shape: every extent must be positive, got {extents}")
    if max(extents) > MAX_UINT32:
        raise ValueError(f"shape: every extent must be below 2^32, got {extents}")
    return extents


# -------------------------------------------------------------------- meshes

def as_array(values: Any, name: str) -> np.ndarray:
    """np.asarray, but a tensor that autograd follows is sent to the front end
    that carries its gradient instead of torch's own RuntimeError."""
    if getattr(values, "requires_grad", False) is True and type(values).__module__.startswith("torch"):
        raise TypeError(f"{name} is a torch tensor that requires grad: kel.torch.voxelize carries the "
                        f"gradient through autograd (or pass {name}.detach() for plain values)")
    return np.asarray(values)


def as_vertices(vertices: npt.ArrayLike) -> np.ndarray:
    """Vertex positions as a float32 or float64 array (the precision of the call)."""
    v = as_array(vertices, "vertices")
    if v.dtype.char not in "fd":
        raise TypeError(f"vertices must be float32 or float64, got {v.dtype}")
    return v


def as_simplices(simplices: npt.ArrayLike) -> np.ndarray:
    """Vertex indices as uint32, checked so that the conversion cannot wrap."""
    s = as_array(simplices, "simplices")
    if s.dtype == np.uint32:
        return s
    if s.dtype.kind not in "iu":
        raise TypeError(f"simplices must hold integer vertex indices, got {s.dtype}")
    if s.size:
        lo, hi = int(s.min()), int(s.max())
        if lo < 0:
            raise ValueError(f"simplices hold a negative vertex index ({lo})")
        if hi > MAX_UINT32:
            raise ValueError(f"simplices hold a vertex index that does not fit 32 bits ({hi})")
    return s.astype(np.uint32)


def mesh_shapes(vertices: Sequence[int], simplices: Sequence[int] | None, dim: int | None) -> None:
    """The shapes of a mesh's arrays: #V by dim vertices and #S by dim
    simplices for a ``dim``-D grid (2 or 3 when None: the vertices say);
    ``simplices`` None checks the vertices alone."""
    dims = (2, 3) if dim is None else (dim,)
    where = "" if dim is None else f" for a {dim}D grid"
    if len(vertices) != 2 or vertices[1] not in dims:
        raise ValueError(f"vertices must have shape (n, {' or '.join(map(str, dims))}){where}, "
                         f"got {tuple(vertices)}")
    if simplices is not None and (len(simplices) != 2 or simplices[1] != vertices[1]):
        raise ValueError(f"simplices must have shape (m, {vertices[1]}){where or ' as the vertices'}, "
                         f"got {tuple(simplices)}")


def indices_in_range(simplices: np.ndarray, count: int) -> None:
    """Every vertex index below ``count``, the mesh's number of vertices; the
    first that is not is named as the native modules name it."""
    if simplices.size and int(simplices.max()) >= count:
        flat = simplices.reshape(-1)
        first = int(np.argmax(flat >= count))
        raise ValueError(f"Simplex {first // simplices.shape[-1]} refers to vertex {int(flat[first])} but there "
                         f"are only {count} vertices")


def mesh(vertices: npt.ArrayLike, simplices: npt.ArrayLike, dim: int | None) -> tuple[np.ndarray, np.ndarray]:
    """A mesh checked whole, before any work is queued: its arrays converted
    (`as_vertices`, `as_simplices`), their shapes and its indices."""
    v, s = as_vertices(vertices), as_simplices(simplices)
    mesh_shapes(v.shape, s.shape, dim)
    indices_in_range(s, len(v))
    return v, s


def batch_size(count: int) -> None:
    """A batch holds at least one mesh."""
    if count < 1:
        raise ValueError("vertices: a batch needs at least one shape")


def batch(vertices: Sequence[Sequence[int]], dtypes: Sequence[Any], simplices: Sequence[Sequence[int]],
          dim: int | None = None) -> None:
    """The shapes of a batch of meshes (vertices (n_i, d) and simplices
    (m_i, d) per mesh, and the vertices' dtypes), checked whole before any
    work is queued: at least one mesh, one dtype, an index array per mesh of
    its vertices' width, and (``dim`` given) vertices for a ``dim``-D grid."""
    batch_size(len(vertices))
    if len({str(d) for d in dtypes}) > 1:
        raise ValueError("vertices: the shapes of a batch need one dtype, got "
                         + ", ".join(sorted({str(d) for d in dtypes})))
    if len(simplices) != len(vertices):
        raise ValueError(f"simplices: {len(simplices)} index arrays for a batch of {len(vertices)} shapes")
    for i, (v, s) in enumerate(zip(vertices, simplices)):
        if dim is not None and (len(v) != 2 or v[1] != dim):
            raise ValueError(f"vertices: shape {i} of the batch has {tuple(v)}, expected (n, {dim}) for a {dim}D grid")
        if len(v) != 2 or len(s) != 2 or v[1] != s[1]:
            raise ValueError(f"simplices: shape {i} of the batch: vertices {tuple(v)} and simplices {tuple(s)} "
                             "do not match")


def batch_indices(simplices: Sequence[np.ndarray], counts: Sequence[int]) -> None:
    """Every mesh of a batch refers to its own vertices only (``counts``: each
    mesh's number of vertices), so that no mesh fails after others ran."""
    for i, (s, n) in enumerate(zip(simplices, counts)):
        if s.size and int(s.max()) >= n:
            raise ValueError(f"simplices: shape {i} of the batch refers to vertex {int(s.max())} but has only "
                             f"{n} vertices")
