"""Monte-Carlo occupancy and derivatives: log lines, edge cases, and the means of the
estimates against exact coverage and its derivatives (the closed-form functions in
2D, an analytic box in 3D).

Every call seeds its own engine nondeterministically, so statistical checks allow
7 standard deviations, each bounded from above from the sample counts and ranges
of the summands (never estimated from the run), which keeps the chance of a false
failure far below 1e-6 per test."""

import io
import math
import sys

import numpy as np
import pytest

import kel_ext
import kernels
from kernels import kernel
from meshdata import fit_into_grid, load_obj, load_polygon

Z = 7.0  # standard deviations allowed in every statistical check

SQUARE = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
SQUARE_LOOP = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.uint32)


def box_mesh(lo, hi):
    """The cube mesh of tests/data (outward normals) mapped onto the box [lo, hi]."""
    V, F = load_obj("cube")
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    return lo + (V + 1) / 2 * (hi - lo), F


def mesh_for(dim, dtype, scale=1.5):
    """A square (2D) or cube (3D) around the origin, `scale` half-width, outward oriented."""
    if dim == 2:
        return (SQUARE * 2 * scale).astype(dtype), SQUARE_LOOP
    V, F = box_mesh([-scale] * 3, [scale] * 3)
    return V.astype(dtype), F


def grid_shape(dim, n):
    return (n,) * dim


@pytest.fixture
def trace_level():
    kel_ext.set_log_level(kel_ext.LogLevel.Trace)
    yield
    kel_ext.set_log_level(kel_ext.LogLevel.Warn)


# ----------------------------------------------------------------------------- log lines

HEADER = ("[Trace] kel::voxelize_mc_2d(): mesh=[4 vertices, 4 simplices] grid=[8,4] "
          "mc=[{n} samples, stratified:{s}, adaptive:{a}]")
INCREASE = ("[Trace] kel::voxelize_mc_2d(): Increased sample count from {} to {} (={}*{}) "
            "for stratified sampling.")


@pytest.mark.parametrize("num_samples, flags, extra", [
    pytest.param(10, 2, [INCREASE.format(10, 16, 4, 4)], id="10-becomes-16"),
    pytest.param(9, 3, [], id="9-is-a-square"),
    pytest.param(10, 1, [], id="not-stratified"),
    pytest.param(0, 2, [], id="zero-stays-zero"),
    pytest.param(17, 2, [INCREASE.format(17, 25, 5, 5)], id="17-becomes-25"),
])
def test_trace_lines_2d(dtype, trace_level, capsys, num_samples, flags, extra):
    # (h, w) = (4, 8): the header names the width first.
    occupancy = np.zeros((4, 8), dtype)
    kernel("occupancy", "mc", dtype)(SQUARE.astype(dtype), SQUARE_LOOP, occupancy, num_samples, flags, 0.3)
    header = HEADER.format(n=num_samples, s=(flags >> 1) & 1, a=flags & 1)
    assert capsys.readouterr().out.splitlines() == [header] + extra


def test_no_trace_lines_in_3d(dtype, trace_level, capsys):
    V, F = mesh_for(3, dtype, 0.5)
    kernel("occupancy", "mc", dtype)(V, F, np.zeros((4, 4, 4), dtype), 10, 3, 0.3)
    assert capsys.readouterr().out == ""


def warning(dim, radius, axis, half):
    return (f"[Warn] kel::voxelize_mc_{dim}d(): The filter radius ({radius:f}) is smaller than "
            f"half a voxel in dimension {axis} ({half:f}). For low sample counts, this might "
            "lead to voxels without valid samples. Consider increasing the sample count or the "
            "filter radius.")


# Grids whose half-cells are 1/N_a: 2D (h, w) = (4, 16) has half-cells x 0.0625, y 0.25;
# 3D (d, h, w) = (2, 8, 16) has x 0.0625, y 0.125, z 0.5.
@pytest.mark.parametrize("dim, shape, num_samples, radius, axis", [
    pytest.param(2, (4, 16), 15, 0.1, 1, id="2d-y-offends"),
    pytest.param(2, (4, 16), 15, 0.05, 0, id="2d-both-offend-first-named"),
    pytest.param(2, (4, 16), 16, 0.05, None, id="2d-16-samples"),
    pytest.param(2, (4, 16), 15, 0.25, None, id="2d-radius-equals-half-cell"),
    pytest.param(3, (2, 8, 16), 15, 0.2, 2, id="3d-z-offends"),
    pytest.param(3, (2, 8, 16), 1, 0.1, 1, id="3d-y-and-z-offend"),
    pytest.param(3, (2, 8, 16), 16, 0.01, None, id="3d-16-samples"),
    pytest.param(3, (2, 8, 16), 3, 0.5, None, id="3d-radius-equals-half-cell"),
])
def test_filter_radius_warning(dtype, capsys, dim, shape, num_samples, radius, axis):
    V, F = mesh_for(dim, dtype, 0.5)
    kernel("occupancy", "mc", dtype)(V, F, np.zeros(shape, dtype), num_samples, 0, radius)
    lines = capsys.readouterr().out.splitlines()
    if axis is None:
        assert lines == []
    else:
        half = 1.0 / shape[::-1][axis]
        assert lines == [warning(dim, float(np.dtype(dtype).type(radius)), axis, half)]


@pytest.mark.parametrize("dim", [2, 3])
def test_log_lines_follow_sys_stdout(dtype, trace_level, monkeypatch, capsys, dim):
    V, F = mesh_for(dim, dtype, 0.5)
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replaced)
    kernel("occupancy", "mc", dtype)(V, F, np.zeros(grid_shape(dim, 4), dtype), 1, 0, 0.1)
    lines = replaced.getvalue().splitlines()
    # 2D: the header, then the warning; 3D: the warning only.
    assert len(lines) == (2 if dim == 2 else 1)
    assert lines[-1] == warning(dim, float(np.dtype(dtype).type(0.1)), 0, 0.25)
    assert capsys.readouterr().out == ""


class BrokenStdout:
    def write(self, text):
        raise OSError("stdout is gone")

    def flush(self):
        pass


@pytest.mark.parametrize("dim, level", [
    pytest.param(2, kel_ext.LogLevel.Trace, id="2d-trace-line"),
    pytest.param(2, kel_ext.LogLevel.Warn, id="2d-warning"),
    pytest.param(3, kel_ext.LogLevel.Warn, id="3d-warning"),
])
def test_failing_sys_stdout_propagates(dtype, monkeypatch, dim, level):
    V, F = mesh_for(dim, dtype, 0.5)
    occupancy = np.zeros(grid_shape(dim, 4), dtype)
    kel_ext.set_log_level(level)
    try:
        monkeypatch.setattr(sys, "stdout", BrokenStdout())
        with pytest.raises(OSError, match="stdout is gone"):
            kernel("occupancy", "mc", dtype)(V, F, occupancy, 1, 3, 0.1)
    finally:
        kel_ext.set_log_level(kel_ext.LogLevel.Warn)
    # Both lines come before any sample is taken.
    assert not occupancy.any()


# ----------------------------------------------------------------------------- edge cases

@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("flags", [0, 1, 2, 3])
def test_zero_samples_change_nothing(dtype, dim, flags):
    V, F = mesh_for(dim, dtype, 0.5)
    shape = grid_shape(dim, 6)
    occupancy = np.full(shape, 0.25, dtype)
    kernel("occupancy", "mc", dtype)(V, F, occupancy, 0, flags, 0.4)
    d_vertices, d_occupancy = np.full(V.shape, 0.5, dtype), np.full(shape, 0.5, dtype)
    kernel("forward", "mc", dtype)(V, F, occupancy, d_vertices, d_occupancy, 0, flags, 0.4)
    kernel("backward", "mc", dtype)(V, F, occupancy, d_vertices, d_occupancy, 0, flags, 0.4)
    assert (occupancy == 0.25).all()
    assert (d_occupancy == 0.5).all() and (d_vertices == 0.5).all()


@pytest.mark.parametrize("dim", [2, 3])
def test_adaptive_empty_mesh_adds_zeros(dtype, dim):
    shape = grid_shape(dim, 5)
    occupancy = np.arange(np.prod(shape), dtype=dtype).reshape(shape)
    expected = occupancy.copy()
    kernel("occupancy", "mc", dtype)(np.zeros((0, dim), dtype), np.zeros((0, dim), np.uint32), occupancy,
                                     16, 3, 0.4)
    np.testing.assert_array_equal(occupancy, expected)


def faces_touched(shape):
    """Per cell, how many faces of the grid it lies on."""
    count = np.zeros(shape, int)
    for axis, n in enumerate(shape):
        index = np.arange(n).reshape([-1 if a == axis else 1 for a in range(len(shape))])
        count = count + ((index == 0) | (index == n - 1))
    return count


# Not adaptive: with the shape's boundary outside the grid no cell is near the mesh,
# and every cell would get a single sample.
@pytest.mark.parametrize("dim, flags, calls", [
    pytest.param(2, 0, 8, id="2d-independent"),
    pytest.param(2, 2, 1, id="2d-stratified"),
    pytest.param(3, 0, 8, id="3d"),
    pytest.param(3, 2, 8, id="3d-stratified-ignored"),
])
def test_border_cells_lose_the_outside_of_their_box(dtype, dim, flags, calls):
    # A shape covering the whole grid with radius = one cell: the box of a border cell
    # reaches half a cell outside the grid per grid face, where there are no samples.
    n, samples = 6, 64
    V, F = mesh_for(dim, dtype, 1.5)
    shape = grid_shape(dim, n)
    occupancy = np.zeros(shape, dtype)
    for _ in range(calls):
        kernel("occupancy", "mc", dtype)(V, F, occupancy, samples, flags, 2.0 / n)
    mean = occupancy / calls
    expected = 0.75 ** faces_touched(shape)
    # The winding number is 1 everywhere, so a cell's estimate is the number of samples
    # in its box over (2^dim samples): own cell fully, each neighbour's samples with
    # probability <= 1/2. Var <= (3^dim - 1) / 4 / (4^dim * samples * calls).
    sigma = math.sqrt((3 ** dim - 1) / 4 / (4 ** dim * samples * calls))
    # Stratified 2D with 64 = 8 * 8 strata splits every neighbour exactly in half,
    # except for samples that round onto the box's edge.
    tolerance = 0.02 if (dim == 2 and flags & 2) else Z * sigma
    np.testing.assert_allclose(mean, expected, rtol=0, atol=tolerance)


@pytest.mark.parametrize("dim", [2, 3])
def test_degenerate_simplices_stay_finite(dtype, dim):
    # A zero-length segment (2D) or zero-area triangle (3D) next to a real shape.
    V, F = mesh_for(dim, dtype, 0.5)
    n = len(V)
    if dim == 2:
        V = np.vstack([V, [[0.2, 0.1], [0.2, 0.1]]]).astype(dtype)
        F = np.vstack([F, [[n, n + 1]]]).astype(np.uint32)
    else:
        V = np.vstack([V, [[0.2, 0.1, 0.0], [0.3, 0.1, 0.0], [0.4, 0.1, 0.0]]]).astype(dtype)
        F = np.vstack([F, [[n, n + 1, n + 2]]]).astype(np.uint32)
    shape = grid_shape(dim, 5)
    occupancy = np.zeros(shape, dtype)
    kernel("occupancy", "mc", dtype)(V, F, occupancy, 8, 3, 0.3)
    d_occupancy = np.zeros(shape, dtype)
    kernel("forward", "mc", dtype)(V, F, occupancy, np.ones_like(V), d_occupancy, 8, 3, 0.3)
    d_vertices = np.zeros_like(V)
    kernel("backward", "mc", dtype)(V, F, occupancy, d_vertices, np.ones(shape, dtype), 8, 3, 0.3)
    assert np.isfinite(occupancy).all() and np.isfinite(d_occupancy).all()
    assert np.isfinite(d_vertices).all()
    # The degenerate simplex's own vertices receive nothing.
    assert not d_vertices[n:].any()
    assert d_vertices[:n].any() and d_occupancy.any()


# ------------------------------------------------------------ closed-form oracles
#
# The closed-form functions lay vertex component k along array axis k, the Monte-Carlo
# ones component 0 along the last axis: for the same shape one grid is the other with
# its axes reversed (transposed in 2D, axes 0 and 2 exchanged in 3D).

def cf_coverage(V, F, shape):
    """Exact signed coverage (integral of the winding number over each cell, over its
    size) in Monte-Carlo layout `shape`."""
    return kernels.occupancy(V, F, shape[::-1]).T


def cf_forward(V, F, shape, tangent):
    """Exact derivative of the coverage along a vertex tangent, Monte-Carlo layout."""
    return kernels.forward(V, F, shape[::-1], tangent).T


def cf_backward(V, F, shape, adjoint):
    """Exact gradient of <coverage, adjoint> for an adjoint in Monte-Carlo layout."""
    return kernels.backward(V, F, shape[::-1], np.asarray(adjoint, float).T)


def polygon_in_grid(name, dtype, orientation):
    V, S = load_polygon(name)
    V = fit_into_grid(V, margin=0.1, shift=(0.013, -0.021)).astype(dtype)
    if orientation < 0:
        S = S[::-1, ::-1].copy()
    return V, S


OCCUPANCY_CASES_2D = [
    pytest.param("che_110m", 3, 1, id="che-default"),
    pytest.param("lso_10m", 0, 1, id="lso-plain"),
    pytest.param("lso_10m", 2, -1, id="lso-stratified-reversed"),
    pytest.param("jpn_50m", 1, -1, id="jpn-adaptive-reversed"),
    pytest.param("zaf_10m_mainland_hole", 3, 1, id="zaf-hole-default"),
    pytest.param("aus_10m_mainland", 3, -1, id="aus-reversed", marks=pytest.mark.slow),
]


@pytest.mark.parametrize("name, flags, orientation", OCCUPANCY_CASES_2D)
def test_occupancy_2d_is_exact_coverage_for_half_cell_radius(dtype, name, flags, orientation):
    # With radius = half a (square) cell the box is the cell: the expected estimate is
    # the cell's signed coverage (the polygons are clockwise, so -1 inside).
    h, w, samples, calls = 16, 16, 64, 4
    V, S = polygon_in_grid(name, dtype, orientation)
    occupancy = np.full((h, w), 0.5, dtype)
    for _ in range(calls):
        kernel("occupancy", "mc", dtype)(V, S, occupancy, samples, flags, 1.0 / w)
    exact = cf_coverage(V, S, (h, w))
    mean = (occupancy.astype(float) - 0.5) / calls
    # Winding numbers lie in [-1, 0] (or [0, 1] reversed): each cell's mean is a
    # mean of samples * calls values of range 1 (fewer when stratified or
    # adaptive, never more variable). Var <= 1 / (4 samples calls).
    sigma = 0.5 / math.sqrt(samples * calls)
    assert np.abs(mean - exact).max() <= Z * sigma
    boundary = (exact != 0) & (np.abs(exact) != 1)
    total_sigma = sigma * math.sqrt(boundary.sum() + 1)
    assert abs(mean.sum() - exact.sum()) <= Z * total_sigma + 1e-4
    assert np.sign(exact.sum()) == -orientation


# ------------------------------------------------------------- exact coverage in 3D

def mesh_in_grid(name, dtype, orientation=1):
    """A mesh squashed differently along each axis (so that no two axes look alike,
    even for the cube), fitted into the grid off its cell planes."""
    V, F = load_obj(name)
    V = V * np.array([1.0, 0.7, 0.45])
    V = fit_into_grid(V, margin=0.15, shift=(0.031, -0.017, 0.023)).astype(dtype)
    if orientation < 0:
        F = F[:, ::-1].copy()
    return V, F


@pytest.mark.parametrize("name, flags, orientation, samples", [
    pytest.param("cube", 0, 1, 256, id="cube-plain"),
    pytest.param("cube", 3, -1, 256, id="cube-default-reversed"),
    pytest.param("spot", 1, 1, 64, id="spot-adaptive", marks=pytest.mark.slow),
    pytest.param("boot", 3, -1, 64, id="boot-default-reversed", marks=pytest.mark.slow),
])
def test_occupancy_3d_is_exact_coverage_for_half_cell_radius(dtype, name, flags, orientation,
                                                              samples):
    # Cubic cells, radius = half a cell: as in 2D, the expected estimate is the coverage.
    shape, calls = (6, 6, 6), 2
    V, F = mesh_in_grid(name, dtype, orientation)
    occupancy = np.zeros(shape, dtype)
    for _ in range(calls):
        kernel("occupancy", "mc", dtype)(V, F, occupancy, samples, flags, 1.0 / 6)
    exact = cf_coverage(V, F, shape)
    sigma = 0.5 / math.sqrt(samples * calls)
    np.testing.assert_allclose(occupancy / calls, exact, rtol=0, atol=Z * sigma)
    partial = (exact != 0) & (np.abs(exact) != 1)
    assert abs(occupancy.sum() / calls - exact.sum()) <= Z * sigma * math.sqrt(partial.sum() + 1)
    assert np.sign(exact.sum()) == orientation


# ------------------------------------------------------------------------ derivatives in 2D
#
# With radius = half a (square) cell a sample on the boundary adds only to its own
# cell, so the expected results are the closed-form derivatives, axes reversed.

def cells_meeting(lo, hi, shape):
    """Index ranges (slices, array order) of the cells meeting the box [lo, hi], x first."""
    ranges = []
    for axis, n in enumerate(shape[::-1]):
        first = int(np.clip(np.floor((lo[axis] + 1) * n / 2), 0, n - 1))
        last = int(np.clip(np.floor((hi[axis] + 1) * n / 2), 0, n - 1))
        ranges.append(slice(first, last + 1))
    return tuple(ranges[::-1])


def forward_sigma(V, F, shape, v_max, samples):
    """Per-cell bound of the standard deviation of a forward estimate. A sample of a
    simplex of size T (length or area) adds at most T v_max / (A N) to the one cell it
    lands in (A the cell size, N the samples), with probability at most the largest
    section of a cell over T (2D: its diagonal; 3D: sqrt(3) c^2 bounds a cube's
    plane sections); only cells meeting the simplex's bounding box can get it."""
    sizes = 2 / np.array(shape, float)
    A = sizes.prod()
    section = np.linalg.norm(sizes) if len(shape) == 2 else math.sqrt(3) * sizes.max() ** 2
    variance = np.zeros(shape)
    for simplex, size in zip(F, simplex_sizes(V, F)):
        term = (size * v_max / A) ** 2 * min(1.0, section / size) / samples
        variance[cells_meeting(V[simplex].min(0), V[simplex].max(0), shape)] += term
    return np.sqrt(variance)


def simplex_sizes(V, F):
    P = V[F]
    if F.shape[1] == 2:
        return np.linalg.norm(P[:, 1] - P[:, 0], axis=1)
    return 0.5 * np.linalg.norm(np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0]), axis=1)


def max_speed(tangent):
    """Largest normal speed: the sample's velocity is a convex combination of rows."""
    return float(np.linalg.norm(tangent, axis=1).max())


DERIVATIVE_CASES_2D = [
    pytest.param("che_110m", 2, id="che-stratified"),
    pytest.param("lso_10m", 0, id="lso-plain"),
    pytest.param("jpn_50m", 3, id="jpn-default"),
    pytest.param("zaf_10m_mainland_hole", 1, id="zaf-hole-adaptive-ignored"),
]


@pytest.mark.parametrize("name, flags", DERIVATIVE_CASES_2D)
def test_forward_2d_is_derivative_of_coverage(dtype, name, flags):
    n, samples, calls = 14, 4096, 2
    V, S = polygon_in_grid(name, dtype, 1)
    tangent = np.random.default_rng(1).uniform(-1, 1, V.shape).astype(dtype)
    occupancy = np.zeros((n, n), dtype)
    d_occupancy = np.zeros((n, n), dtype)
    for _ in range(calls):
        kernel("forward", "mc", dtype)(V, S, occupancy, tangent, d_occupancy, samples, flags, 1.0 / n)
    exact = cf_forward(V, S, (n, n), tangent)
    sigma = forward_sigma(V.astype(float), S, (n, n), max_speed(tangent), samples * calls)
    error = np.abs(d_occupancy / calls - exact)
    assert (error <= Z * sigma + 1e-5 * (1 + np.abs(exact))).all(), (error / sigma).max()
    # The bound is tight enough to see the derivative (and its sign).
    assert (np.abs(exact) > 2 * Z * sigma).sum() >= 4


@pytest.mark.parametrize("name, flags", DERIVATIVE_CASES_2D)
def test_backward_2d_is_gradient_of_coverage(dtype, name, flags):
    n, samples, calls = 14, 4096, 2
    V, S = polygon_in_grid(name, dtype, 1)
    adjoint = np.random.default_rng(2).uniform(-1, 1, (n, n)).astype(dtype)
    occupancy = np.zeros((n, n), dtype)
    d_vertices = np.zeros(V.shape, dtype)
    for _ in range(calls):
        kernel("backward", "mc", dtype)(V, S, occupancy, d_vertices, adjoint, samples, flags, 1.0 / n)
    exact = cf_backward(V, S, (n, n), adjoint)
    # A sample adds at most L |adjoint| / (A N) times its vertex weight (<= 1) to
    # each coordinate of the segment's two vertices.
    terms = (simplex_sizes(V.astype(float), S) / (2 / n) ** 2) ** 2
    variance = np.zeros(len(V))
    np.add.at(variance, S[:, 0], terms)
    np.add.at(variance, S[:, 1], terms)
    sigma = np.sqrt(variance / (samples * calls))[:, None]
    error = np.abs(d_vertices / calls - exact)
    assert (error <= Z * sigma + 1e-5 * (1 + np.abs(exact))).all(), (error / sigma).max()
    assert (np.abs(exact) > 2 * Z * sigma).sum() >= 4


# ------------------------------------------------------------------------ derivatives in 3D
#
# Coherent inputs (an affine tangent, a sloped adjoint) give derivatives well above the
# bounds; random ones would mostly cancel over the many small triangles of a mesh.

def affine_tangent(V):
    M = np.array([[0.3, -0.4, 0.2], [0.5, 0.1, -0.3], [-0.2, 0.6, 0.4]])
    return V @ M + np.array([0.4, -0.2, 0.3])


def sloped_adjoint(shape):
    z, y, x = np.indices(shape) / np.array(shape)[:, None, None, None]
    return 1 + z - 0.5 * y + 0.25 * x


@pytest.mark.parametrize("name, samples", [
    pytest.param("cube", 1 << 15, id="cube"),
    pytest.param("spot", 32, id="spot"),
])
def test_forward_3d_is_derivative_of_coverage(dtype, name, samples):
    shape, calls = (8, 8, 8), 2
    V, F = mesh_in_grid(name, dtype)
    tangent = affine_tangent(V.astype(float)).astype(dtype)
    occupancy = np.zeros(shape, dtype)
    d_occupancy = np.zeros(shape, dtype)
    for flags in (0, 3):  # one call each: the flags do not apply in 3D
        kernel("forward", "mc", dtype)(V, F, occupancy, tangent, d_occupancy, samples, flags, 1.0 / 8)
    exact = cf_forward(V, F, shape, tangent)
    sigma = forward_sigma(V.astype(float), F, shape, max_speed(tangent), samples * calls)
    error = np.abs(d_occupancy / calls - exact)
    assert (error <= Z * sigma + 1e-5 * (1 + np.abs(exact))).all(), (error / sigma).max()
    assert (np.abs(exact) > 2 * Z * sigma).sum() >= 8


@pytest.mark.parametrize("name, samples", [
    pytest.param("cube", 4096, id="cube"),
    pytest.param("spot", 64, id="spot"),
])
def test_backward_3d_is_gradient_of_coverage(dtype, name, samples):
    shape, calls = (8, 8, 8), 2
    V, F = mesh_in_grid(name, dtype)
    adjoint = sloped_adjoint(shape).astype(dtype)
    occupancy = np.zeros(shape, dtype)
    d_vertices = np.zeros(V.shape, dtype)
    for flags in (2, 1):
        kernel("backward", "mc", dtype)(V, F, occupancy, d_vertices, adjoint, samples, flags, 1.0 / 8)
    exact = cf_backward(V, F, shape, adjoint)
    # A sample adds at most T |adjoint| / (A N) times its corner weight (<= 1) to each
    # coordinate of its triangle's three vertices.
    terms = (simplex_sizes(V.astype(float), F) * np.abs(adjoint).max() / (2 / 8) ** 3) ** 2
    variance = np.zeros(len(V))
    for k in range(3):
        np.add.at(variance, F[:, k], terms)
    sigma = np.sqrt(variance / (samples * calls))[:, None]
    mean = d_vertices / calls
    error = np.abs(mean - exact)
    assert (error <= Z * sigma + 1e-5 * (1 + np.abs(exact))).all(), (error / sigma).max()
    # Paired with a coherent tangent, every sample enters once, with at most
    # T |adjoint| v_max / (A N): a sum large against its bound even where single
    # coordinates of a fine mesh are not.
    tangent = affine_tangent(V.astype(float))
    paired, expected = float((mean * tangent).sum()), float((exact * tangent).sum())
    pair_sigma = math.sqrt(terms.sum() * max_speed(tangent) ** 2 / (samples * calls))
    assert abs(paired - expected) <= Z * pair_sigma
    assert abs(expected) > 2 * Z * pair_sigma
