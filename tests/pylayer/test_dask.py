"""kel.dask: lazy grids whose blocks are windows, against direct calls, on the
threaded scheduler and on a cluster of processes; a grid of 200000^2 cells of
which only a few blocks are ever computed; the summed vector-Jacobian product."""

import numpy as np
import pytest
from random_shapes import blob, in_box, star_polygon

da = pytest.importorskip("dask.array")
import dask  # noqa: E402

import kel  # noqa: E402
import kel.dask as kd  # noqa: E402
from kel import Grid  # noqa: E402

GRIDS = {
    2: Grid((23, 31), ((10.0, 14.0), (-3.0, 1.0))),
    3: Grid((9, 12, 7), ((-2.0, 6.0), (0.0, 1.0), (100.0, 103.0))),
}
CHUNKS = {2: ((5, 10, 8), 9), 3: (4, (3, 9), 7)}


def shape_in(grid, seed=1):
    rng = np.random.default_rng(seed)
    v, s = star_polygon(rng, 15, "border") if grid.ndim == 2 else blob(rng, "border", 1)
    return in_box(v, grid.frame.bounds), s


@pytest.mark.parametrize("dim", [2, 3], ids=["2d", "3d"])
@pytest.mark.parametrize("axes", ["cf", "mc"])
def test_threaded_blocks_equal_the_direct_call(dim, axes):
    grid = GRIDS[dim]
    V, S = shape_in(grid)
    chunks = CHUNKS[dim] if axes == "cf" else CHUNKS[dim][::-1]
    lazy = kd.voxelize(V, S, grid, chunks=chunks, axes=axes)
    direct = kel.voxelize(V, S, grid, axes=axes)
    assert lazy.shape == direct.shape and np.prod(lazy.numblocks) > 2
    with dask.config.set(scheduler="threads"):
        np.testing.assert_allclose(lazy.compute(), direct, atol=1e-12)
    g = np.random.default_rng(2).normal(size=direct.shape)
    adjoint = da.from_array(g, chunks=chunks)
    np.testing.assert_allclose(kd.voxelize_vjp(V, S, adjoint, grid, axes=axes).compute(),
                               kel.voxelize_vjp(V, S, g, grid=grid, axes=axes), rtol=1e-11, atol=1e-11)


def test_window_of_a_grid_chunked():
    grid = GRIDS[3][2:8, 3:, :5]
    V, S = shape_in(grid)
    lazy = kd.voxelize(V, S, grid, chunks=(2, 4, 5))
    np.testing.assert_allclose(lazy.compute(scheduler="threads"), kel.voxelize(V, S, GRIDS[3])[2:8, 3:, :5],
                               atol=1e-12)


# 200000^2 cells of 1 cm over 2 km (320 GB in float64): never materialised.
HUGE = Grid.from_pitch(((0.0, 2000.0), (0.0, 2000.0)), 0.01)


def huge_shape():
    v, s = star_polygon(np.random.default_rng(3), 40, "inside")
    return in_box(v, HUGE.bounds), s


def test_huge_grid_computes_only_the_blocks_asked_for():
    V, S = huge_shape()
    lazy = kd.voxelize(V, S, HUGE, chunks=1000)
    assert HUGE.shape == (200000, 200000) and lazy.numblocks == (200, 200)
    # Blocks that the outline crosses (found from its vertices), one inside, one outside.
    cells = ((V - 0.0) / 0.01).astype(int) // 1000
    crossed = [tuple(cells[i]) for i in (0, 13, 27)]
    picked = [*crossed, (100, 100), (0, 199)]
    blocks = dict(zip(picked, dask.compute(*(lazy.blocks[ij] for ij in picked), scheduler="threads")))
    for (i, j), block in blocks.items():
        window = HUGE[i * 1000:(i + 1) * 1000, j * 1000:(j + 1) * 1000]
        # Up to rounding: a direct call may split the window into bands.
        np.testing.assert_allclose(block, kel.voxelize(V, S, window), atol=1e-12)
        # A grid of its own over the same box computes in another frame: same cells.
        np.testing.assert_allclose(block, kel.voxelize(V, S, Grid(window.shape, window.bounds)), atol=1e-9)
    for ij in crossed:
        assert blocks[ij].min() < 1e-9 and blocks[ij].max() > 1 - 1e-9
    np.testing.assert_allclose(blocks[100, 100], 1.0, atol=1e-9)
    np.testing.assert_allclose(blocks[0, 199], 0.0, atol=1e-9)
    # Any slice, across block boundaries, is the window of those cells.
    part = lazy[99_500:100_700, 4_000:4_100].compute(scheduler="threads")
    np.testing.assert_allclose(part, kel.voxelize(V, S, HUGE[99_500:100_700, 4_000:4_100]), atol=1e-12)


def test_huge_grid_vjp_of_a_dense_adjoint():
    """The vertex adjoint of a window of the huge grid, from a dense dask
    adjoint cut into blocks, equals the direct call's."""
    V, S = huge_shape()
    i, j = (V[0] / 0.01).astype(int)
    window = HUGE[i - 1500:i + 1500, j - 1000:j + 1000]
    g = da.random.default_rng(4).normal(size=window.shape, chunks=(1000, 500))
    lazy = kd.voxelize_vjp(V, S, g, window)
    assert lazy.shape == V.shape
    direct = kel.voxelize_vjp(V, S, g.compute(), grid=window)
    assert np.abs(direct).max() > 0
    np.testing.assert_allclose(lazy.compute(scheduler="threads"), direct, rtol=1e-10, atol=1e-10)


@pytest.mark.slow
def test_distributed_cluster_of_processes():
    distributed = pytest.importorskip("distributed")
    grid = GRIDS[2]
    V, S = shape_in(grid)
    g = np.random.default_rng(5).normal(size=grid.shape)
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        lazy = kd.voxelize(V, S, grid, chunks=(8, 11))
        np.testing.assert_allclose(client.compute(lazy).result(), kel.voxelize(V, S, grid), atol=1e-12)
        vjp = kd.voxelize_vjp(V, S, da.from_array(g, chunks=(8, 11)), grid)
        np.testing.assert_allclose(client.compute(vjp).result(), kel.voxelize_vjp(V, S, g, grid=grid),
                                   rtol=1e-11, atol=1e-11)
        # Blocks of a huge grid, sent to other processes as windows.
        V, S = huge_shape()
        lazy = kd.voxelize(V, S, HUGE, chunks=4000)
        i, j = (V[5] / 0.01).astype(int) // 4000
        np.testing.assert_allclose(
            client.compute(lazy.blocks[i, j]).result(),
            kel.voxelize(V, S, HUGE[i * 4000:(i + 1) * 4000, j * 4000:(j + 1) * 4000]), atol=1e-12)


@pytest.mark.parametrize("call, error, match", [
    pytest.param(lambda V, S: kd.voxelize(V, S, GRIDS[2], chunks=((10, 10), 31)), ValueError,
                 "chunks .* do not tile", id="chunks-short"),
    pytest.param(lambda V, S: kd.voxelize(V, S, GRIDS[2], chunks=((23, 0), 31)), ValueError,
                 "chunks .* do not tile", id="chunks-empty-block"),
    pytest.param(lambda V, S: kd.voxelize(V, S, GRIDS[2], chunks=(5, 5, 5)), ValueError,
                 "chunks .* do not tile", id="chunks-axes"),
    pytest.param(lambda V, S: kd.voxelize(V, S[:, :1], GRIDS[2]), ValueError, "simplices must have shape",
                 id="simplices"),
    pytest.param(lambda V, S: kd.voxelize(V, S + len(V), GRIDS[2]), ValueError, "refers to vertex",
                 id="index"),
    pytest.param(lambda V, S: kd.voxelize_vjp(V, S, np.ones((23, 30)), GRIDS[2]), ValueError,
                 "d_occupancy has shape", id="adjoint-shape"),
    pytest.param(lambda V, S: kd.voxelize_vjp(V, S, np.ones((23, 31), dtype=int), GRIDS[2]), TypeError,
                 "floating-point", id="adjoint-dtype"),
])
def test_bad_input_is_refused_before_any_block_runs(call, error, match):
    V, S = shape_in(GRIDS[2])
    with pytest.raises(error, match=match):
        call(V, S)


@pytest.mark.parametrize("dim", [2, 3], ids=["2d", "3d"])
def test_monte_carlo_seeds(dim):
    """A lazy Monte-Carlo array is one value (computed twice, the same, seed or
    not); the vjp's blocks share the seed, so they add up to the whole grid's
    vjp of that seed."""
    grid = GRIDS[dim]
    V, S = shape_in(grid)
    options = {"method": "mc", "num_samples_per_voxel": 4}
    for seed in (None, 6):
        lazy = kd.voxelize(V, S, grid, chunks=CHUNKS[dim], seed=seed, **options)
        first = lazy.compute(scheduler="threads")
        np.testing.assert_array_equal(first, lazy.compute(scheduler="sync"))
    same = kd.voxelize(V, S, grid, chunks=CHUNKS[dim], seed=6, **options).compute()
    np.testing.assert_array_equal(first, same)
    g = np.random.default_rng(2).normal(size=grid.shape)
    parts = kd.voxelize_vjp(V, S, da.from_array(g, chunks=CHUNKS[dim]), grid, seed=6, **options).compute()
    np.testing.assert_allclose(parts, kel.voxelize_vjp(V, S, g, grid=grid, seed=6, **options), rtol=1e-10,
                               atol=1e-10)
    with pytest.raises(ValueError, match="progress"):
        kd.voxelize(V, S, grid, progress=True)
