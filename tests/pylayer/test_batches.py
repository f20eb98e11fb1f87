"""Batches of meshes on one grid: kel.voxelize, voxelize_jvp and voxelize_vjp
take vertices (B, n, d) with shared or per-shape simplices, or lists of meshes
of different sizes, and give what a loop of single calls gives."""

import numpy as np
import pytest
from random_shapes import blob, in_box, star_polygon

import kel
from kel import Grid

GRIDS = {2: Grid((24, 20), ((-2.0, 2.0), (-1.0, 3.0))), 3: Grid((12, 10, 9), ((-2.0, 2.0), (0.0, 4.0), (-1.0, 1.0)))}


def meshes(dim, count, same_size):
    """`count` meshes in the grid's box: one topology moved about, or meshes of
    different sizes (in 3D: one blob, or two side by side)."""
    rng = np.random.default_rng(5)
    box = GRIDS[dim].bounds
    if dim == 2:
        return [(in_box(v, box), s) for v, s in (star_polygon(rng, 13 if same_size else 9 + 2 * i, "inside")
                                                 for i in range(count))]
    v, s = blob(rng, "inside")
    if same_size:
        return [(in_box(v * (1 - 0.05 * i), box), s) for i in range(count)]
    two = (np.concatenate([v * 0.5 - 0.5, v * 0.5 + 0.5]), np.concatenate([s, s + len(v)]))
    return [(in_box(two[0], box), two[1]) if i % 2 else (in_box(v, box), s) for i in range(count)]


LAYOUTS = ["stacked-shared", "stacked-per-shape", "lists"]


def batch_args(layout, shapes):
    if layout == "stacked-shared":
        return np.stack([v for v, _ in shapes]), shapes[0][1]
    if layout == "stacked-per-shape":
        return np.stack([v for v, _ in shapes]), np.stack([s for _, s in shapes])
    return [v for v, _ in shapes], [s for _, s in shapes]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("workers", [1, 2])
def test_batch_equals_a_loop_of_single_calls(dim, layout, workers, dtype):
    shapes = meshes(dim, 4, same_size=layout != "lists")
    shapes = [(v.astype(dtype), s) for v, s in shapes]
    grid = GRIDS[dim]
    V, S = batch_args(layout, shapes)
    rng = np.random.default_rng(1)
    dvs = [rng.normal(size=v.shape) for v, _ in shapes]
    g = rng.normal(size=(len(shapes), *grid.shape))
    grids = kel.voxelize(V, S, grid, workers=workers)
    assert grids.shape == (4, *grid.shape) and grids.dtype == dtype
    np.testing.assert_array_equal(grids, np.stack([kel.voxelize(v, s, grid) for v, s in shapes]))
    tangents = kel.voxelize_jvp(V, S, grid, np.stack(dvs) if layout != "lists" else dvs, workers=workers)
    np.testing.assert_array_equal(tangents, np.stack([kel.voxelize_jvp(v, s, grid, dv)
                                                      for (v, s), dv in zip(shapes, dvs)]))
    adjoints = kel.voxelize_vjp(V, S, g, grid=grid, workers=workers)
    expected = [kel.voxelize_vjp(v, s, gi, grid=grid) for (v, s), gi in zip(shapes, g)]
    if layout == "lists":
        assert isinstance(adjoints, list)
        for a, e in zip(adjoints, expected):
            np.testing.assert_array_equal(a, e)
    else:
        np.testing.assert_array_equal(adjoints, np.stack(expected))


@pytest.mark.parametrize("axes", ["cf", "mc"])
def test_batch_axes_and_monte_carlo_seeds(axes):
    shapes = meshes(2, 3, same_size=True)
    V, S = batch_args("stacked-shared", shapes)
    grid = GRIDS[2]
    single = np.stack([kel.voxelize(v, s, grid, axes=axes) for v, s in shapes])
    np.testing.assert_array_equal(kel.voxelize(V, S, grid, axes=axes), single)
    mc = {"method": "mc", "num_samples_per_voxel": 4, "axes": axes}
    one = kel.voxelize(V, S, grid, seed=3, workers=1, **mc)
    assert one.shape == single.shape
    assert np.array_equal(kel.voxelize(V, S, grid, seed=3, workers=2, **mc), one)
    # Each shape draws its own stream: the same mesh twice gives two estimates.
    twice = kel.voxelize(np.stack([V[0], V[0]]), S, grid, seed=3, **mc)
    assert not np.array_equal(twice[0], twice[1])
    assert np.abs(one - single).mean() < 0.1


@pytest.mark.parametrize("call, match", [
    pytest.param(lambda V, S, g: kel.voxelize(V[:0], S, g), "vertices: a batch needs at least one shape",
                 id="empty-batch"),
    pytest.param(lambda V, S, g: kel.voxelize([], S, g), "vertices: a batch needs at least one shape", id="empty-list"),
    pytest.param(lambda V, S, g: kel.voxelize(V, np.stack([S, S]), g), "simplices: 2 index arrays for a batch of 3",
                 id="per-shape-count"),
    pytest.param(lambda V, S, g: kel.voxelize(list(V), [S, S], g), "simplices: 2 index arrays for a batch of 3",
                 id="ragged-count"),
    pytest.param(lambda V, S, g: kel.voxelize(V, S[:, :1], g), "do not match", id="simplex-width"),
    pytest.param(lambda V, S, g: kel.voxelize([V[0], V[1][:5]], [S[:5] % 5, S], g),
                 "simplices: shape 1 of the batch refers to vertex 12 but has only 5 vertices", id="index-range"),
    pytest.param(lambda V, S, g: kel.voxelize([V[0], V[1].astype(np.float32)], [S, S], g), "one dtype",
                 id="mixed-dtypes"),
    pytest.param(lambda V, S, g: kel.voxelize_jvp(V, S, g, V[:2]), "d_vertices: 2 tangents for a batch of 3",
                 id="tangent-count"),
    pytest.param(lambda V, S, g: kel.voxelize_jvp(V, S, g, V[:, :-1]), "d_vertices: shape 0 of the batch",
                 id="tangent-shape"),
    pytest.param(lambda V, S, g: kel.voxelize_vjp(V, S, np.ones((2, *g.shape)), grid=g), "d_occupancy has shape",
                 id="adjoint-count"),
    pytest.param(lambda V, S, g: kel.voxelize(V, S, g, workers=0), "workers", id="workers"),
])
def test_bad_batches(call, match):
    shapes = meshes(2, 3, same_size=True)
    V, S = batch_args("stacked-shared", shapes)
    with pytest.raises(ValueError, match=match):
        call(V, S, GRIDS[2])
