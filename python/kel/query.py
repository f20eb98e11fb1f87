"""Winding numbers at any points: `winding_number`, `contains`.

The generalized winding number of a point with respect to a segment soup (2D)
or a triangle soup (3D): +1 inside a closed, outward-oriented shape, 0
outside, a fraction near the holes of an open mesh, and the sum over the
pieces of an inconsistent one. Each call builds the kernels' hierarchical
tree on the mesh (or takes it from a `Prepared` mesh, built once), which
gives the sum over every simplex up to rounding, and queries it on threads
without the interpreter lock.
"""

from __future__ import annotations

from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _checks, _core
from . import _native  # type: ignore[attr-defined]
from .prepared import Prepared

__all__ = ["QueryMethod", "contains", "winding_number", "winding_number_gradient"]

#: ``"tree"``: through the hierarchical tree (the default); ``"sum"``: the sum
#: over every simplex, term by term (slow; a reference).
QueryMethod = Literal["tree", "sum"]


#: float32 coordinates beyond 2^40 (or all below 2^-40) are queried in
#: float64: the terms square and multiply coordinate differences, which in
#: float would overflow or underflow (a mesh at 2^+-64 was off by up to 0.99).
_FLOAT_RANGE = 2.0**40


class _Query:
    """A checked query: the mesh (arrays, or the prepared mesh) and the points
    in the mesh's precision, or in float64 for float32 data far from unit
    scale (``dtype`` is then still the result's float32)."""

    __slots__ = ("prepared", "vertices", "simplices", "points", "workers", "dtype", "wide")

    def __init__(self, vertices: Any, simplices: Any, points: Any, workers: int | None) -> None:
        if isinstance(simplices, Prepared):
            raise TypeError("a kel.Prepared mesh takes the place of vertices and simplices: pass it first")
        if isinstance(vertices, Prepared):
            if points is not None:
                raise TypeError("with a kel.Prepared mesh, pass the points second")
            self.prepared: Prepared | None = vertices
            v, s, points = vertices.vertices, vertices.simplices, simplices
        else:
            self.prepared = None
            v, s = _checks.as_vertices(vertices), _checks.as_simplices(simplices)
            if v.ndim != 2 or v.shape[1] not in (2, 3):
                raise ValueError(f"vertices must be (n, 2) or (n, 3), got shape {v.shape}")
            if s.ndim != 2 or s.shape[1] != v.shape[1]:
                raise ValueError(f"simplices must be (m, {v.shape[1]}) for {v.shape[1]}D vertices, got shape {s.shape}")
        if points is None:
            raise TypeError("missing argument 'points'")
        self.vertices, self.simplices = v, s
        self.points = as_points(points, v.dtype, v.shape[1])
        self.workers = _checks.workers(workers)
        self.dtype = v.dtype
        self.wide = v.dtype == np.float32 and _beyond_float_range(v, self.points)
        if self.wide:
            self.vertices, self.points = v.astype(np.float64), self.points.astype(np.float64)

    def tree(self) -> Any:
        if self.prepared is not None and not self.wide:
            return self.prepared.query_tree()
        return _native.build_tree(self.vertices, self.simplices)

    def output(self, shape: tuple[int, ...]) -> np.ndarray:
        """A zero array for the native call, in the precision it computes in."""
        return np.zeros(shape, dtype=self.vertices.dtype)


def _beyond_float_range(vertices: np.ndarray, points: np.ndarray) -> bool:
    largest = max(float(np.abs(vertices).max(initial=0.0)), float(np.abs(points).max(initial=0.0)))
    return largest > _FLOAT_RANGE or 0.0 < largest < 1.0 / _FLOAT_RANGE


def as_points(points: npt.ArrayLike, dtype: np.dtype[Any], dim: int) -> np.ndarray:
    """Query points as a C-contiguous (k, dim) array in the mesh's precision,
    checked (shape, kind, finite) before any work."""
    p = np.asarray(points)
    if p.dtype.kind != "f":
        raise ValueError(f"points must be floating-point coordinates, got dtype {p.dtype}")
    if p.ndim != 2 or p.shape[1] != dim:
        raise ValueError(f"points must be (k, {dim}) for a {dim}D mesh, got shape {p.shape}")
    with np.errstate(over="ignore"):  # checked below: 1e300 overflows float32
        p = np.ascontiguousarray(p, dtype=dtype)
    if not np.isfinite(p).all():
        bad = int(np.flatnonzero(~np.isfinite(p).all(axis=1))[0])
        raise ValueError(f"points must be finite in {np.dtype(dtype).name}; point {bad} is {p[bad].tolist()}")
    return p


def winding_number(
    vertices: npt.ArrayLike | Prepared,
    simplices: npt.ArrayLike | None = None,
    points: npt.ArrayLike | None = None,
    *,
    workers: int | None = None,
    method: QueryMethod = "tree",
) -> np.ndarray:
    """The generalized winding number at each point.

    Args:
        vertices: #V by dim positions, float32 or float64 (the result's dtype);
            or a `Prepared` mesh in place of vertices and simplices
            (``winding_number(prepared, points)``).
        simplices: #S by dim vertex indices: oriented segments (2D) or
            triangles with outward normals ``(B-A) x (C-A)`` (3D).
        points: (k, dim) floating-point coordinates in the vertices' frame,
            converted to the vertices' precision.
        workers: threads to split the points across (default: every core
            this process may use). The values do not depend on it.
        method: ``"tree"`` (default) or ``"sum"`` (every simplex, term by term).

    Returns:
        (k,) array of the vertices' dtype. On a simplex the value is the
        direct sum's there (its terms at p are finite but one-sided).
    """
    q = _Query(vertices, simplices, points, workers)
    out = q.output((len(q.points),))
    if method == "tree":
        tree = q.tree()
        _native.winding_numbers(tree, q.points, out, q.workers)
    elif method == "sum":
        _native.winding_numbers_direct(q.vertices, q.simplices, q.points, out, q.workers)
    else:
        raise ValueError(f"method must be 'tree' or 'sum', got {method!r}")
    return out.astype(q.dtype, copy=False)


def winding_number_gradient(
    vertices: npt.ArrayLike | Prepared,
    simplices: npt.ArrayLike | None = None,
    points: npt.ArrayLike | None = None,
    *,
    workers: int | None = None,
) -> np.ndarray:
    """The gradient of the winding number with respect to each point, (k, dim).

    Off the simplices it is that of the mesh's boundary alone (a closed mesh
    gives 0), computed in closed form over the boundary edges (3D) or
    vertices (2D). On the mesh, where the winding number jumps, the value
    carries no meaning.
    """
    q = _Query(vertices, simplices, points, workers)
    out = q.output(q.points.shape)
    _native.winding_gradients(q.tree(), q.points, out, q.workers)
    return out.astype(q.dtype, copy=False)


def contains(
    vertices: npt.ArrayLike | Prepared,
    simplices: npt.ArrayLike | None = None,
    points: npt.ArrayLike | None = None,
    *,
    threshold: float = 0.5,
    workers: int | None = None,
) -> np.ndarray:
    """Whether each point is inside: ``|winding number| >= threshold``, (k,) bool.

    The threshold of 0.5 (the default) decides closed meshes exactly away
    from their surface, whatever their orientation, and open or
    inconsistent ones by their winding number.
    """
    t = float(threshold)
    if not np.isfinite(t) or t <= 0:
        raise ValueError(f"threshold must be finite and greater than 0, got {threshold!r}")
    inside: np.ndarray = np.abs(winding_number(vertices, simplices, points, workers=workers)) >= t
    return inside
