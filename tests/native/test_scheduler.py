"""kel._native's calls on the pool, at the bands the scheduler itself cuts:
closed-form bands (each with the simplices binned to it) equal one thread to
rounding and repeat bit for bit, Monte-Carlo bands give the same bits with any
number of workers, windows included."""

from functools import lru_cache

import numpy as np
import pytest

from kel import _native
from meshdata import fit_into_grid, load_obj, load_polygon


@lru_cache
def shape(name):
    if name == "aus":
        v, s = load_polygon("aus_10m_mainland")
    else:
        v, s = load_obj(name)
    return fit_into_grid(v), np.ascontiguousarray(s, dtype=np.uint32)


# (mesh, whole grid, window's origin and extent)
CASES = [
    pytest.param("boot", (64, 64, 64), (0, 0, 0), (64, 64, 64), id="boot-64"),
    pytest.param("spot", (128, 112, 96), (10, 5, 0), (100, 100, 96), id="spot-window"),
    pytest.param("aus", (1024, 1024), (0, 0), (1024, 1024), id="aus-1024"),
    pytest.param("aus", (2048, 1536), (300, 100), (900, 1200), id="aus-window"),
]


def run(mode, V, S, frame, origin, extent, workers, progress=None):
    rng = np.random.default_rng(0)
    dtype = V.dtype
    if mode == "occupancy":
        out = np.zeros(extent, dtype)
        _native.voxelize_cf(V, S, out, frame, origin, workers=workers, progress=progress)
    elif mode == "forward":
        out = np.zeros(extent, dtype)
        dv = rng.normal(size=V.shape).astype(dtype)
        _native.voxelize_forward_cf(V, S, dv, out, frame, origin, workers=workers, progress=progress)
    else:
        out = np.zeros_like(V)
        g = rng.normal(size=extent).astype(dtype)
        _native.voxelize_backward_cf(V, S, g, out, frame, origin, workers=workers, progress=progress)
    return out


@pytest.fixture
def split_all():
    """Every call split, however little its work."""
    was = _native.min_split_cost(0.0)
    yield
    _native.min_split_cost(was)


@pytest.mark.parametrize("mode", ["occupancy", "forward", "backward"])
@pytest.mark.parametrize("name, frame, origin, extent", CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_closed_form_bands_equal_one_thread(split_all, name, frame, origin, extent, mode, dtype):
    V, S = shape(name)
    V = V.astype(dtype)
    one = run(mode, V, S, frame, origin, extent, 1)
    scale = max(1.0, float(np.abs(one).max()))
    tol = (1e-5 if dtype == np.float32 else 1e-12) * scale
    for workers in (2, 3):
        seen = []
        got = run(mode, V, S, frame, origin, extent, workers, lambda done, total: seen.append(total))
        assert seen[-1] >= 2 * workers  # the split is real
        np.testing.assert_allclose(got, one, rtol=0, atol=tol)
        assert np.array_equal(run(mode, V, S, frame, origin, extent, workers), got)


@pytest.mark.parametrize("natural", [True, False])
@pytest.mark.parametrize("name, frame, origin, extent", [
    pytest.param("spot", (24, 20, 16), (0, 0, 0), (24, 20, 16), id="spot"),
    pytest.param("spot", (30, 20, 16), (4, 2, 0), (20, 16, 16), id="spot-window"),
    pytest.param("aus", (160, 120), (0, 0), (160, 120), id="aus"),
])
def test_monte_carlo_seeds_travel(name, frame, origin, extent, natural):
    V, S = shape(name)
    V = V.astype(np.float32)

    def mc(workers, seed=3):
        out = np.zeros(extent, np.float32)
        _native.voxelize_mc(V, S, out, frame, origin, 16, 3, 0.05, seed, natural, workers=workers)
        return out

    assert _native.mc_band_count(extent, 16, 0.05) > 2
    one = mc(1)
    for workers in (2, 3, 8):
        assert np.array_equal(mc(workers), one)
    assert not np.array_equal(mc(2, seed=4), one)


@pytest.mark.parametrize("workers", [0, -3])
def test_workers_below_one(workers):
    V, S = shape("aus")
    with pytest.raises(ValueError, match="workers must be at least 1"):
        _native.voxelize_cf(V, S, np.zeros((8, 8)), (8, 8), (0, 0), workers=workers)


# The split is the scheduler's: a call of little work stays one task on the
# calling thread (handing out tasks would cost more than it saves), a larger
# one is cut into two bands per worker.
@pytest.mark.parametrize("name, n, split", [
    pytest.param("spot", 16, False, id="spot-16"),
    pytest.param("aus", 256, False, id="aus-256"),
    pytest.param("boot", 64, True, id="boot-64"),
    pytest.param("aus", 4096, True, id="aus-4096"),
])
def test_small_calls_stay_one_task(name, n, split):
    V, S = shape(name)
    frame = (n,) * V.shape[1]
    seen = []
    _native.voxelize_cf(V, S, np.zeros(frame), frame, (0,) * len(frame), workers=2,
                        progress=lambda done, total: seen.append(total))
    assert (seen[-1] > 4) == split and (seen[-1] == 1) != split
