"""Closed-form 3D voxelization: exact voxel coverage and its exact derivatives.

Vertex component k runs along array axis k. The occupancy is the volume fraction
of every voxel covered by the solid, clipped to the grid [-1,1]^3.
"""

from fractions import Fraction
from functools import lru_cache

import manifold3d
import numpy as np
import pytest

from kernels import backward, forward, occupancy
from meshdata import CLOSED_MESHES, fit_into_grid, load_obj

# Per-voxel agreement with exact values: f32 rounds every coordinate and every
# partial volume to 24 bits and sums up to W/2 of them along a column.
TOL = {np.float32: 1e-4, np.float64: 1e-9}


def box(lo, hi):
    """Outward-oriented axis-aligned box, two triangles per face."""
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                        for z in (lo[2], hi[2])], dtype=np.float64)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces = [tri for a, b, c, d in quads for tri in ((a, b, c), (a, c, d))]
    return corners, np.array(faces, dtype=np.uint32)


def axis_overlaps(lo, hi, n):
    """Fraction of each of the n cells of [-1, 1] covered by [lo, hi]."""
    edges = np.linspace(-1.0, 1.0, n + 1)
    return np.clip(np.minimum(edges[1:], hi) - np.maximum(edges[:-1], lo), 0.0, None) / (2.0 / n)


def signed_volume(vertices, triangles):
    a, b, c = (vertices[triangles[:, j]] for j in range(3))
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


# --- occupancy --------------------------------------------------------------

# The 1 x 1 x 4 grid: cell size 0.5 along axis 2, split plane at 0.
WORKED = [
    pytest.param(*box((-1, -1, -0.8), (1, 1, 0.3)), [0.6, 1, 0.6, 0], id="box"),
    pytest.param(*box((-1, -1, -1.3), (1, 1, 0.3)), [1, 1, 0.6, 0], id="box-below-grid"),
    pytest.param(*box((-1, -1, -0.8), (1, 1, 1.3)), [0.6, 1, 1, 1], id="box-above-grid"),
    pytest.param(np.array([[-1, -1, 0.3], [1, -1, 0.3], [1, 1, 0.3]]), [[0, 1, 2]],
                 [0, 0, 0.3, 0], id="triangle-up-above-split"),
    pytest.param(np.array([[-1, -1, -0.8], [1, -1, -0.8], [1, 1, -0.8]]), [[0, 1, 2]],
                 [-0.3, -0.5, 0, 0], id="triangle-up-below-split"),
    pytest.param(np.array([[-1, -1, 0.3], [1, 1, 0.3], [1, -1, 0.3]]), [[0, 1, 2]],
                 [0, 0, -0.3, 0], id="triangle-down-above-split"),
]


@pytest.mark.parametrize("vertices, triangles, expected", WORKED)
def test_worked_example(dtype, vertices, triangles, expected):
    occ = occupancy(vertices, triangles, (1, 1, 4), dtype)
    np.testing.assert_allclose(occ.ravel(), expected, rtol=0, atol=TOL[dtype])


BOXES = [
    pytest.param((-0.7, -0.4, -0.55), (0.3, 0.65, 0.2), (4, 5, 6), id="inside"),
    pytest.param((-0.7, -0.4, -0.55), (0.3, 0.65, 0.2), (5, 3, 7), id="inside-odd-w"),
    pytest.param((-0.7, -0.4, -0.55), (0.3, 0.65, 0.2), (3, 4, 1), id="inside-w1"),
    pytest.param((-0.5, 0.0, -0.25), (0.5, 0.5, 0.75), (4, 4, 4), id="faces-on-cell-planes"),
    pytest.param((-0.2, -0.3, 0.1), (0.25, 0.3, 0.3), (3, 3, 3), id="within-centre-cell"),
    # The top face lies on the plane between cells 0 and 1 of axis 2; rounded
    # points of its parts fall on either side of it.
    pytest.param((-0.3, -0.9, -0.9), (0.4, 0.5, -0.6), (6, 3, 5), id="top-face-on-cell-plane"),
    pytest.param((-0.2, -0.9, -0.9), (0.4, 0.5, -0.6), (6, 3, 5), id="top-face-on-cell-plane-2"),
    pytest.param((-0.3, -1.0, -1.0), (0.4, 0.5, -0.6), (6, 3, 5), id="top-face-on-cell-plane-3"),
    pytest.param((-1.6, 0.3, -0.4), (0.2, 1.9, 2.5), (4, 5, 7), id="crossing-three-borders"),
    pytest.param((-0.3, -2.0, -3.0), (0.4, 0.5, -0.6), (6, 3, 5), id="crossing-lower-borders"),
    pytest.param((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), (4, 5, 7), id="equal-to-grid"),
    pytest.param((-1.0, -0.5, -1.0), (0.5, 1.0, 1.0), (3, 3, 3), id="on-borders"),
    pytest.param((-1.5, -2.0, -1.2), (1.3, 1.1, 4.0), (3, 4, 5), id="enclosing"),
    pytest.param((-1.5, -2.0, -1.2), (1.3, 1.1, 4.0), (1, 1, 1), id="enclosing-1-cell"),
    pytest.param((1.2, -0.5, -0.5), (1.8, 0.5, 0.5), (4, 4, 4), id="outside"),
]


@pytest.mark.parametrize("lo, hi, shape", BOXES)
def test_box_gives_product_of_axis_overlaps(dtype, lo, hi, shape):
    expected = np.einsum("i,j,k->ijk", *(axis_overlaps(lo[k], hi[k], shape[k]) for k in range(3)))
    np.testing.assert_allclose(occupancy(*box(lo, hi), shape, dtype), expected,
                               rtol=0, atol=TOL[dtype])


# Extent 41 (f32) and 49 (f64): n * (2 / n) - 1 rounds below +1, so the last
# cell's upper plane must not be computed.
@pytest.mark.parametrize("shape", [(1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 5, 7), (41, 2, 49)])
@pytest.mark.parametrize("scale", [1.0, 1.7], ids=["on-borders", "enclosing"])
def test_cube_mesh_fills_grid(dtype, shape, scale):
    vertices, triangles = load_obj("cube")
    np.testing.assert_allclose(occupancy(vertices * scale, triangles, shape, dtype), 1.0,
                               rtol=0, atol=TOL[dtype])


@pytest.mark.parametrize("shift", [0.0, (0.45, -0.3, 0.6)], ids=["inside", "crossing"])
def test_reversed_orientation_and_repeated_calls(dtype, shift):
    vertices, triangles = load_obj("spot")
    vertices = fit_into_grid(vertices, 0.1, shift)
    shape = (5, 6, 7)
    occ = occupancy(vertices, triangles, shape, dtype)
    assert np.abs(occ).max() > 0.5
    np.testing.assert_allclose(occupancy(vertices, triangles[:, ::-1], shape, dtype), -occ,
                               rtol=0, atol=TOL[dtype])
    occupancy(vertices, triangles, shape, dtype, out=occ)
    np.testing.assert_allclose(occ, 2 * occupancy(vertices, triangles, shape, dtype),
                               rtol=0, atol=TOL[dtype])


# Faces and corners on the grid's middle planes, written with -0.0 and +0.0:
# the walk takes a triangle's vertices as its first corners, and the sign of a
# zero coordinate must not move any output bit.
SIGNED_ZERO_MESHES = [
    pytest.param(*box((-0.5, 0.0, 0.0), (0.0, 0.5, 0.75)), id="box-on-planes"),
    pytest.param(np.array([[0.0, 0.0, 0.0], [0.5, 0.0, 0.25], [0.0, 0.5, 0.0], [0.0, 0.0, 0.5]]),
                 np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32),
                 id="tetrahedron-corner-at-origin"),
]


@pytest.mark.parametrize("vertices, triangles", SIGNED_ZERO_MESHES)
@pytest.mark.parametrize("shape", [(2, 2, 2), (4, 6, 8)])
def test_sign_of_zero_coordinates_changes_no_bit(dtype, vertices, triangles, shape):
    negated_zeros = np.where(vertices == 0.0, -0.0, vertices)
    assert np.signbit(negated_zeros).any() and not np.signbit(vertices[vertices == 0.0]).any()
    d_vertices = np.random.default_rng(3).standard_normal(vertices.shape)
    d_occupancy = np.random.default_rng(4).standard_normal(shape)
    for run in (lambda v: occupancy(v, triangles, shape, dtype),
                lambda v: forward(v, triangles, shape, d_vertices, dtype),
                lambda v: backward(v, triangles, shape, d_occupancy, dtype)):
        plus, minus = run(vertices), run(negated_zeros)
        assert np.abs(plus).max() > 0
        assert plus.tobytes() == minus.tobytes()


def test_vertical_and_degenerate_triangles_add_nothing(dtype):
    vertices = np.array([[-0.5, -0.5, -0.9], [0.5, 0.5, -0.9], [0.5, 0.5, 0.9],
                         [0.1, 0.2, 0.3]])
    triangles = np.array([[0, 1, 2], [3, 3, 3], [0, 3, 3]], dtype=np.uint32)
    assert not occupancy(vertices, triangles, (4, 4, 4), dtype).any()


def manifold_coverage(vertices, triangles, shape):
    """Volume fraction of (mesh ∩ voxel) per voxel by manifold3d's exact booleans:
    intersect with the grid's cube, then split by the cell planes axis by axis."""
    solid = manifold3d.Manifold(manifold3d.Mesh64(np.ascontiguousarray(vertices, np.float64),
                                                  triangles.astype(np.uint64)))
    assert solid.status() == manifold3d.Error.NoError
    solid = solid ^ manifold3d.Manifold.cube([2.0, 2.0, 2.0], True)

    def cells(part, axis):
        normal = [0.0, 0.0, 0.0]
        normal[axis] = 1.0
        for i in range(1, shape[axis]):
            above, below = part.split_by_plane(normal, -1.0 + 2.0 * i / shape[axis])
            yield below
            part = above
        yield part

    out = np.zeros(shape)
    for i, slab in enumerate(cells(solid, 0)):
        for j, column in enumerate(cells(slab, 1)):
            for k, cell in enumerate(cells(column, 2)):
                out[i, j, k] = cell.volume()
    return out / (8.0 / np.prod(shape))


@lru_cache(maxsize=None)
def oracle_case(name, placement, shape):
    vertices, triangles = load_obj(name)
    margin, shift = PLACEMENTS[placement]
    # Rounded to f32 first, so that both precisions and the oracle see one mesh.
    vertices = fit_into_grid(vertices, margin, shift).astype(np.float32).astype(np.float64)
    return vertices, triangles, manifold_coverage(vertices, triangles, shape)


PLACEMENTS = {
    "inside": (0.1, 0.0),
    "crossing": (0.1, (0.55, -0.35, 0.4)),
    "enlarged": (-0.4, (0.1, 0.0, -0.2)),
}
ORACLE_CASES = [
    pytest.param(name, placement, shape,
                 marks=[pytest.mark.slow] if name != "cube" and shape[0] > 6 else [],
                 id=f"{name}-{placement}-{'x'.join(map(str, shape))}")
    for name in CLOSED_MESHES
    for placement in PLACEMENTS
    for shape in [(6, 6, 6), (8, 7, 9)]
]


# manifold3d works in double precision on the f32-exact input; its cell volumes
# and ours agree to about 1e-12 per voxel, far inside the tolerance.
@pytest.mark.parametrize("name, placement, shape", ORACLE_CASES)
def test_matches_manifold_coverage(dtype, name, placement, shape):
    vertices, triangles, expected = oracle_case(name, placement, shape)
    occ = occupancy(vertices, triangles, shape, dtype)
    np.testing.assert_allclose(occ, expected, rtol=0, atol=TOL[dtype])
    voxel = 8.0 / np.prod(shape)
    total = float(occ.astype(np.float64).sum()) * voxel
    if placement == "inside":
        assert total == pytest.approx(signed_volume(vertices, triangles), rel=TOL[dtype])
    assert total == pytest.approx(expected.sum() * voxel, rel=TOL[dtype])


# --- derivatives ------------------------------------------------------------

DERIVATIVE_CASES = [
    pytest.param("spot", 0.1, 0.0, (5, 6, 7), id="spot-inside"),
    pytest.param("spot", 0.1, (0.5, -0.4, 0.3), (6, 5, 4), id="spot-crossing"),
    pytest.param("spot", -0.5, 0.0, (4, 4, 5), id="spot-enlarged"),
    pytest.param("boot", 0.15, (0.0, 0.1, 0.0), (3, 5, 4), id="boot-inside"),
]


@lru_cache(maxsize=None)
def derivative_mesh(name, margin, shift):
    vertices, triangles = load_obj(name)
    return fit_into_grid(vertices, margin, shift), triangles


@pytest.mark.parametrize("name, margin, shift, shape", DERIVATIVE_CASES)
def test_forward_matches_finite_differences(dtype, name, margin, shift, shape):
    vertices, triangles = derivative_mesh(name, margin, shift)
    rng = np.random.default_rng(3)
    tangent = rng.standard_normal(vertices.shape)
    h = 1e-6
    fd = (occupancy(vertices + h * tangent, triangles, shape)
          - occupancy(vertices - h * tangent, triangles, shape)) / (2 * h)
    # Rounding of the f64 coverage (~1e-13) divided by h bounds the differences'
    # error; the f32 derivative carries its own rounding of ~1e-6 per term.
    scale = np.abs(fd).max()
    tol = {np.float64: 1e-6, np.float32: 1e-3}[dtype] * scale
    np.testing.assert_allclose(forward(vertices, triangles, shape, tangent, dtype), fd,
                               rtol=0, atol=tol)


@pytest.mark.parametrize("name, margin, shift, shape", DERIVATIVE_CASES)
def test_backward_is_transpose_of_forward(dtype, name, margin, shift, shape):
    vertices, triangles = derivative_mesh(name, margin, shift)
    rng = np.random.default_rng(5)
    tangent = rng.standard_normal(vertices.shape).astype(dtype)
    adjoint = rng.standard_normal(shape).astype(dtype)
    lhs = np.vdot(adjoint.astype(np.float64),
                  forward(vertices, triangles, shape, tangent, dtype).astype(np.float64))
    rhs = np.vdot(backward(vertices, triangles, shape, adjoint, dtype).astype(np.float64),
                  tangent.astype(np.float64))
    assert lhs == pytest.approx(rhs, rel={np.float64: 1e-10, np.float32: 1e-4}[dtype])


# The cube's faces lie on the grid's border planes and count as inside: their
# derivative is that of moving inward.
@pytest.mark.parametrize("name, margin", [("spot", 0.1), ("boot", 0.1), ("cube", 0.0)],
                         ids=["spot", "boot", "cube-on-borders"])
def test_uniform_adjoint_gives_volume_gradient(dtype, name, margin):
    vertices, triangles = derivative_mesh(name, margin, 0.0)
    shape = (4, 5, 6)
    voxel = 8.0 / np.prod(shape)
    a, b, c = (vertices[triangles[:, j]] for j in range(3))
    # Area-weighted unit normals: |cross| / 2 * cross / |cross| = cross / 2.
    share = np.cross(b - a, c - a) / 2.0 / 3.0
    expected = np.zeros_like(vertices)
    for j in range(3):
        np.add.at(expected, triangles[:, j], share)
    got = backward(vertices, triangles, shape, np.ones(shape), dtype)
    np.testing.assert_allclose(got, expected / voxel, rtol=0,
                               atol={np.float64: 1e-10, np.float32: 1e-4}[dtype]
                               * np.abs(expected / voxel).max())


def test_outside_geometry_has_no_derivative(dtype):
    # The part of the box above the grid moves nothing; its bottom face does.
    vertices, triangles = box((-0.5, -0.5, 1.2), (0.5, 0.5, 1.6))
    shape = (2, 3, 4)
    tangent = np.random.default_rng(1).standard_normal(vertices.shape)
    assert not forward(vertices, triangles, shape, tangent, dtype).any()
    assert not backward(vertices, triangles, shape, np.ones(shape), dtype).any()


# A face on a border plane of the grid, sticking out across another border,
# counts as inside: moving it inward changes the coverage of the cells it lies on.
@pytest.mark.parametrize("lo, hi, axis, side", [
    pytest.param((-1.0, -0.45, -0.35), (0.55, 1.4, 0.6), 0, 0, id="lower-x-border"),
    pytest.param((-0.3, -0.45, -1.7), (0.55, 0.7, 1.0), 2, 1, id="upper-z-border"),
    pytest.param((-0.3, -1.0, -1.7), (0.55, 0.7, 0.4), 1, 0, id="lower-y-border"),
])
def test_border_faces_move_inward(dtype, lo, hi, axis, side):
    vertices, triangles = box(lo, hi)
    shape = (3, 4, 5)
    bound = (lo, hi)[side][axis]
    tangent = np.zeros_like(vertices)
    tangent[vertices[:, axis] == bound, axis] = 1.0 if side == 0 else -1.0
    h = 1e-6
    # One-sided: moving outward changes nothing. The coverage is linear in h.
    inward = (occupancy(vertices + h * tangent, triangles, shape) - occupancy(vertices, triangles, shape)) / h
    assert np.abs(inward).max() > 0.1
    np.testing.assert_allclose(forward(vertices, triangles, shape, tangent, dtype), inward, rtol=0,
                               atol={np.float64: 1e-7, np.float32: 1e-4}[dtype])


def test_vertical_faces_have_derivatives(dtype):
    # Pushing the box's x faces outward grows every covered voxel along x,
    # although the occupancy itself ignores faces parallel to axis 2. (No face
    # diagonal passes through a grid edge: there the differences would see slivers
    # below the area threshold dropped.)
    vertices, triangles = box((-0.6, -0.5, -0.7), (0.55, 0.65, 0.6))
    shape = (3, 3, 3)
    tangent = np.zeros_like(vertices)
    tangent[:, 0] = np.sign(vertices[:, 0])
    d_occ = forward(vertices, triangles, shape, tangent, dtype)
    fd = (occupancy(vertices + 1e-6 * tangent, triangles, shape)
          - occupancy(vertices - 1e-6 * tangent, triangles, shape)) / 2e-6
    assert np.abs(d_occ).max() > 0.1
    np.testing.assert_allclose(d_occ, fd, rtol=0, atol={np.float64: 1e-7, np.float32: 1e-4}[dtype])


# --- huge geometry ------------------------------------------------------------

def tilted_tetrahedron(size, dtype):
    """Tetrahedron whose top face, a triangle of circumradius `size`, crosses the grid
    on the plane z = 0.3 + 0.2 x - 0.1 y; its other faces stay below the grid for
    size >= 10. Vertices are rounded to `dtype`."""
    angles = np.deg2rad([90.0, 210.0, 330.0])
    vertices = np.zeros((4, 3))
    vertices[:3, 0], vertices[:3, 1] = size * np.cos(angles), size * np.sin(angles)
    vertices[:3, 2] = 0.3 + 0.2 * vertices[:3, 0] - 0.1 * vertices[:3, 1]
    vertices[3] = (0.0, 0.0, -size)
    vertices = vertices.astype(dtype).astype(np.float64)
    triangles = np.array([[0, 1, 2], [0, 3, 1], [1, 3, 2], [2, 3, 0]], dtype=np.uint32)
    if signed_volume(vertices, triangles) < 0:
        triangles = triangles[:, ::-1].copy()
    return vertices, triangles


def coverage_below_plane(p0, p1, p2, shape):
    """Exact voxel fractions below the plane through p0, p1, p2 (not parallel to
    axes 0, 1 or 2), in rational arithmetic: the integral over a rectangle of
    max(g, 0) for linear g = a + b x + c y is the mixed difference of
    max(g, 0)^3 / (6 b c) over its corners."""
    P = [[Fraction(float(v)) for v in p] for p in (p0, p1, p2)]
    u = [P[1][k] - P[0][k] for k in range(3)]
    v = [P[2][k] - P[0][k] for k in range(3)]
    n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
    b, c = -n[0] / n[2], -n[1] / n[2]
    a = P[0][2] - b * P[0][0] - c * P[0][1]

    def positive_part(x0, x1, y0, y1, t):
        F = lambda x, y: max(a + b * x + c * y - t, 0) ** 3 / (6 * b * c)  # noqa: E731
        return F(x1, y1) - F(x0, y1) - F(x1, y0) + F(x0, y0)

    edges = [[Fraction(-1) + Fraction(2 * i, m) for i in range(m + 1)] for m in shape]
    ex, ey, ez = edges
    out = np.zeros(shape)
    for i, j, k in np.ndindex(*shape):
        volume = (ex[i + 1] - ex[i]) * (ey[j + 1] - ey[j]) * (ez[k + 1] - ez[k])
        inside = (positive_part(ex[i], ex[i + 1], ey[j], ey[j + 1], ez[k])
                  - positive_part(ex[i], ex[i + 1], ey[j], ey[j + 1], ez[k + 1]))
        out[i, j, k] = float(inside / volume)
    return out


HUGE_SHAPE = (5, 6, 7)


def huge_case(kind, size, dtype):
    """(vertices, triangles, exact occupancy) of geometry reaching out to `size`."""
    if kind == "enclosing-box":
        return (*box((-size,) * 3, (size,) * 3), np.ones(HUGE_SHAPE))
    if kind == "crossing-box":
        lo, hi = (-size, -0.37, -size), (0.41, size, 0.73)
        expected = np.einsum("i,j,k->ijk", *(axis_overlaps(lo[k], hi[k], HUGE_SHAPE[k]) for k in range(3)))
        return (*box(lo, hi), expected)
    vertices, triangles = tilted_tetrahedron(size, dtype)
    return vertices, triangles, coverage_below_plane(*vertices[:3], HUGE_SHAPE)


# Parts of triangles far outside the grid are clamped onto it; their points near
# the grid are formed from vertices of size S, so rounding in the working
# precision would cost S * eps (float at 1e6: 6e-2 of a voxel). Measured: 9e-7
# (f32) and 1.4e-15 (f64) for every S, the rounding of the clamped points and of
# the voxel sums. The tolerances leave a margin of 10 (f32) and 100 (f64) and
# still fail the S * eps behaviour already at S = 1e3 (8e-5 and 3e-13).
HUGE_TOL = {np.float32: 1e-5, np.float64: 1e-13}


@pytest.mark.parametrize("size", [1e3, 1e6, 1e12], ids=lambda s: f"{s:.0e}")
@pytest.mark.parametrize("kind", ["enclosing-box", "crossing-box", "tilted-tetrahedron"])
def test_huge_geometry_is_clamped_accurately(dtype, kind, size):
    vertices, triangles, expected = huge_case(kind, size, dtype)
    np.testing.assert_allclose(occupancy(vertices, triangles, HUGE_SHAPE, dtype), expected,
                               rtol=0, atol=HUGE_TOL[dtype])


# The derivative walk clips huge triangles to the cube in double-double too: in
# the working precision, corners formed from vertices of size S carry S * eps,
# which put forward mode of the f32 tetrahedron at 1e6 off by 21 %.
@pytest.mark.parametrize("size", [1e3, 1e6, 1e12], ids=lambda s: f"{s:.0e}")
@pytest.mark.parametrize("kind", ["enclosing-box", "crossing-box", "tilted-tetrahedron"])
def test_huge_geometry_derivatives_match_finite_differences(dtype, kind, size):
    vertices, triangles, _ = huge_case(kind, size, dtype)
    rng = np.random.default_rng(11)
    h = 1e-5
    plus = vertices + h * rng.standard_normal(vertices.shape)
    minus = 2 * vertices - plus
    # Steps below a coordinate's spacing round: the tangent is the step taken.
    tangent = (plus - minus) / (2 * h)
    fd = (occupancy(plus, triangles, HUGE_SHAPE) - occupancy(minus, triangles, HUGE_SHAPE)) / (2 * h)
    fwd = forward(vertices, triangles, HUGE_SHAPE, tangent, dtype).astype(np.float64)
    # f64: the perturbed faces of the box tilt by 1e-11 off the vertical, so the
    # occupancy's eps thresholds switch pieces of area ~1e-11 on and off: noise
    # of ~1e-6 in the differences (the same inside the grid). Before the
    # double-double clip f32 was off by 1.5e-4 at 1e3 and 0.37 at 1e6.
    scale = max(np.abs(fd).max(), 1.0)
    np.testing.assert_allclose(fwd, fd, rtol=0, atol={np.float64: 1e-6, np.float32: 1e-5}[dtype] * scale)
    adjoint = rng.standard_normal(HUGE_SHAPE)
    lhs = np.vdot(adjoint, fwd)
    rhs = np.vdot(backward(vertices, triangles, HUGE_SHAPE, adjoint, dtype).astype(np.float64), tangent)
    # Relative to the terms' magnitudes: the f32 inputs are rounded tangents and adjoints.
    magnitude = np.vdot(np.abs(adjoint), np.abs(fwd))
    assert lhs == pytest.approx(rhs, rel=0, abs={np.float64: 1e-12, np.float32: 1e-6}[dtype] * magnitude)
