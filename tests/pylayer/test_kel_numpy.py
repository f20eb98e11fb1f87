"""The numpy layer `kel`: allocation, precision, axis order, index conversion,
option checks, and that its forward and backward modes are transposes."""

import numpy as np
import pytest
from random_shapes import blob, star_polygon

import kel

# A counter-clockwise rectangle, long along component 0 (x: -0.75..0.75) and
# short along component 1 (y: 0..0.5); and an outward-oriented box spanning a
# different part of the grid along each component.
RECT = (np.array([[-0.75, 0.0], [0.75, 0.0], [0.75, 0.5], [-0.75, 0.5]]),
        np.array([[0, 1], [1, 2], [2, 3], [3, 0]]))


def box(lo, hi):
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                        for z in (lo[2], hi[2])])
    faces = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                      [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
    return corners, faces


BOX = box((-0.5, 0.0, -1.0), (0.5, 1.0, -0.5))


def mesh(dim, dtype=np.float64, seed=1, placement="inside"):
    rng = np.random.default_rng(seed)
    v, s = star_polygon(rng, 9, placement) if dim == 2 else blob(rng, placement)
    return v.astype(dtype), s


def test_new_array_in_the_vertices_precision(dtype):
    V, S = RECT
    first = kel.voxelize(V.astype(dtype), S, (8, 8))
    second = kel.voxelize(V.astype(dtype), S, (8, 8))
    assert first.dtype == dtype and first.flags.c_contiguous
    # Each call starts from zeros: nothing accumulates across calls.
    np.testing.assert_array_equal(first, second)
    assert first.sum() == pytest.approx(1.5 * 0.5 / (2 / 8) ** 2)


# On an 8-cell axis (cells 0.25 wide) each shape covers these cells of each
# vertex component: x, y (and z).
RECT_CELLS = [{1, 2, 3, 4, 5, 6}, {4, 5}]
BOX_CELLS = [{2, 3, 4, 5}, {4, 5, 6, 7}, {0, 1}]


@pytest.mark.parametrize("dim", [2, 3], ids=["2d", "3d"])
@pytest.mark.parametrize("method, axes, reversed_", [
    pytest.param("cf", "native", False, id="cf-native"),
    pytest.param("cf", "cf", False, id="cf-cf"),
    pytest.param("cf", "mc", True, id="cf-mc"),
    # Monte Carlo: a single call is noisy, but cells far from the shape stay 0.
    pytest.param("mc", "native", True, id="mc-native"),
    pytest.param("mc", "mc", True, id="mc-mc"),
    pytest.param("mc", "cf", False, id="mc-cf"),
])
def test_axis_order(dim, method, axes, reversed_):
    """Component k lies along array axis k in the closed form's order and along
    axis dim-1-k in the Monte-Carlo order."""
    (V, S), cells = (RECT, RECT_CELLS) if dim == 2 else (BOX, BOX_CELLS)
    grid = kel.voxelize(V, S, (8,) * dim, method=method, axes=axes)
    for component in range(dim):
        axis = dim - 1 - component if reversed_ else component
        profile = np.abs(grid).sum(axis=tuple(a for a in range(dim) if a != axis))
        assert set(np.nonzero(profile > 1e-9)[0]) == cells[component]


@pytest.mark.parametrize("dtype_in", [np.int64, np.int32, np.uint16, np.uint64, np.uint32])
def test_integer_index_dtypes(dtype_in):
    V, S = RECT
    expected = kel.voxelize(V, S.astype(np.uint32), (8, 8))
    np.testing.assert_array_equal(kel.voxelize(V, S.astype(dtype_in), (8, 8)), expected)


@pytest.mark.parametrize("simplices, error, match", [
    pytest.param([[0, 1], [1, 2], [2, -1]], ValueError, "negative", id="negative"),
    # 2^32 + 1 would wrap to vertex 1, a valid index: must not be converted silently.
    pytest.param([[0, 1], [1, 2], [2, 2**32 + 1]], ValueError, "32 bits", id="wraps"),
    pytest.param([[0, 1], [1, 2], [2, 7]], ValueError, "refers to vertex 7", id="out-of-range"),
    pytest.param([[0.0, 1.0], [1.0, 2.0]], TypeError, "integer", id="float"),
])
def test_bad_indices(simplices, error, match):
    V = RECT[0][:3]
    with pytest.raises(error, match=match):
        kel.voxelize(V, np.array(simplices), (8, 8))


@pytest.mark.parametrize("kwargs, error, match", [
    pytest.param({"method": "exact"}, ValueError, "method", id="method"),
    pytest.param({"axes": "xy"}, ValueError, "axes", id="axes"),
    pytest.param({"num_samples_per_voxel": 4}, ValueError, "num_samples_per_voxel only applies to method='mc'", id="mc-option-cf"),
    pytest.param({"filter_radius": 0.1}, ValueError, "filter_radius only applies to method='mc'", id="radius-cf"),
    pytest.param({"num_samples_per_voxel": 4, "filter_radius": 0.1}, ValueError,
                 "num_samples_per_voxel, filter_radius only apply to method='mc'", id="two-mc-options-cf"),
    pytest.param({"num_sample_per_voxel": 4}, TypeError, "unknown option 'num_sample_per_voxel'",
                 id="misspelt-option"),
    pytest.param({"shape": (8.0, 8)}, TypeError, "shape", id="float-shape"),
    pytest.param({"method": "mc", "num_samples_per_voxel": 16.0}, TypeError,
                 "num_samples_per_voxel must be a whole number", id="float-samples"),
    pytest.param({"shape": (8, 8, 8)}, ValueError, r"shape \(n, 3\)", id="dim-mismatch"),
    pytest.param({"vertices": RECT[0].astype(np.int64)}, TypeError, "float32 or float64",
                 id="int-vertices"),
    pytest.param({"vertices": RECT[0].astype(np.float16)}, TypeError, "float32 or float64",
                 id="half-vertices"),
])
def test_bad_arguments(kwargs, error, match):
    # A valid call first: options are remembered between calls, and a remembered
    # (8, 8) must not stand in for an equal-comparing (8.0, 8).
    kel.voxelize(RECT[0], RECT[1], (8, 8))
    args = {"vertices": RECT[0], "simplices": RECT[1], "shape": (8, 8)} | kwargs
    with pytest.raises(error, match=match):
        kel.voxelize(args.pop("vertices"), args.pop("simplices"), args.pop("shape"), **args)


def test_strided_and_listed_inputs():
    V, S = RECT
    expected = kel.voxelize(V, S, (8, 8))
    np.testing.assert_array_equal(kel.voxelize(np.asfortranarray(V), S[:, ::-1][:, ::-1], (8, 8)),
                                  expected)
    np.testing.assert_array_equal(kel.voxelize(V.tolist(), S.tolist(), (8, 8)), expected)


@pytest.mark.parametrize("dim, shape", [(2, (7, 9)), (3, (5, 6, 7))], ids=["2d", "3d"])
@pytest.mark.parametrize("axes", ["native", "mc"])
def test_jvp_and_vjp_are_transposes(dim, shape, axes, dtype):
    """<jvp(dv), g> == <dv, vjp(g)>; a layer that reorders one side and not the
    other (or mixes up d_occupancy's axes) breaks this."""
    V, S = mesh(dim, dtype, placement="border")
    rng = np.random.default_rng(3)
    dv = rng.normal(size=V.shape)
    g = rng.normal(size=shape)
    jvp = kel.voxelize_jvp(V, S, shape, dv, axes=axes)
    vjp = kel.voxelize_vjp(V, S, g, axes=axes)
    assert jvp.shape == shape and jvp.dtype == dtype
    assert vjp.shape == V.shape and vjp.dtype == dtype
    lhs, rhs = float(np.sum(jvp * g)), float(np.sum(dv * vjp))
    tol = 1e-4 if dtype == np.float32 else 1e-10
    assert lhs == pytest.approx(rhs, rel=tol, abs=tol)
    assert abs(lhs) > 1e-3  # the shape is in the grid, the products are not trivially zero


@pytest.mark.parametrize("dim, shape", [(2, (6, 10)), (3, (4, 5, 6))], ids=["2d", "3d"])
@pytest.mark.parametrize("axes", ["native", "mc"])
def test_jvp_matches_finite_differences(dim, shape, axes):
    V, S = mesh(dim, placement="border")
    dv = np.random.default_rng(5).normal(size=V.shape)
    h = 1e-6
    fd = (kel.voxelize(V + h * dv, S, shape, axes=axes)
          - kel.voxelize(V - h * dv, S, shape, axes=axes)) / (2 * h)
    np.testing.assert_allclose(kel.voxelize_jvp(V, S, shape, dv, axes=axes), fd, atol=1e-7)


def test_vjp_shape_checked_against_the_mesh():
    V, S = RECT
    with pytest.raises(ValueError, match="vertices must have shape"):
        kel.voxelize_vjp(V, S, np.ones((4, 4, 4)))
    with pytest.raises(TypeError, match="d_occupancy"):
        kel.voxelize_vjp(V, S, np.ones((4, 4), dtype=np.int64))
