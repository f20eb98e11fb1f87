"""Shapes before they meet the grid: fitting them into [-1, 1]^d, and checking
(and, on request, repairing) their orientation.

A shape here is a soup as `kel.voxelize` takes it: #V by dim vertex positions
and #S by dim vertex indices (segments in 2D, triangles in 3D). Orientation
matters because the grid counts a counter-clockwise loop, or a closed mesh
whose normals point outward, as +1 inside; a reversed loop or an inside-out
mesh gives negative values, and loops that disagree with one another give
holes that count -1 or +2 instead of 0.
"""

from __future__ import annotations

import warnings
from collections import deque
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

__all__ = [
    "OrientationRepair",
    "OrientationWarning",
    "RepairNote",
    "Transform",
    "check_orientation",
    "icosphere",
    "is_closed",
    "normalize",
    "signed_area",
    "signed_volume",
]


_HOW = "; fix_orientation=True (kel: --fix-orientation) repairs it"


class OrientationWarning(UserWarning):
    """A shape whose orientation makes its grid negative or inconsistent."""


class RepairNote(UserWarning):
    """A note of something repaired on request or by rule; the shape that
    results is right, so quiet runs leave these out."""


class OrientationRepair(OrientationWarning, RepairNote):
    """A wrong orientation that ``fix=True`` repaired."""


def _category(fix: bool) -> type[OrientationWarning]:
    return OrientationRepair if fix else OrientationWarning


@dataclass(frozen=True)
class Transform:
    """The similarity ``grid = scale * points + shift`` from a shape's own
    coordinates into the grid's frame; `invert` maps grid positions back."""

    #: Uniform scale factor (the aspect ratio is kept).
    scale: float
    #: Translation applied after scaling, one entry per coordinate.
    shift: np.ndarray

    def apply(self, points: npt.ArrayLike) -> np.ndarray:
        """#P by dim points of the shape's frame, in the grid's frame."""
        return np.asarray(points, dtype=np.float64) * self.scale + self.shift

    def invert(self, points: npt.ArrayLike) -> np.ndarray:
        """#P by dim points of the grid's frame, in the shape's own frame."""
        return (np.asarray(points, dtype=np.float64) - self.shift) / self.scale

    def cell_size(self, shape: tuple[int, ...]) -> np.ndarray:
        """Edge lengths of one cell of a grid of ``shape`` (vertex component k
        along axis k), in the shape's own units."""
        return 2.0 / (np.asarray(shape, dtype=np.float64) * self.scale)


def normalize(vertices: npt.ArrayLike, margin: float = 0.05) -> tuple[np.ndarray, Transform]:
    """Scales and centres #V by dim ``vertices`` uniformly so that they fill
    [-1 + margin, 1 - margin] along their longest extent.

    Returns the mapped vertices (float64) and the `Transform` that maps them,
    so that grid positions can be taken back to the shape's coordinates.
    """
    v = np.asarray(vertices, dtype=np.float64)
    if not 0.0 <= margin < 1.0:
        raise ValueError(f"margin must lie in [0, 1), got {margin}")
    if v.ndim != 2 or len(v) == 0:
        raise ValueError("normalize needs at least one vertex")
    if not np.isfinite(v).all():
        raise ValueError("vertices hold non-finite coordinates")
    lo, hi = v.min(axis=0), v.max(axis=0)
    extent = float((hi - lo).max())
    if extent == 0.0:
        raise ValueError("all vertices coincide: the shape has no extent to fit")
    scale = (2.0 - 2.0 * margin) / extent
    transform = Transform(scale, -(lo + hi) / 2.0 * scale)
    return transform.apply(v), transform


def signed_area(vertices: npt.ArrayLike, segments: npt.ArrayLike) -> float:
    """Signed area enclosed by a segment soup (positive counter-clockwise)."""
    v = np.asarray(vertices, dtype=np.float64)
    s = np.asarray(segments, dtype=np.int64)
    if len(s) == 0:
        return 0.0
    # Relative to the centroid: large coordinates (degrees, metres) would
    # otherwise cancel catastrophically.
    v = v - v.mean(axis=0)
    a, b = v[s[:, 0]], v[s[:, 1]]
    return float(0.5 * np.sum(a[:, 0] * b[:, 1] - b[:, 0] * a[:, 1]))


def signed_volume(vertices: npt.ArrayLike, triangles: npt.ArrayLike) -> float:
    """Signed volume enclosed by a triangle soup (positive for outward normals)."""
    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(triangles, dtype=np.int64)
    if len(f) == 0:
        return 0.0
    v = v - v.mean(axis=0)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def icosphere(subdivisions: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Unit icosphere: vertices (#V by 3, float64, on the unit sphere) and outward-facing
    triangles (#F by 3, uint32); each subdivision splits every triangle into four.

    A closed starting shape for fitting a mesh to a volume.
    """
    if subdivisions < 0:
        raise ValueError(f"subdivisions must be >= 0, got {subdivisions}")
    t = (1 + 5**0.5) / 2
    points = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
              [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    vertices = [np.asarray(p, dtype=np.float64) / np.linalg.norm(p) for p in points]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
             [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
             [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    for _ in range(subdivisions):
        midpoints: dict[tuple[int, int], int] = {}

        def midpoint(a: int, b: int) -> int:
            key = (min(a, b), max(a, b))
            if key not in midpoints:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                midpoints[key] = len(vertices) - 1
            return midpoints[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = refined
    return np.asarray(vertices), np.asarray(faces, dtype=np.uint32)


def check_orientation(
    vertices: npt.ArrayLike, simplices: npt.ArrayLike, *, fix: bool = False, name: str = "shape"
) -> np.ndarray:
    """Warns (`OrientationWarning`) when a shape's orientation is wrong and,
    with ``fix``, returns simplices that repair it; otherwise returns them as given.

    2D: every closed loop should run counter-clockwise, except holes (loops
    inside an odd number of others), which run clockwise. 3D: a closed mesh
    should have consistently oriented faces and a positive signed volume;
    open meshes enclose no volume and are not checked.
    """
    v = np.asarray(vertices, dtype=np.float64)
    s = np.asarray(simplices)
    if v.ndim != 2 or v.shape[1] not in (2, 3) or s.ndim != 2 or s.shape[1] != v.shape[1]:
        raise ValueError("expected #V by 2 vertices with #S by 2 segments, or #V by 3 with #S by 3 triangles")
    if len(s) == 0:
        return s
    if v.shape[1] == 2:
        return _check_loops(v, s, fix, name)
    return _check_mesh(v, s, fix, name)


# ---------------------------------------------------------------- polygons


def _loops(segments: np.ndarray) -> list[np.ndarray] | None:
    """Segment indices of each closed loop, in order, when every vertex starts
    exactly one segment and ends exactly one; None otherwise."""
    starts, ends = segments[:, 0].astype(np.int64), segments[:, 1].astype(np.int64)
    if len(np.unique(starts)) != len(starts) or not np.array_equal(np.sort(starts), np.sort(ends)):
        return None
    by_start = {int(a): i for i, a in enumerate(starts)}
    seen = np.zeros(len(segments), dtype=bool)
    loops = []
    for first in range(len(segments)):
        if seen[first]:
            continue
        loop, i = [], first
        while not seen[i]:
            seen[i] = True
            loop.append(i)
            i = by_start[int(ends[i])]
        loops.append(np.asarray(loop))
    return loops


def _inside(points: np.ndarray, ring: np.ndarray) -> np.ndarray:
    """Even-odd test of each of #P points against the closed ring (#R by 2)."""
    a, b = ring, np.roll(ring, -1, axis=0)
    px, py = points[:, 0:1], points[:, 1:2]
    crosses = (a[:, 1] > py) != (b[:, 1] > py)
    with np.errstate(divide="ignore", invalid="ignore"):
        x = a[:, 0] + (py - a[:, 1]) * (b[:, 0] - a[:, 0]) / (b[:, 1] - a[:, 1])
    return (np.count_nonzero(crosses & (px < x), axis=1) % 2).astype(bool)


def _loop_signs(v: np.ndarray, s: np.ndarray, loops: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """+1 for each loop oriented as its nesting asks (outer loops
    counter-clockwise, holes clockwise), -1 for the others, 0 if it has no
    area; and the nesting depth of each loop (odd for holes)."""
    rings = [v[s[loop, 0]] for loop in loops]
    boxes = np.array([[r.min(axis=0), r.max(axis=0)] for r in rings])
    signs = np.zeros(len(loops), dtype=np.int64)
    depths = np.zeros(len(loops), dtype=np.int64)
    for i, ring in enumerate(rings):
        area = signed_area(ring, np.stack([np.arange(len(ring)), np.roll(np.arange(len(ring)), -1)], 1))
        if area == 0.0:
            continue
        # Three vertices spread over the loop vote, so that a single vertex
        # lying on another loop cannot decide the nesting alone.
        probes = ring[[0, len(ring) // 3, 2 * len(ring) // 3]]
        depth = 0
        for j, other in enumerate(rings):
            if j == i or not np.all((probes >= boxes[j, 0]) & (probes <= boxes[j, 1]), axis=1).any():
                continue
            depth += int(np.count_nonzero(_inside(probes, other)) >= 2)
        signs[i] = (1 if area > 0 else -1) * (1 if depth % 2 == 0 else -1)
        depths[i] = depth
    return signs, depths


def _check_loops(v: np.ndarray, s: np.ndarray, fix: bool, name: str) -> np.ndarray:
    loops = _loops(s)
    if loops is None:
        # Not a set of closed loops: only the total sign can be judged.
        if signed_area(v, s) < 0:
            warnings.warn(f"{name}: its signed area is negative (clockwise), so its coverage is negative"
                          + ("; reversed it" if fix else _HOW),
                          _category(fix), stacklevel=3)
            return s[:, ::-1].copy() if fix else s
        return s
    signs, depths = _loop_signs(v, s, loops)
    wrong = [loop for loop, sign in zip(loops, signs) if sign < 0]
    if not wrong:
        return s
    if len(wrong) == np.count_nonzero(signs):
        holes = " and its holes counter-clockwise" if np.any(depths % 2) else ""
        problem = f"its outer loops run clockwise{holes}, so its coverage is negative"
    else:
        problem = (f"{len(wrong)} of its {len(loops)} loops run against the others "
                   "(outer loops should run counter-clockwise, holes clockwise), "
                   "so holes or islands count wrongly")
    action = "; reversed them" if fix else _HOW
    warnings.warn(f"{name}: {problem}{action}", _category(fix), stacklevel=3)
    if not fix:
        return s
    out = s.copy()
    for loop in wrong:
        out[loop] = s[loop][:, ::-1]
    return out


# ------------------------------------------------------------------ meshes


def _merged_faces(v: np.ndarray, f: np.ndarray) -> np.ndarray:
    """Faces over vertices merged by exact position: formats like STL repeat
    a vertex for every face that uses it."""
    v = v + 0.0  # -0.0 becomes 0.0, which compares equal anyway
    order = np.lexsort(v.T[::-1])
    ordered = v[order]
    new = np.ones(len(v), dtype=bool)
    new[1:] = np.any(ordered[1:] != ordered[:-1], axis=1)
    ids = np.empty(len(v), dtype=np.int64)
    ids[order] = np.cumsum(new) - 1
    return ids[f.astype(np.int64)]


def _edge_keys(f: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Directed edges of every face as integer keys a * n + b, and their reversals."""
    a = f.reshape(-1)
    b = f[:, [1, 2, 0]].reshape(-1)
    return a * n + b, b * n + a


def _mesh_edges(v: np.ndarray, s: np.ndarray) -> tuple[str, np.ndarray]:
    """"consistent" (closed, every edge met once in each direction), "inconsistent"
    (closed, but some edge met twice in one direction) or "open"; and the faces
    over merged vertices."""
    f = _merged_faces(v, s)
    forward, backward = _edge_keys(f, int(f.max()) + 1)
    if np.array_equal(np.sort(forward), np.sort(backward)):
        return "consistent", f
    _, counts = np.unique(np.minimum(forward, backward), return_counts=True)
    return ("open" if np.any(counts % 2) else "inconsistent"), f


def is_closed(vertices: npt.ArrayLike, simplices: npt.ArrayLike) -> bool:
    """Whether a shape encloses a region: in 2D, every vertex position ends as
    many segments as it starts; in 3D, every edge is shared by an even number
    of triangles. Vertices are merged by position first."""
    v = np.asarray(vertices, dtype=np.float64)
    s = np.asarray(simplices)
    if len(s) == 0:
        return True
    if v.shape[1] == 3:
        return _mesh_edges(v, s)[0] != "open"
    f = _merged_faces(v, s)
    n = int(f.max()) + 1
    return bool(np.array_equal(np.bincount(f[:, 0], minlength=n), np.bincount(f[:, 1], minlength=n)))


def _check_mesh(v: np.ndarray, s: np.ndarray, fix: bool, name: str) -> np.ndarray:
    status, f = _mesh_edges(v, s)
    if status == "open":
        return s  # no inside to speak of
    if status == "inconsistent":
        warnings.warn(f"{name}: the mesh is closed but its faces are not consistently oriented, "
                      "so parts of its inside count negative or twice"
                      + ("; reoriented them" if fix else _HOW),
                      _category(fix), stacklevel=3)
        return _reorient(v, s, f) if fix else s
    volume = signed_volume(v, s)
    if volume < 0:
        warnings.warn(f"{name}: the mesh is closed but its signed volume is negative ({volume:.6g}): "
                      "its faces point inward, so its occupancy is negative"
                      + ("; flipped them" if fix else _HOW),
                      _category(fix), stacklevel=3)
        return s[:, [0, 2, 1]] if fix else s
    return s


def _reorient(v: np.ndarray, s: np.ndarray, f: np.ndarray) -> np.ndarray:
    """Faces flipped so that each connected part is consistently oriented, with
    outer shells outward and shells nested inside an odd number of others inward."""
    m = len(f)
    # Each undirected edge, with the faces that use it and in which direction.
    a = f.reshape(-1)
    b = f[:, [1, 2, 0]].reshape(-1)
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    order = np.lexsort((hi, lo))
    key = lo[order] * (int(f.max()) + 1) + hi[order]
    face = order // 3
    along = a[order] < b[order]
    neighbours: list[list[tuple[int, bool]]] = [[] for _ in range(m)]
    start = 0
    while start < len(key):
        end = start
        while end < len(key) and key[end] == key[start]:
            end += 1
        if end - start == 2:  # manifold edge: the two faces must traverse it oppositely
            f0, f1 = int(face[start]), int(face[start + 1])
            same = bool(along[start] == along[start + 1])
            neighbours[f0].append((f1, same))
            neighbours[f1].append((f0, same))
        start = end
    flip = np.zeros(m, dtype=bool)
    part = np.full(m, -1, dtype=np.int64)
    parts = 0
    for seed in range(m):
        if part[seed] >= 0:
            continue
        part[seed] = parts
        queue = deque([seed])
        while queue:
            g = queue.popleft()
            for h, same in neighbours[g]:
                if part[h] < 0:
                    part[h] = parts
                    flip[h] = flip[g] ^ same
                    queue.append(h)
        parts += 1
    out = s.copy()
    out[flip] = s[flip][:, [0, 2, 1]]
    # Now every part is consistent; choose each part's sign by its nesting.
    vv = v - v.mean(axis=0)
    members = [np.flatnonzero(part == p) for p in range(parts)]
    volumes = np.array([signed_volume(vv, out[idx]) for idx in members])
    for p, idx in enumerate(members):
        probe = vv[out[idx[0], 0]]
        depth = 0
        for q, other in enumerate(members):
            if q == p:
                continue
            w = _winding_number(probe, vv, out[other]) * np.sign(volumes[q])
            depth += int(round(w) != 0)
        want = 1.0 if depth % 2 == 0 else -1.0
        if volumes[p] * want < 0:
            out[idx] = out[idx][:, [0, 2, 1]]
    return out


def _winding_number(p: np.ndarray, v: np.ndarray, f: np.ndarray) -> float:
    """Generalized winding number of point p with respect to triangles f
    (solid angles summed over 4 pi)."""
    a, b, c = v[f[:, 0]] - p, v[f[:, 1]] - p, v[f[:, 2]] - p
    la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
    det = np.einsum("ij,ij->i", a, np.cross(b, c))
    den = (la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la
           + np.einsum("ij,ij->i", c, a) * lb)
    return float(np.arctan2(det, den).sum() * 2.0 / (4.0 * np.pi))
