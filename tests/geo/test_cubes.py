"""NetCDF files and Zarr stores with a time axis, by path: read lazily in strips of rows (with
dask when installed), the result a Dataset of feature x time equal to the same cube in memory;
and what cannot be read is named."""

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

xr = pytest.importorskip("xarray")

NAMES = ["France", "Switzerland", "Austria", "Italy", "Germany"]
STREAMED = ["count", "mean", "max", "stdev"]


@pytest.fixture(scope="module")
def cube():
    """Six daily steps at 0.25 degrees, latitudes ascending, longitudes 0..360, NaNs here and there, and a
    bounds variable without y/x that is no raster."""
    rng = np.random.default_rng(8)
    lat = np.arange(30.125, 60, 0.25)
    lon = np.arange(0.125, 360, 0.25)
    values = rng.normal(280.0, 6.0, (6, len(lat), len(lon))).astype(np.float32)
    values[rng.random(values.shape) < 0.05] = np.nan
    time = np.arange("2020-01-01", "2020-01-07", dtype="datetime64[D]").astype("datetime64[ns]")
    return xr.Dataset({"t2m": (("time", "lat", "lon"), values),
                       "time_bnds": (("time", "nv"), np.zeros((6, 2)))},
                      coords={"time": time, "lat": lat, "lon": lon})


def _store(cube, tmp_path, kind):
    if kind == "netcdf":
        pytest.importorskip("h5netcdf")
        path = tmp_path / "cube.nc"
        cube.to_netcdf(path, engine="h5netcdf")
    else:
        pytest.importorskip("zarr")
        path = tmp_path / "cube.zarr"
        cube.to_zarr(path)
    return path


@pytest.mark.parametrize("max_cells", [1000, 30_000_000], ids=["strips", "whole"])
@pytest.mark.parametrize("kind", ["netcdf", "zarr"])
def test_cube_by_path_equals_the_cube_in_memory(world, cube, tmp_path, kind, max_cells):
    features = [country(world, n) for n in NAMES]
    path = _store(cube, tmp_path, kind)
    expected = geo.zonal_stats(features, cube, None, STREAMED + ["median"])
    got = geo.zonal_stats(features, str(path), None, STREAMED, max_cells_in_memory=max_cells)
    median = geo.zonal_stats(features, path, None, ["median"], max_cells_in_memory=max_cells)
    assert set(got.data_vars) == {f"t2m_{op}" for op in STREAMED}
    for op in STREAMED:  # bands cut to the strips' rows: sums to rounding
        assert got[f"t2m_{op}"].dims == ("feature", "time")
        np.testing.assert_allclose(got[f"t2m_{op}"].values, expected[f"t2m_{op}"].values, rtol=1e-12, err_msg=op)
    np.testing.assert_array_equal(got["time"].values, cube["time"].values)
    if max_cells >= cube["t2m"].size:  # the bands of the cube in memory: the same bits
        np.testing.assert_array_equal(median["t2m_median"].values, expected["t2m_median"].values)
    else:
        np.testing.assert_allclose(median["t2m_median"].values, expected["t2m_median"].values, rtol=1e-12)
    assert (expected["t2m_count"].values > 10).all()


def test_lazy_array_reads_only_strips(world, cube, monkeypatch):
    """A dask-backed cube is never computed whole: each read is a strip of rows within max_cells cells."""
    da = pytest.importorskip("dask.array")
    from kel.geo import _zonal

    lazy = cube["t2m"].chunk({"time": 6, "lat": 8, "lon": -1})
    assert isinstance(lazy.data, da.Array)
    shapes = []
    rows = _zonal.Labelled.rows

    def counted(self, first, end, out):
        rows(self, first, end, out)
        shapes.append(out.shape)

    monkeypatch.setattr(_zonal.Labelled, "rows", counted)
    features = [country(world, n) for n in NAMES]
    got = geo.zonal_stats(features, lazy, None, STREAMED, max_cells_in_memory=6 * 1440 * 10)
    expected = geo.zonal_stats(features, cube["t2m"], None, STREAMED)
    for op in STREAMED:
        np.testing.assert_allclose(got[op].values, expected[op].values, rtol=1e-12, err_msg=op)
    assert len(shapes) > 1 and all(s[0] == 6 and s[1] <= 8 for s in shapes)


@pytest.mark.parametrize("make, message", [
    (lambda d: (d / "bounds.nc", xr.Dataset({"b": (("time", "nv"), np.zeros((2, 2)))})),
     "no variable of the Dataset has dims read as y/x"),
    (lambda d: (d / "broken.nc", b"CDF\x01 not netcdf"), "raster: cannot read"),
], ids=["no-raster-variable", "unreadable"])
def test_cubes_that_cannot_be_read_are_named(world, tmp_path, make, message):
    pytest.importorskip("h5netcdf")
    path, content = make(tmp_path)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        content.to_netcdf(path, engine="h5netcdf")
    with pytest.raises(ValueError, match=message):
        geo.zonal_stats(country(world, "France"), path, None, ["mean"])
