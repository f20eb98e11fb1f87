"""Monte-Carlo seeds, bands and progress in the numpy layer, and prepared
meshes: the same seed replays a grid bit for bit with any number of workers,
bands draw their own streams, and a prepared mesh gives what its arrays give."""

import re

import numpy as np
import pytest
from random_shapes import blob, in_box, star_polygon

import kel
from kel import Grid, _core, _native, prepared

GRIDS = {
    2: Grid((40, 24), ((10.0, 14.0), (-3.0, 1.0))),
    3: Grid((12, 10, 8), ((-2.0, 6.0), (0.0, 1.0), (100.0, 103.0))),
}
MC = {"method": "mc", "num_samples_per_voxel": 4, "num_samples_per_simplex": 8}


def mesh(dim, seed=1):
    rng = np.random.default_rng(seed)
    v, s = star_polygon(rng, 13, "border") if dim == 2 else blob(rng, "border")
    return in_box(v, GRIDS[dim].bounds), s


def call(mode, dim, vertices=None, simplices=None, **options):
    """One of the three modes on the test shape; a prepared mesh in place of both arrays."""
    grid = GRIDS[dim]
    V, S = mesh(dim)
    rng = np.random.default_rng(3)
    mesh_args = (V, S) if vertices is None else (vertices,) if simplices is None else (vertices, simplices)
    options = {**MC, **options}
    if mode == "occupancy":
        return kel.voxelize(*mesh_args, grid, **options)
    if mode == "jvp":
        return kel.voxelize_jvp(*mesh_args, grid, rng.normal(size=V.shape), **options)
    return kel.voxelize_vjp(*mesh_args, rng.normal(size=grid.shape), grid=grid, **options)


MODES = ["occupancy", "jvp", "vjp"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dim", [2, 3])
def test_seed_replays_and_fresh_calls_differ(dim, mode):
    first, again = call(mode, dim, seed=7), call(mode, dim, seed=7)
    assert np.array_equal(first, again)
    assert not np.array_equal(first, call(mode, dim, seed=8))
    # Without a seed each call draws its own.
    assert not np.array_equal(call(mode, dim), call(mode, dim))


#: Grids of several Monte-Carlo bands (of about 2^15 samples each).
LONG = {2: Grid((96, 80), GRIDS[2].bounds), 3: Grid((40, 24, 20), GRIDS[3].bounds)}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dim", [2, 3])
def test_seeds_travel_across_workers(bands_of, dim, mode):
    """The bands and their streams follow from the grid, the samples and the
    seed alone: the same bits with 1, 2, 3 and 8 workers."""
    grid = LONG[dim]
    V, S = mesh(dim)
    rng = np.random.default_rng(3)
    dv, g = rng.normal(size=V.shape), rng.normal(size=grid.shape)
    options = {**MC, "num_samples_per_voxel": 16}
    run = {
        "occupancy": lambda **kw: kel.voxelize(V, S, grid, **options, **kw),
        "jvp": lambda **kw: kel.voxelize_jvp(V, S, grid, dv, **options, **kw),
        "vjp": lambda **kw: kel.voxelize_vjp(V, S, g, grid=grid, **options, **kw),
    }[mode]
    if mode == "occupancy":
        assert bands_of(lambda **kw: run(seed=5, **kw)) > 3  # the split is real
    one = run(seed=5, workers=1)
    for workers in (2, 3, 8):
        assert np.array_equal(run(seed=5, workers=workers), one)
    assert not np.array_equal(run(seed=6, workers=2), one)


def test_bands_draw_their_own_streams():
    """Bands drawing the same stream would lay the same samples out in each:
    along an edge that is the same in every band, their rows would repeat."""
    grid = Grid((128, 48), ((-1.0, 1.0), (-1.0, 1.0)))
    # An edge along axis 0 through column 24.
    V = np.array([[-2.0, -2.0], [2.0, -2.0], [2.0, 0.013], [-2.0, 0.013]])
    S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
    bands = _native.mc_band_count(grid.shape, 16, 1 / 48)
    assert bands == 3
    rows = -(-128 // bands)
    edge = kel.voxelize(V, S, grid, method="mc", num_samples_per_voxel=16, sampling_flags=0, seed=1)[:, 24]
    assert edge.std() > 0
    # Rows away from the grid's faces and the bands' edges.
    assert not np.array_equal(edge[5:rows - 5], edge[rows + 5:2 * rows - 5])


@pytest.mark.parametrize("dim", [2, 3])
def test_seeded_derivatives_are_transposes(threaded_bands, dim):
    """With one seed both modes sample the same points: <g, J dv> = <J^T g, dv>
    to rounding (a mode drawing from another stream misses this by far)."""
    grid = GRIDS[dim]
    V, S = mesh(dim)
    rng = np.random.default_rng(4)
    dv, g = rng.normal(size=V.shape), rng.normal(size=grid.shape)
    forward = kel.voxelize_jvp(V, S, grid, dv, seed=3, workers=2, **MC)
    backward = kel.voxelize_vjp(V, S, g, grid=grid, seed=3, workers=3, **MC)
    assert np.vdot(g, forward) == pytest.approx(np.vdot(backward, dv), rel=1e-10)


@pytest.mark.parametrize("dim", [2, 3])
def test_derivatives_of_many_samples_run_in_bands(bands_of, dim):
    """Each band of a Monte-Carlo derivative draws every sample of the call and
    keeps those that reach its rows: the forward grid has the same bits in
    every window and with any workers, and the backward mode stays its
    transpose. A band that lost or moved a simplex's samples breaks both."""
    rng = np.random.default_rng(6)
    V, S = star_polygon(rng, 600, "border") if dim == 2 else blob(rng, "border", subdivisions=2)
    grid = {2: LONG[2], 3: Grid((70, 12, 10), GRIDS[3].bounds)}[dim]  # bands of 32 rows or more
    V = in_box(V, grid.bounds)
    options = {"method": "mc", "num_samples_per_simplex": 128, "seed": 9}
    dv, g = rng.normal(size=V.shape), rng.normal(size=grid.shape)
    forward = kel.voxelize_jvp(V, S, grid, dv, workers=1, **options)
    assert bands_of(lambda **kw: kel.voxelize_jvp(V, S, grid, dv, **options, **kw)) > 1
    backward = kel.voxelize_vjp(V, S, g, grid=grid, workers=1, **options)
    for workers in (2, 3, 8):
        assert np.array_equal(kel.voxelize_jvp(V, S, grid, dv, workers=workers, **options), forward)
        assert np.array_equal(kel.voxelize_vjp(V, S, g, grid=grid, workers=workers, **options), backward)
    assert np.vdot(g, forward) == pytest.approx(np.vdot(backward, dv), rel=1e-10)
    for window in ((slice(3, 17), slice(5, 9)), (slice(30, None), slice(None, 4)), (slice(33, 64),)):
        alone = kel.voxelize_jvp(V, S, grid[window], dv, workers=2, **options)
        assert np.array_equal(alone, forward[window])


def test_long_monte_carlo_grids_cut_by_samples():
    """More samples, more bands; the workers change nothing."""
    counts = [_native.mc_band_count((96, 40), samples, 0.01) for samples in (1, 16, 256)]
    assert counts[0] < counts[1] < counts[2]
    V, S = mesh(2)
    grid = Grid((96, 40), GRIDS[2].bounds)
    seen = []
    first = kel.voxelize(V, S, grid, method="mc", num_samples_per_voxel=64, seed=2, workers=2,
                         progress=lambda *a: seen.append(a))
    assert np.array_equal(first, kel.voxelize(V, S, grid, method="mc", num_samples_per_voxel=64, seed=2, workers=1))
    assert seen[0][0] == 0 and seen[-1][0] == seen[-1][1] > 1


@pytest.fixture
def marks_from_every_simplex():
    """Monte-Carlo bands mark the cells near the mesh from every simplex."""
    was = _native.narrow_mc_marks(False)
    yield
    _native.narrow_mc_marks(was)


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("radius", [None, 0.3], ids=["cell", "wide"])
@pytest.mark.parametrize("window", [(), (slice(5, 33),)], ids=["whole", "rows"])
def test_bands_mark_from_their_near_simplices(dim, radius, window, request):
    """A band marks the cells near the mesh (which take every sample) from
    the simplices whose widened boxes reach its rows: a simplex left out
    would leave its cells one sample and change the grid."""
    V, S = mesh(dim)
    grid = Grid((48, 40) if dim == 2 else (48, 10, 8), GRIDS[dim].bounds)[window]
    options = {"method": "mc", "num_samples_per_voxel": 256, "seed": 4, "workers": 2}
    if radius is not None:
        options["filter_radius"] = radius
    assert _native.mc_band_count(grid.shape, 256, 0.01) > 2
    narrowed = kel.voxelize(V, S, grid, **options)
    request.getfixturevalue("marks_from_every_simplex")
    assert np.array_equal(narrowed, kel.voxelize(V, S, grid, **options))


@pytest.mark.parametrize("options, error, match", [
    pytest.param({"seed": 3}, ValueError, "seed only applies to method='mc'", id="cf"),
    pytest.param({**MC, "seed": -1}, ValueError, "at least 0", id="negative"),
    pytest.param({**MC, "seed": 1.5}, ValueError, "whole number", id="float"),
    pytest.param({**MC, "seed": True}, ValueError, "whole number", id="bool"),
    pytest.param({"progress": 3}, TypeError, "progress must be a callable", id="progress"),
])
def test_bad_seed_and_progress(options, error, match):
    V, S = mesh(2)
    with pytest.raises(error, match=match):
        kel.voxelize(V, S, GRIDS[2], **options)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("method", ["cf", "mc"])
def test_progress_counts_up_to_the_bands(threaded_bands, method, mode):
    seen = []
    V, S = mesh(3)
    grid = LONG[3]
    options = {"method": method, "workers": 3, "progress": lambda done, total: seen.append((done, total))}
    if method == "mc":
        options["num_samples_per_voxel"] = 16
    rng = np.random.default_rng(3)
    if mode == "occupancy":
        kel.voxelize(V, S, grid, **options)
    elif mode == "jvp":
        kel.voxelize_jvp(V, S, grid, rng.normal(size=V.shape), **options)
    else:
        kel.voxelize_vjp(V, S, rng.normal(size=grid.shape), grid=grid, **options)
    total = seen[0][1]
    # Monte-Carlo derivatives are one task (one stream over every simplex).
    assert total == 1 if (method, mode) in (("mc", "jvp"), ("mc", "vjp")) else total > 1
    assert seen[0] == (0, total) and seen[-1] == (total, total)
    assert [d for d, _ in seen] == sorted({d for d, _ in seen}) and {t for _, t in seen} == {total}


def test_progress_bar_only_for_split_calls(threaded_bands, capsys):
    pytest.importorskip("tqdm")
    V, S = mesh(2)
    kel.voxelize(V, S, GRIDS[2], workers=2, progress=True)
    # Tasks of the split: measuring the simplices, then two bands per worker.
    assert re.search(r"\b0/([5-9]|\d\d+)\b", capsys.readouterr().err)
    kel.voxelize(V, S, GRIDS[2], workers=1, progress=True)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dim", [2, 3])
def test_prepared_mesh_gives_what_its_arrays_give(threaded_bands, dim, mode):
    V, S = mesh(dim)
    prepared = kel.prepare(V, S)
    for workers in (1, 2):
        expected = call(mode, dim, seed=4, workers=workers)
        assert np.array_equal(call(mode, dim, prepared, seed=4, workers=workers), expected)
    # Frozen copies: changing the arrays afterwards does not reach it.
    V[:] += 0.5
    assert np.array_equal(call(mode, dim, prepared, seed=4, workers=1), call(mode, dim, seed=4, workers=1))
    with pytest.raises(ValueError, match="read-only"):
        prepared.vertices[0, 0] = 0.0


def test_prepared_mesh_arguments():
    V, S = mesh(2)
    prepared = kel.prepare(V, S)
    g = np.ones(GRIDS[2].shape)
    np.testing.assert_array_equal(kel.voxelize_vjp(prepared, g, GRIDS[2]), kel.voxelize_vjp(V, S, g, grid=GRIDS[2]))
    with pytest.raises(TypeError, match="pass it first"):
        kel.voxelize(V, prepared, GRIDS[2])
    with pytest.raises(TypeError, match="missing argument 'd_vertices'"):
        kel.voxelize_jvp(prepared, GRIDS[2])
    with pytest.raises(ValueError, match="refers to vertex"):
        kel.prepare(V, S + len(V))


class Recorder:
    """kel._native as the package sees it, with a tree builder that counts and
    a Monte-Carlo kernel that records the tree it is given."""

    def __init__(self, native):
        self.native, self.built, self.trees = native, 0, []

    def __getattr__(self, name):
        return getattr(self.native, name)

    def build_tree(self, vertices, simplices):
        self.built += 1
        return self.native.build_tree(vertices, simplices)

    def voxelize_mc(self, *args, tree=None, **threads):
        self.trees.append(tree)
        self.native.voxelize_mc(*args, **({} if tree is None else {"tree": tree}), **threads)


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder(_native)
    monkeypatch.setattr(prepared, "_native", rec)
    monkeypatch.setitem(_core._KERNELS, ("mc", ""), rec.voxelize_mc)
    return rec


def test_trees_built_once_and_passed_on(recorder):
    V, S = mesh(2)
    # Arrays: the kernel builds one tree per call, for all its bands.
    kel.voxelize(V, S, LONG[2], workers=2, **MC)
    assert recorder.built == 0 and recorder.trees == [None]
    # A prepared mesh builds one per frame, for every grid shape and window on it.
    prepared = kel.prepare(V, S)
    for grid in (GRIDS[2], GRIDS[2][5:30], Grid((20, 12), GRIDS[2].bounds)):
        kel.voxelize(prepared, grid, workers=2, **MC)
    assert recorder.built == 1 and len(set(map(id, recorder.trees[1:]))) == 1 and recorder.trees[1] is not None
