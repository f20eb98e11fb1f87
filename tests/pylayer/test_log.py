"""kel.set_log_level reaches both native modules: the Monte-Carlo front doors
warn of a filter box narrower than a cell (as kel_ext does) on sys.stdout,
under the one threshold."""
import numpy as np
import pytest

import kel
import kel_ext

SQUARE_V = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
SQUARE_S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.uint32)
SHAPE = (8, 8)  # half a cell is 0.125


@pytest.fixture(autouse=True)
def warn_level():
    kel.set_log_level(kel.LogLevel.Warn)
    yield
    kel.set_log_level(kel.LogLevel.Warn)


def _numpy(options):
    return kel.voxelize(SQUARE_V, SQUARE_S, SHAPE, **options)


def _batch(options):
    return kel.voxelize([SQUARE_V, SQUARE_V * 0.5], SQUARE_S, SHAPE, **options)


def _prepared(options):
    return kel.voxelize(kel.prepare(SQUARE_V, SQUARE_S), SHAPE, **options)


def _grid(options):
    # A grid of its own box: the radius is in its coordinates (cells 0.5 wide).
    if "filter_radius" in options:
        options = {**options, "filter_radius": options["filter_radius"] * 2}
    return kel.voxelize(SQUARE_V * 2, SQUARE_S, kel.Grid(SHAPE, [[-2, 2], [-2, 2]]), **options)


def _torch(options):
    torch = pytest.importorskip("torch")
    import kel.torch
    return kel.torch.voxelize(torch.tensor(SQUARE_V), SQUARE_S, SHAPE, **options)


def _jax(options):
    pytest.importorskip("jax")
    import jax.numpy as jnp
    import kel.jax
    return np.asarray(kel.jax.voxelize(jnp.asarray(SQUARE_V, dtype=jnp.float32), SQUARE_S, SHAPE,
                                       **options, **({"seed": 0} if options.get("method") == "mc" else {})))


def _dask(options):
    pytest.importorskip("dask")
    import kel.dask
    # Four blocks, one line: the front door warns, not each block.
    return kel.dask.voxelize(SQUARE_V, SQUARE_S, SHAPE, chunks=4, **options).compute()


FRONT_DOORS = [
    pytest.param(_numpy, "kel.voxelize", id="numpy"),
    pytest.param(_batch, "kel.voxelize", id="batch"),
    pytest.param(_prepared, "kel.voxelize", id="prepared"),
    pytest.param(_grid, "kel.voxelize", id="grid"),
    pytest.param(_torch, "kel.torch.voxelize", id="torch"),
    pytest.param(_jax, "kel.jax.voxelize", id="jax"),
    pytest.param(_dask, "kel.dask.voxelize", id="dask"),
]

SMALL = {"method": "mc", "filter_radius": 0.01, "num_samples_per_voxel": 1}


@pytest.mark.parametrize("call, name", FRONT_DOORS)
def test_small_filter_radius_warns_once_per_call(call, name, capsys):
    call(SMALL)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1, lines
    # In the grid's own units: _grid's box and cells are twice the others'.
    assert lines[0].startswith((f"[Warn] {name}: the filter radius (0.01) is smaller than half a cell "
                                "along component 0 (0.125)",
                                f"[Warn] {name}: the filter radius (0.02) is smaller than half a cell "
                                "along component 0 (0.25)"))


@pytest.mark.parametrize("call, name", FRONT_DOORS)
@pytest.mark.parametrize("options", [
    pytest.param({"method": "mc", "filter_radius": 0.01, "num_samples_per_voxel": 16}, id="16-samples"),
    pytest.param({"method": "mc", "filter_radius": 0.13, "num_samples_per_voxel": 1}, id="radius-over-half-cell"),
    pytest.param({"method": "mc", "num_samples_per_voxel": 1}, id="default-radius"),
    pytest.param({}, id="closed-form"),
])
def test_quiet_when_every_cell_can_get_a_sample(call, name, options, capsys):
    call(options)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call, name", FRONT_DOORS[:1] + FRONT_DOORS[-1:])
def test_one_threshold_for_both_modules(call, name, capsys):
    kel.set_log_level(kel.LogLevel.Error)
    call(SMALL)
    kel_ext.voxelize_mc_f64(SQUARE_V, SQUARE_S, np.zeros(SHAPE), 1, filter_radius=0.01)
    assert capsys.readouterr().out == ""
    kel.set_log_level(kel.LogLevel.Warn)
    call(SMALL)
    kel_ext.voxelize_mc_f64(SQUARE_V, SQUARE_S, np.zeros(SHAPE), 1, filter_radius=0.01)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith(f"[Warn] {name}: ") and lines[1].startswith("[Warn] kel::voxelize_mc_2d(): ")


def test_radius_reported_in_the_grids_units_on_stretched_cells(capsys):
    # Cells 0.5 wide along component 0, 0.125 along 1: a radius of 0.1 covers
    # component 1's half cell but not component 0's.
    grid = kel.Grid((4, 16), [[-1, 1], [-1, 1]])
    kel.voxelize(SQUARE_V, SQUARE_S, grid, method="mc", filter_radius=0.1, num_samples_per_voxel=1)
    line = capsys.readouterr().out
    assert "along component 0 (0.25)" in line

