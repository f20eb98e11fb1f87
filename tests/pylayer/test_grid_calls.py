"""kel.voxelize and its derivatives on Grids: boxes in the vertices' own
coordinates, windows against blocks of the whole grid (both families), tiles
that add up to the whole, bands across threads, and the inputs refused."""

import numpy as np
import pytest
from random_shapes import blob, in_box, star_polygon

import kel
from kel import Grid

BOXES = {
    # Cells of any size and aspect, boxes far from the origin and tiny against
    # their position (map coordinates).
    "2d-shifted": ((10.0, 14.0), (-3.0, 1.0)),
    "2d-anisotropic": ((0.0, 1000.0), (-0.5, 0.5)),
    "2d-far": ((6.4e5, 6.4e5 + 80.0), (5.1e6, 5.1e6 + 120.0)),
    "3d-anisotropic": ((-2.0, 6.0), (0.0, 1.0), (100.0, 103.0)),
}


def to_unit(vertices, bounds):
    lo, hi = np.array(bounds).T
    return (vertices - lo) * (2.0 / (hi - lo)) - 1.0


def shape_in(bounds, placement="border", seed=1):
    rng = np.random.default_rng(seed)
    v, s = star_polygon(rng, 13, placement) if len(bounds) == 2 else blob(rng, placement)
    return in_box(v, bounds), s


@pytest.mark.parametrize("name", BOXES)
def test_box_equals_unit_grid_on_mapped_vertices(name):
    """The grid over a box is the [-1, 1] grid of the vertices mapped into it;
    derivatives follow the chain rule, back in the box's units."""
    bounds = BOXES[name]
    V, S = shape_in(bounds)
    shape = (9, 7, 5)[: len(bounds)]
    grid = Grid(shape, bounds)
    U = to_unit(V, bounds)
    np.testing.assert_allclose(kel.voxelize(V, S, grid), kel.voxelize(U, S, shape), atol=1e-12)
    scale = 2.0 / np.diff(np.array(bounds), axis=1).ravel()
    rng = np.random.default_rng(2)
    dv, g = rng.normal(size=V.shape), rng.normal(size=shape)
    np.testing.assert_allclose(kel.voxelize_jvp(V, S, grid, dv), kel.voxelize_jvp(U, S, shape, dv * scale),
                               atol=1e-12)
    np.testing.assert_allclose(kel.voxelize_vjp(V, S, g, grid=grid), kel.voxelize_vjp(U, S, g) * scale,
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", ["2d-anisotropic", "2d-far", "3d-anisotropic"])
def test_jvp_in_box_units_matches_finite_differences(name):
    bounds = BOXES[name]
    V, S = shape_in(bounds)
    grid = Grid((6, 5, 4)[: len(bounds)], bounds)
    # A tangent of about a cell per unit step, in each axis' own units; steps of
    # 1e-4 cells stay clear of the rounding of coordinates far from the origin.
    dv = np.random.default_rng(5).normal(size=V.shape) * np.array(grid.pitch)
    h = 1e-4
    fd = (kel.voxelize(V + h * dv, S, grid) - kel.voxelize(V - h * dv, S, grid)) / (2 * h)
    np.testing.assert_allclose(kel.voxelize_jvp(V, S, grid, dv), fd, atol=1e-6)


WINDOWS = [
    pytest.param(2, (slice(3, 9), slice(0, 4)), id="2d-corner"),
    pytest.param(2, (slice(5, 6), slice(None)), id="2d-one-row"),
    pytest.param(2, (slice(None), slice(7, 11)), id="2d-columns"),
    pytest.param(3, (slice(2, 5), slice(1, 7), slice(3, 4)), id="3d-inner"),
    pytest.param(3, (slice(0, 1), slice(None), slice(None)), id="3d-first-slab"),
]
WHOLE = {2: Grid((12, 11), BOXES["2d-shifted"]), 3: Grid((6, 8, 5), BOXES["3d-anisotropic"])}


@pytest.mark.parametrize("dim, cut", WINDOWS)
def test_window_is_the_block_of_the_whole_grid(dim, cut, dtype):
    whole = WHOLE[dim]
    V, S = shape_in(whole.bounds)
    V = V.astype(dtype)
    window = whole[cut]
    rng = np.random.default_rng(7)
    dv, g = rng.normal(size=V.shape), rng.normal(size=whole.shape)
    tol = 1e-5 if dtype == np.float32 else 1e-12
    for axes in ("cf", "mc"):
        flip = (lambda a: a.T) if axes == "mc" else (lambda a: a)
        block = kel.voxelize(V, S, window, axes=axes)
        assert block.dtype == dtype and block.shape == flip(np.empty(window.shape)).shape
        np.testing.assert_allclose(block, flip(kel.voxelize(V, S, whole)[cut]), atol=tol)
        np.testing.assert_allclose(kel.voxelize_jvp(V, S, window, dv, axes=axes),
                                   flip(kel.voxelize_jvp(V, S, whole, dv)[cut]), atol=tol)
    # The adjoint of a window is the whole grid's adjoint, zero outside the window.
    outside = np.zeros(whole.shape)
    outside[cut] = g[cut]
    np.testing.assert_allclose(kel.voxelize_vjp(V, S, g[cut], grid=window),
                               kel.voxelize_vjp(V, S, outside, grid=whole), rtol=tol, atol=tol)


@pytest.mark.parametrize("dim, cut", WINDOWS)
def test_window_of_a_frame_too_large_gets_a_frame_of_its_own(dim, cut):
    """Where the whole frame has too many cells to number, a window is
    computed in a frame of its own, one cell wider where the whole frame goes
    on: the same cells and values, to rounding."""
    whole = WHOLE[dim]
    window = whole[cut]
    assert window.numbered() is window
    own = window.numbered(limit=whole.size - 1)
    reach = [(min(o, 1), min(e - o - n, 1)) for o, n, e in zip(window.origin, window.shape, whole.shape)]
    assert own.frame.shape == tuple(n + a + b for n, (a, b) in zip(window.shape, reach))
    assert own.origin == tuple(a for a, _ in reach) and own.shape == window.shape
    np.testing.assert_allclose(own.bounds, window.bounds, rtol=1e-15)
    V, S = shape_in(whole.bounds)
    np.testing.assert_allclose(kel.voxelize(V, S, own), kel.voxelize(V, S, window), atol=1e-12)
    assert window.numbered(limit=own.frame.size - 1) is None


def tiles(grid, rows, cols):
    """A grid cut into rows x cols windows (the first two axes)."""
    r = np.linspace(0, grid.shape[0], rows + 1).astype(int)
    c = np.linspace(0, grid.shape[1], cols + 1).astype(int)
    return [(slice(r[i], r[i + 1]), slice(c[j], c[j + 1])) for i in range(rows) for j in range(cols)]


@pytest.mark.parametrize("dim", [2, 3], ids=["2d", "3d"])
def test_tiles_add_up_with_geometry_on_the_seams(dim):
    """A box whose faces lie on the seams between tiles, and whose corners sit
    where four tiles meet: no cell counted twice or lost, in the grid and in its
    adjoint."""
    grid = Grid((8, 8, 4)[:dim], ((0.0, 8.0), (0.0, 8.0), (0.0, 4.0))[:dim])
    # Seams at 4 along both first axes; the box spans [2, 4] x [4, 6] (x [1, 3]).
    lo, hi = np.array([2.0, 4.0, 1.0])[:dim], np.array([4.0, 6.0, 3.0])[:dim]
    if dim == 2:
        V = np.array([[lo[0], lo[1]], [hi[0], lo[1]], [hi[0], hi[1]], [lo[0], hi[1]]])
        S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
    else:
        from test_kel_numpy import box

        V, S = box(lo, hi)
    whole = kel.voxelize(V, S, grid)
    assert whole.sum() * np.prod(grid.pitch) == pytest.approx(np.prod(hi - lo))
    g = np.random.default_rng(3).normal(size=grid.shape)
    assembled = np.full(grid.shape, np.nan)
    gradient = np.zeros(V.shape)
    for cut in tiles(grid, 2, 2):
        assembled[cut] = kel.voxelize(V, S, grid[cut])
        gradient += kel.voxelize_vjp(V, S, g[cut], grid=grid[cut])
    np.testing.assert_allclose(assembled, whole, atol=1e-12)
    np.testing.assert_allclose(gradient, kel.voxelize_vjp(V, S, g, grid=grid), atol=1e-12)


@pytest.mark.parametrize("dim", [2, 3], ids=["2d", "3d"])
def test_monte_carlo_windows_average_to_the_closed_form(dim):
    """A Monte-Carlo window estimates the block of the whole grid: on square
    cells its mean over many calls is the closed form's coverage."""
    bounds = ((4.0, 12.0), (-8.0, 0.0), (0.0, 8.0))[:dim]
    whole = Grid((16, 16, 8)[:dim], bounds) if dim == 2 else Grid((8, 8, 8), bounds)
    V, S = shape_in(bounds, "inside", seed=4)
    cut = (slice(3, 12), slice(2, 9)) if dim == 2 else (slice(1, 6), slice(0, 4))
    window = whole[cut]
    exact = kel.voxelize(V, S, whole)[cut]
    runs = 24 if dim == 2 else 6
    mean = np.mean([kel.voxelize(V, S, window, method="mc", num_samples_per_voxel=64)
                    for _ in range(runs)], axis=0)
    assert mean.shape == exact.shape
    assert np.abs(mean - exact).mean() < 0.02
    # Monte Carlo now lays component k along axis k too: the shape's cells line up.
    assert np.abs(mean - exact).max() < 0.25


def test_monte_carlo_gradient_in_box_units():
    """The sampled vertex adjoint of a box grid, averaged, against the exact one."""
    bounds = ((100.0, 108.0), (-4.0, 4.0))
    grid = Grid((16, 16), bounds)
    V, S = shape_in(bounds, "inside", seed=6)
    g = np.random.default_rng(0).normal(size=grid.shape)
    exact = kel.voxelize_vjp(V, S, g, grid=grid)
    sampled = np.mean([kel.voxelize_vjp(V, S, g, grid=grid, method="mc", num_samples_per_simplex=256)
                       for _ in range(16)], axis=0)
    assert np.linalg.norm(sampled - exact) < 0.15 * np.linalg.norm(exact)


@pytest.mark.parametrize("dim, grid", [
    pytest.param(2, Grid((13, 9), BOXES["2d-anisotropic"]), id="2d"),
    pytest.param(3, Grid((7, 6, 5), BOXES["3d-anisotropic"]), id="3d"),
    pytest.param(3, Grid((9, 6, 5), BOXES["3d-anisotropic"])[2:7, 1:], id="3d-window"),
])
@pytest.mark.parametrize("workers", [2, 3])
def test_workers_equal_one_thread(threaded_bands, bands_of, dim, grid, workers, dtype):
    V, S = shape_in(grid.frame.bounds)
    V = V.astype(dtype)
    rng = np.random.default_rng(8)
    dv, g = rng.normal(size=V.shape), rng.normal(size=grid.shape)
    assert bands_of(lambda **kw: kel.voxelize(V, S, grid, workers=workers, **kw)) >= workers  # the split is real
    tol = 1e-5 if dtype == np.float32 else 1e-12
    for run in (kel.voxelize, lambda v, s, grid, **kw: kel.voxelize_jvp(v, s, grid, dv, **kw),
                lambda v, s, grid, **kw: kel.voxelize_vjp(v, s, g, grid=grid, **kw)):
        np.testing.assert_allclose(run(V, S, grid, workers=workers), run(V, S, grid, workers=1),
                                   rtol=tol, atol=tol)


def test_small_grids_run_as_one_call(bands_of):
    V, S = shape_in(WHOLE[2].bounds)
    for workers in (None, 2, 64):
        assert bands_of(lambda **kw: kel.voxelize(V, S, (64, 64), workers=workers, **kw)) == 1


@pytest.mark.parametrize("call, error, match", [
    pytest.param(lambda V, S: kel.voxelize(V, S, WHOLE[2], workers=0), ValueError, "workers", id="workers"),
    pytest.param(lambda V, S: kel.voxelize(V, S, WHOLE[2], workers=1.5), ValueError, "workers",
                 id="workers-float"),
    pytest.param(lambda V, S: kel.voxelize(V, S, WHOLE[3]), ValueError, r"shape \(n, 3\)", id="dim-mismatch"),
    pytest.param(lambda V, S: kel.voxelize_vjp(V, S, np.ones((12, 10)), grid=WHOLE[2]), ValueError,
                 "d_occupancy has shape", id="adjoint-shape"),
    pytest.param(lambda V, S: kel.voxelize(V, S, WHOLE[2], method="mc", filter_radius=np.nan), ValueError,
                 "filter_radius", id="radius-nan"),
    pytest.param(lambda V, S: kel.voxelize(V, S, WHOLE[2], method="mc", filter_radius=-1.0), ValueError,
                 "filter_radius", id="radius-negative"),
    pytest.param(lambda V, S: kel.voxelize(V, S, Grid((70000, 70000), ((0, 1), (0, 1)))), ValueError,
                 "too many for one call", id="cells-past-2^32"),
    pytest.param(lambda V, S: kel.voxelize(V, S, (4, 0)), ValueError, "shape: every extent", id="empty-shape"),
    pytest.param(lambda V, S: kel.voxelize(V, S, (2, 2, 2, 2)), ValueError, r"shape must be \(h, w\)",
                 id="4d-shape"),
    pytest.param(lambda V, S: kel.voxelize(V, S, "8x8"), TypeError, "shape", id="text-shape"),
])
def test_bad_calls(call, error, match):
    """Refused with a message naming the argument, before any grid is allocated."""
    V, S = shape_in(WHOLE[2].bounds)
    with pytest.raises(error, match=match):
        call(V, S)
