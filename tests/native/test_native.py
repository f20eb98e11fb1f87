"""kel._native: windows of a grid, calls without the interpreter lock, seeds and
axis order of the Monte-Carlo kernels."""

import threading
from functools import lru_cache

import numpy as np
import pytest

import kel_ext
from kel import _native
from meshdata import fit_into_grid, load_obj, load_polygon


@lru_cache(maxsize=None)
def shape_of(dim):
    """A real outline in 2D, a real mesh in 3D, fitted so that parts lie on cell planes."""
    if dim == 2:
        vertices, simplices = load_polygon("jpn_50m")
    else:
        vertices, simplices = load_obj("spot")
    return fit_into_grid(vertices, 0.05), simplices


GRIDS = {2: (37, 29), 3: (13, 11, 9)}
TILES = {2: (10, 8), 3: (5, 4, 3)}


def tiles(shape, tile):
    """(origin, extents) of the tiles covering a grid, the last ones smaller."""
    for origin in np.ndindex(*[(n + t - 1) // t for n, t in zip(shape, tile)]):
        start = tuple(o * t for o, t in zip(origin, tile))
        yield start, tuple(min(t, n - s) for t, n, s in zip(tile, shape, start))


def block(array, start, extents):
    return array[tuple(slice(s, s + e) for s, e in zip(start, extents))]


def whole(kind, vertices, simplices, shape, dtype, tangent=None, adjoint=None):
    sfx = "f32" if dtype == np.float32 else "f64"
    zeros = np.zeros(shape, dtype)
    if kind == "occupancy":
        getattr(kel_ext, f"voxelize_cf_{sfx}")(vertices, simplices, out := np.zeros(shape, dtype))
    elif kind == "forward":
        getattr(kel_ext, f"voxelize_forward_cf_{sfx}")(vertices, simplices, zeros, tangent, out := np.zeros(shape, dtype))
    else:
        getattr(kel_ext, f"voxelize_backward_cf_{sfx}")(vertices, simplices, zeros, out := np.zeros_like(vertices), adjoint)
    return out


@pytest.mark.parametrize("kind", ["occupancy", "forward", "backward"])
@pytest.mark.parametrize("dim", [2, 3])
def test_tiles_of_a_grid_give_the_whole_grid(dtype, dim, kind):
    vertices, simplices = shape_of(dim)
    vertices = vertices.astype(dtype)
    shape = GRIDS[dim]
    rng = np.random.default_rng(dim)
    tangent = rng.standard_normal(vertices.shape).astype(dtype)
    adjoint = rng.standard_normal(shape).astype(dtype)
    expected = whole(kind, vertices, simplices, shape, dtype, tangent, adjoint)
    got = np.zeros_like(expected)
    for start, extents in tiles(shape, TILES[dim]):
        if kind == "occupancy":
            _native.voxelize_cf(vertices, simplices, out := np.zeros(extents, dtype), shape, start)
            block(got, start, extents)[...] = out
        elif kind == "forward":
            _native.voxelize_forward_cf(vertices, simplices, tangent, out := np.zeros(extents, dtype), shape, start)
            block(got, start, extents)[...] = out
        else:
            # Each tile's adjoint is its block; the vertex gradients add up.
            _native.voxelize_backward_cf(vertices, simplices, np.ascontiguousarray(block(adjoint, start, extents)),
                                         got, shape, start)
    tol = {np.float32: 1e-5, np.float64: 1e-12}[dtype] * max(1.0, float(np.abs(expected).max()))
    np.testing.assert_allclose(got, expected, rtol=0, atol=tol)


@pytest.mark.parametrize("origin, extents", [
    pytest.param((0, 0), (38, 29), id="too-long"),
    pytest.param((30, 0), (8, 29), id="past-the-end"),
    pytest.param((-1, 0), (5, 5), id="negative-origin"),
    pytest.param((0,), (5, 5), id="origin-too-short"),
])
def test_a_window_outside_the_grid_is_refused(origin, extents):
    vertices, simplices = shape_of(2)
    with pytest.raises(ValueError):
        _native.voxelize_cf(vertices, simplices, np.zeros(extents), GRIDS[2], origin)


WRONG_WIDTH = [
    pytest.param(lambda V, S, dV, G: _native.voxelize_forward_cf(V, S, dV, G), id="forward-cf"),
    pytest.param(lambda V, S, dV, G: _native.voxelize_backward_cf(V, S, G, dV), id="backward-cf"),
    pytest.param(lambda V, S, dV, G: _native.voxelize_forward_mc(V, S, dV, G, None, None, 4, 3, 0.2), id="forward-mc"),
    pytest.param(lambda V, S, dV, G: _native.voxelize_backward_mc(V, S, G, dV, None, None, 4, 3, 0.2),
                 id="backward-mc"),
    pytest.param(lambda V, S, dV, G: _native.voxelize_forward_cf_batch([(V, S, dV, G)]), id="forward-batch"),
    pytest.param(lambda V, S, dV, G: _native.voxelize_backward_cf_batch([(V, S, G, dV)]), id="backward-batch"),
]


@pytest.mark.parametrize("call", WRONG_WIDTH)
@pytest.mark.parametrize("width", [1, 3])
def test_vertex_derivatives_of_another_width_are_refused(call, width):
    # A vertex adjoint narrower than the vertices would be written past its end.
    vertices, simplices = shape_of(2)
    d_vertices = np.zeros((len(vertices), width))
    grid = np.zeros(GRIDS[2])
    with pytest.raises(ValueError, match="d_vertices|vertices with shape"):
        call(vertices, simplices, d_vertices, grid)
    assert not d_vertices.any() and not grid.any()


@pytest.mark.parametrize("kind", ["occupancy", "forward", "backward"])
def test_without_shape_and_origin_an_array_is_the_whole_grid(kind):
    vertices, simplices = shape_of(2)
    rng = np.random.default_rng(1)
    tangent, adjoint = rng.standard_normal(vertices.shape), rng.standard_normal(GRIDS[2])
    results = []
    for where in ({}, {"shape": GRIDS[2], "origin": (0, 0)}):
        out = np.zeros(vertices.shape if kind == "backward" else GRIDS[2])
        if kind == "occupancy":
            _native.voxelize_cf(vertices, simplices, out, **where)
        elif kind == "forward":
            _native.voxelize_forward_cf(vertices, simplices, tangent, out, **where)
        else:
            _native.voxelize_backward_cf(vertices, simplices, adjoint, out, **where)
        results.append(out)
    assert np.any(results[0]) and np.array_equal(results[0], results[1])


def test_calls_run_in_parallel_threads_with_the_results_of_one():
    vertices, simplices = shape_of(3)
    shape = (48, 48, 48)
    expected = np.zeros(shape)
    _native.voxelize_cf(vertices, simplices, expected, shape, (0, 0, 0))
    outputs = [np.zeros(shape) for _ in range(4)]
    threads = [threading.Thread(target=_native.voxelize_cf, args=(vertices, simplices, out, shape, (0, 0, 0)))
               for out in outputs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for out in outputs:
        assert np.array_equal(out, expected)


@pytest.mark.parametrize("kind", ["occupancy", "forward", "backward"])
@pytest.mark.parametrize("dim", [2, 3])
def test_monte_carlo_seeds_and_axis_orders(dim, kind):
    # Small shapes: every sample sums the whole soup.
    vertices, simplices = load_polygon("che_110m") if dim == 2 else load_obj("cube")
    vertices = fit_into_grid(vertices, 0.2)
    shape = GRIDS[dim]
    rng = np.random.default_rng(7)
    tangent = rng.standard_normal(vertices.shape)
    adjoint = rng.standard_normal(shape)

    def run(seed, natural):
        grid = shape if natural else shape[::-1]
        args = (grid, (0,) * dim, 4, 3, 0.15, seed, natural)
        if kind == "occupancy":
            _native.voxelize_mc(vertices, simplices, out := np.zeros(grid), *args)
        elif kind == "forward":
            _native.voxelize_forward_mc(vertices, simplices, tangent, out := np.zeros(grid), *args)
        else:
            adj = adjoint if natural else np.ascontiguousarray(adjoint.T)
            _native.voxelize_backward_mc(vertices, simplices, adj, out := np.zeros_like(vertices), *args)
        return out

    a, b, c = run(3, True), run(3, True), run(4, True)
    assert np.array_equal(a, b)
    assert not np.array_equal(a, c)
    reversed_order = run(3, False)
    assert np.array_equal(a, reversed_order if kind == "backward" else reversed_order.T)


# Samples on the simplices do not depend on the window: with one seed, a
# window's derivative is exactly that block of the whole grid's.
@pytest.mark.parametrize("natural", [True, False], ids=["natural", "reversed"])
@pytest.mark.parametrize("dim", [2, 3])
def test_monte_carlo_derivative_windows_are_blocks_of_the_whole(dim, natural):
    vertices, simplices = load_polygon("che_110m") if dim == 2 else load_obj("cube")
    vertices = fit_into_grid(vertices, 0.2)
    shape = GRIDS[dim]
    tangent = np.random.default_rng(2).standard_normal(vertices.shape)
    args = (5, 3, 0.2, 11, natural)
    expected = np.zeros(shape)
    _native.voxelize_forward_mc(vertices, simplices, tangent, expected, shape, (0,) * dim, *args)
    for start, extents in tiles(shape, TILES[dim]):
        _native.voxelize_forward_mc(vertices, simplices, tangent, out := np.zeros(extents), shape, start, *args)
        assert np.array_equal(out, block(expected, start, extents))


# Occupancy windows draw their own samples (from the window and the filter's
# reach around it): their tiles still estimate the coverage.
def test_monte_carlo_occupancy_tiles_estimate_the_coverage():
    vertices, simplices = load_polygon("che_110m")
    vertices = fit_into_grid(vertices, 0.2)
    shape = (24, 24)
    exact = np.zeros(shape)
    _native.voxelize_cf(vertices, simplices, exact, shape, (0, 0))
    got = np.zeros(shape)
    for start, extents in tiles(shape, (7, 6)):
        # Half a cell: each sample lands in its own cell only, so a cell holds
        # the mean winding number of its 16 x 16 strata.
        _native.voxelize_mc(vertices, simplices, out := np.zeros(extents), shape, start, 256, 2, 1 / 24, 5, True)
        block(got, start, extents)[...] = out
    # A stratum straddling the outline is off by at most its own share.
    assert np.abs(got - exact).max() < 16 / 256
    assert abs(got.sum() - exact.sum()) < 0.01 * abs(exact.sum())


# Monte-Carlo occupancy sums winding numbers through a tree of the mesh: the
# same samples give the brute-force sum's grid up to rounding, whether the tree
# is built per call or kept. Slow: the brute-force oracle takes seconds.
@pytest.mark.slow
@pytest.mark.parametrize("dim", [2, 3])
def test_monte_carlo_tree_matches_the_exact_sum(dtype, dim):
    vertices, simplices = load_polygon("jpn_50m") if dim == 2 else load_obj("spot")
    vertices = fit_into_grid(vertices, 0.1).astype(dtype)
    shape = (14, 12) if dim == 2 else (9, 8, 7)  # the oracle sums every triangle at every sample
    args = (shape, (0,) * dim, 3, 3, 0.12, 9, True)
    exact = np.zeros(shape, dtype)
    _native.voxelize_mc(vertices, simplices, exact, *args, exact=True)
    per_call = np.zeros(shape, dtype)
    _native.voxelize_mc(vertices, simplices, per_call, *args)
    tree = _native.build_tree(vertices, simplices)
    kept = np.zeros(shape, dtype)
    _native.voxelize_mc(vertices, simplices, kept, *args, tree=tree)
    assert np.array_equal(per_call, kept)
    tol = {np.float32: 1e-3, np.float64: 1e-10}[dtype]
    np.testing.assert_allclose(kept, exact, rtol=0, atol=tol * max(1.0, float(np.abs(exact).max())))


def test_monte_carlo_refuses_a_tree_of_another_mesh():
    vertices, simplices = load_obj("cube")
    tree = _native.build_tree(vertices, simplices)
    other, other_simplices = load_obj("cube_no_bottom")
    with pytest.raises(ValueError, match="another mesh"):
        _native.voxelize_mc(other, other_simplices, np.zeros((4, 4, 4)), (4, 4, 4), (0, 0, 0), 2, 3, 0.3, 1, True,
                            tree=tree)
    with pytest.raises(ValueError, match="another mesh"):
        _native.voxelize_mc(vertices.astype(np.float32), simplices, np.zeros((4, 4, 4), np.float32), (4, 4, 4),
                            (0, 0, 0), 2, 3, 0.3, 1, True, tree=tree)
