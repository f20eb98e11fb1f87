"""Shapes reprojected to the raster's CRS: statistics over a raster in a UTM zone equal exactextract's
on the shapes reprojected beforehand (exactextract does not reproject), whichever object carries the
raster's CRS; and a CRS missing on one side is named unless assume_crs gives it."""

import json

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

ee = pytest.importorskip("exactextract")
gpd = pytest.importorskip("geopandas")
pyproj = pytest.importorskip("pyproj")
rasterio = pytest.importorskip("rasterio")
from exactextract.raster import NumPyRasterSource  # noqa: E402
from rasterio.io import MemoryFile  # noqa: E402

UTM = "EPSG:32735"  # UTM zone 35 south: southern Africa in metres
NAMES = ("South Africa", "Lesotho", "Botswana", "Namibia", "Zimbabwe")
STEP = 10_000.0
NODATA = -9999.0
OPS = ["count", "sum", "mean", "min", "max", "median"]
#: exactextract keeps fractions in single precision.
RTOL = 1e-6


@pytest.fixture(scope="module")
def frame(world):
    return gpd.GeoDataFrame.from_features([country(world, n) for n in NAMES], crs="EPSG:4326")


@pytest.fixture(scope="module")
def utm(frame):
    """A raster over the countries in metres, (values, transform, the shapes in metres as GeoJSON)."""
    moved = frame.to_crs(UTM)
    x0, y0, x1, y1 = moved.total_bounds
    x0, y1 = np.floor(x0 / STEP) * STEP - STEP, np.ceil(y1 / STEP) * STEP + STEP
    cols, rows = int(np.ceil((x1 - x0) / STEP)) + 2, int(np.ceil((y1 - y0) / STEP)) + 2
    rng = np.random.default_rng(35)
    values = rng.normal(20.0, 5.0, (rows, cols))
    values[rng.random(values.shape) < 0.02] = NODATA
    transform = rasterio.Affine(STEP, 0.0, x0, 0.0, -STEP, y1)
    return values, transform, json.loads(moved.to_json())["features"]


def exactextract(features, values, transform):
    rows, cols = values.shape
    source = NumPyRasterSource(values, transform.c, transform.f - STEP * rows, transform.c + STEP * cols,
                               transform.f, nodata=NODATA)
    found = ee.exact_extract(source, features, OPS, output="geojson")
    return {op: np.array([f["properties"][op] for f in found], dtype=float) for op in OPS}


def _dataset(values, transform, crs):
    memfile = MemoryFile()
    with memfile.open(driver="GTiff", height=values.shape[0], width=values.shape[1], count=1, dtype="float64",
                      crs=crs, transform=transform, nodata=NODATA) as ds:
        ds.write(values, 1)
    return memfile.open()


def _xarray(values, transform, crs):
    pytest.importorskip("rioxarray")
    xr = pytest.importorskip("xarray")
    rows, cols = values.shape
    da = xr.DataArray(values, dims=("y", "x"), coords={"y": transform.f - STEP * (np.arange(rows) + 0.5),
                                                       "x": transform.c + STEP * (np.arange(cols) + 0.5)})
    return da.rio.write_crs(crs) if crs else da


@pytest.mark.parametrize("carrier", ["rasterio-dataset", "path", "rioxarray"])
def test_statistics_over_a_utm_raster_equal_exactextract_on_reprojected_shapes(frame, utm, tmp_path, carrier):
    values, transform, moved = utm
    expected = exactextract(moved, values, transform)
    if carrier == "rioxarray":
        got = geo.zonal_stats(frame, _xarray(values, transform, UTM), None, OPS, nodata=NODATA)
        got = {op: got[op].values for op in OPS}
    elif carrier == "path":
        path = tmp_path / "utm.tif"
        with rasterio.open(path, "w", driver="GTiff", height=values.shape[0], width=values.shape[1], count=1,
                           dtype="float64", crs=UTM, transform=transform, nodata=NODATA) as out:
            out.write(values, 1)
        got = geo.zonal_stats(frame, str(path), None, OPS)
    else:
        with _dataset(values, transform, UTM) as ds:
            got = geo.zonal_stats(frame, ds, None, OPS)
    assert (expected["count"] > 100).all()
    for op in OPS:
        np.testing.assert_allclose(got[op], expected[op], rtol=RTOL, err_msg=op)


@pytest.mark.parametrize("reader", ["geopandas", "pyogrio"])
def test_projected_geopackage_against_a_lonlat_raster_equals_its_reprojection(frame, tmp_path, monkeypatch, reader):
    """Shapes in metres read from a file (as a GeoDataFrame, or without geopandas as pyogrio's arrays with
    the layer's CRS), over a raster of degrees: reprojected back to degrees."""
    import sys

    pytest.importorskip("pyogrio")
    path = tmp_path / "utm.gpkg"
    frame.to_crs(UTM).to_file(path, driver="GPKG")
    step = 0.1
    transform = rasterio.Affine(step, 0.0, 10.0, 0.0, -step, -15.0)
    values = np.random.default_rng(4).uniform(0, 100, (230, 250))
    back = json.loads(gpd.read_file(path).to_crs("EPSG:4326").to_json())["features"]
    if reader == "pyogrio":
        monkeypatch.setitem(sys.modules, "geopandas", None)
    source = NumPyRasterSource(values, 10.0, -15.0 - step * 230, 10.0 + step * 250, -15.0)
    found = ee.exact_extract(source, back, ["count", "mean"], output="geojson")
    with _dataset(values, transform, "EPSG:4326") as ds:
        got = geo.zonal_stats(path, ds, None, ["count", "mean"])
    for op in ("count", "mean"):
        np.testing.assert_allclose(got[op], [f["properties"][op] for f in found], rtol=RTOL, err_msg=op)
    # The same round trip through kel.geo.coverage on a grid object carrying the CRS.
    with _dataset(values, transform, "EPSG:4326") as ds:
        cells = geo.coverage(path, None, ds)
    assert np.bincount(cells.feature, cells.fraction) == pytest.approx(got["count"], rel=1e-12)


def test_a_crs_that_mirrors_the_shapes_keeps_coverage_positive(world):
    """EPSG:2065 (Krovak, southing and westing, taken x first): the reprojected loops turn the other
    way and are turned back: counts are the reprojected areas, positive."""
    crs = pyproj.CRS("EPSG:2065")
    names = ["Czechia", "Austria"]
    shapes = gpd.GeoDataFrame.from_features([country(world, n) for n in names], crs="EPSG:4326")
    moved = shapes.to_crs(crs)
    x0, y0, x1, y1 = moved.total_bounds
    step = 5_000.0
    cols, rows = int((x1 - x0) // step) + 3, int((y1 - y0) // step) + 3
    transform = (step, 0.0, x0 - step, 0.0, -step, y1 + step)
    got = geo.zonal_stats(shapes, np.ones((rows, cols)), transform, ["count"], assume_crs=crs)
    np.testing.assert_allclose(got["count"], moved.area.to_numpy() / step**2, rtol=1e-9)


def test_numpy_raster_takes_the_shapes_coordinates_unless_assume_crs_names_its_own(frame, utm):
    values, transform, moved = utm
    as_given = geo.zonal_stats(frame, values, transform, ["count"], nodata=NODATA)
    assert (as_given["count"] == 0).all()  # degrees on a grid of metres: nowhere near
    got = geo.zonal_stats(frame, values, transform, OPS, nodata=NODATA, assume_crs=UTM)
    expected = exactextract(moved, values, transform)
    for op in OPS:
        np.testing.assert_allclose(got[op], expected[op], rtol=RTOL, err_msg=op)


def _shapes_without_crs(frame):
    return json.loads(frame.to_crs(UTM).to_json(drop_id=True))["features"]  # metres, no "crs"


# (shapes, raster, assume_crs, the message or None when accepted)
CASES = [
    pytest.param("frame-utm", "dataset-none", None, "raster: no coordinate reference system, where shapes has "
                 "EPSG:32735", id="raster-without-crs"),
    pytest.param("dicts-utm", "dataset-utm", None, "shapes: no coordinate reference system, where raster has "
                 "EPSG:32735", id="shapes-without-crs"),
    pytest.param("frame-utm", "xarray-none", None, "raster: no coordinate reference system", id="xarray-without-crs"),
    pytest.param("dicts-utm", "dataset-utm", "bogus:1", "assume_crs: 'bogus:1' is not a coordinate reference",
                 id="unknown-assumed-crs"),
    pytest.param("frame-utm", "dataset-none", UTM, None, id="raster-assumed"),
    pytest.param("dicts-utm", "dataset-utm", UTM, None, id="shapes-assumed"),
    pytest.param("frame-utm", "xarray-none", UTM, None, id="xarray-assumed"),
]


@pytest.mark.parametrize("shapes, raster, assume_crs, message", CASES)
def test_a_crs_missing_on_one_side_is_named_unless_assumed(frame, utm, shapes, raster, assume_crs, message):
    values, transform, moved = utm
    given = frame.to_crs(UTM) if shapes == "frame-utm" else _shapes_without_crs(frame)
    kind, crs = raster.split("-")
    crs = UTM if crs == "utm" else None
    with _dataset(values, transform, crs) as ds:
        source = ds if kind == "dataset" else _xarray(values, transform, crs)
        if message is not None:
            with pytest.raises(ValueError, match=message.replace("(", r"\(")):
                geo.zonal_stats(given, source, None, ["count"], nodata=NODATA, assume_crs=assume_crs)
            return
        got = geo.zonal_stats(given, source, None, ["count", "mean"], nodata=NODATA, assume_crs=assume_crs)
    expected = exactextract(moved, values, transform)
    for op in ("count", "mean"):
        np.testing.assert_allclose(np.asarray(got[op]), expected[op], rtol=RTOL, err_msg=op)
