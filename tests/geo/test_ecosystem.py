"""kel.geo with what GIS code passes around: grids as rasterio datasets, BoundingBoxes and
rioxarray objects, rasters and shapes as files, properties copied into the results, pandas
output; each against the plain arrays, and the tables against exactextract's."""

import json

import numpy as np
import pytest

import kel
import kel.geo as geo
from geo_cases import country

rasterio = pytest.importorskip("rasterio")
from affine import Affine  # noqa: E402  (rasterio's dependency)

NAMES = ["France", "Switzerland", "Austria", "Italy", "Germany"]
TRANSFORM, OUT_SHAPE = Affine(0.1, 0, 0, 0, -0.1, 52), (120, 170)


@pytest.fixture(scope="module")
def chosen(world):
    return {"type": "FeatureCollection", "features": [country(world, n) for n in NAMES]}


@pytest.fixture(scope="module")
def values():
    rng = np.random.default_rng(11)
    out = rng.normal(10, 3, size=OUT_SHAPE)
    out[rng.random(OUT_SHAPE) < 0.1] = -9999.0
    return out


@pytest.fixture
def tif(tmp_path, values):
    """A two-band GeoTIFF of the grid: band 1 zeros, band 2 the values, nodata -9999."""
    path = tmp_path / "raster.tif"
    with rasterio.open(path, "w", driver="GTiff", height=OUT_SHAPE[0], width=OUT_SHAPE[1], count=2,
                       dtype="float64", crs="EPSG:4326", transform=TRANSFORM, nodata=-9999.0) as out:
        out.write(np.zeros(OUT_SHAPE), 1)
        out.write(values, 2)
    return path


class WithTransform:
    """Any object with rasterio's .transform and .shape (rows, cols)."""

    transform, shape = TRANSFORM, OUT_SHAPE


def rioxarray_grid():
    pytest.importorskip("rioxarray")
    import xarray as xr

    rows, cols = OUT_SHAPE
    y = TRANSFORM.f + TRANSFORM.e * (np.arange(rows) + 0.5)
    x = TRANSFORM.c + TRANSFORM.a * (np.arange(cols) + 0.5)
    return xr.DataArray(np.zeros(OUT_SHAPE), dims=("y", "x"), coords={"y": y, "x": x}).rio.write_crs("EPSG:4326")


def bounding_box():
    from rasterio.coords import BoundingBox

    rows, cols = OUT_SHAPE
    return BoundingBox(TRANSFORM.c, TRANSFORM.f + TRANSFORM.e * rows, TRANSFORM.c + TRANSFORM.a * cols, TRANSFORM.f)


def kel_grid():
    rows, cols = OUT_SHAPE
    return kel.Grid((cols, rows), [(0.0, 17.0), (40.0, 52.0)])


# (out_shape, transform) as each grid convention gives the same grid
GRIDS = [
    pytest.param(lambda tif: (None, rasterio.open(tif)), id="rasterio-dataset"),
    pytest.param(lambda tif: (rasterio.open(tif), None), id="rasterio-dataset-as-out_shape"),
    pytest.param(lambda tif: (OUT_SHAPE, bounding_box()), id="bounding-box"),
    pytest.param(lambda tif: (None, WithTransform()), id="transform-and-shape"),
    pytest.param(lambda tif: (OUT_SHAPE, rioxarray_grid()), id="rioxarray"),
    pytest.param(lambda tif: (None, kel_grid()), id="kel-grid-x-first"),
]


@pytest.mark.parametrize("make", GRIDS)
def test_grid_objects_give_the_same_cells(chosen, tif, make):
    expected = geo.coverage(chosen, OUT_SHAPE, TRANSFORM)
    out_shape, transform = make(tif)
    got = geo.coverage(chosen, out_shape, transform)
    for name in expected._fields:
        np.testing.assert_allclose(getattr(got, name), getattr(expected, name), rtol=0, atol=1e-12, err_msg=name)


@pytest.mark.parametrize("open_it", [False, True], ids=["path", "dataset"])
def test_raster_from_a_file_is_its_band_with_its_nodata(chosen, tif, values, open_it):
    expected = geo.zonal_stats(chosen, values, TRANSFORM, nodata=-9999.0)
    raster = rasterio.open(tif) if open_it else str(tif)
    got = geo.zonal_stats(chosen, raster, band=2)
    zeros = geo.zonal_stats(chosen, raster)  # band 1 by default
    for s in geo.STATS:
        np.testing.assert_array_equal(got[s], expected[s], err_msg=s)
    assert np.all(zeros["sum"] == 0) and np.all(zeros["count"] > 0)


@pytest.mark.parametrize("reader", ["geopandas", "pyogrio", "json"])
@pytest.mark.parametrize("suffix", [".geojson", ".gpkg"])
def test_shapes_from_a_file(chosen, tmp_path, monkeypatch, values, reader, suffix):
    import sys

    gpd = pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    path = tmp_path / f"shapes{suffix}"
    if suffix == ".gpkg":
        gpd.GeoDataFrame.from_features(chosen["features"], crs="EPSG:4326").to_file(path)
    else:
        path.write_text(json.dumps(chosen))
    if reader != "geopandas":  # without geopandas: pyogrio and shapely, else GeoJSON only
        monkeypatch.setitem(sys.modules, "geopandas", None)
    if reader == "json":
        monkeypatch.setitem(sys.modules, "pyogrio", None)
        monkeypatch.setitem(sys.modules, "pyogrio.raw", None)
        if suffix != ".geojson":
            with pytest.raises(ImportError, match="geopandas"):
                geo.coverage(path, OUT_SHAPE, TRANSFORM)
            return
    expected = geo.zonal_stats(chosen, values, TRANSFORM, nodata=-9999.0, include_cols=["NAME"])
    got = geo.zonal_stats(str(path), values, TRANSFORM, nodata=-9999.0, include_cols=["NAME"])
    assert list(got["NAME"]) == NAMES
    for s in geo.STATS:
        np.testing.assert_allclose(got[s], expected[s], rtol=1e-12, err_msg=s)


def test_columns_are_copied_per_feature_and_per_cell(chosen):
    cells = geo.coverage(chosen, OUT_SHAPE, TRANSFORM, include_cols=["NAME", "POP_EST"])
    pops = np.array([f["properties"]["POP_EST"] for f in chosen["features"]])
    np.testing.assert_array_equal(cells.columns["POP_EST"], pops[cells.feature])
    assert set(cells.columns["NAME"][cells.feature == 1]) == {"Switzerland"}
    plain = geo.coverage(chosen, OUT_SHAPE, TRANSFORM)
    assert plain.columns == {}
    feature, row, col, fraction = cells  # still the four arrays
    np.testing.assert_array_equal(fraction, plain.fraction)


def exactextract_frame(features, raster, ops, **options):
    ee = pytest.importorskip("exactextract")
    from exactextract.raster import NumPyRasterSource

    rows, cols = raster.shape
    a, _, c, _, e, f = tuple(TRANSFORM)[:6]
    source = NumPyRasterSource(raster, c, f + e * rows, c + a * cols, f, nodata=-9999.0)
    return ee.exact_extract(source, features, ops, output="pandas", **options)


@pytest.mark.parametrize("include_geom", [False, True], ids=["dataframe", "geodataframe"])
def test_pandas_output_is_exactextracts_table(chosen, values, include_geom):
    pytest.importorskip("pandas")
    if include_geom:
        pytest.importorskip("geopandas")
    ops = ["count", "sum", "mean", "min", "max"]
    got = geo.zonal_stats(chosen, values, TRANSFORM, nodata=-9999.0, include_cols=["NAME", "ISO_A3"],
                          output="pandas", include_geom=include_geom)
    expected = exactextract_frame(chosen["features"], values, ops, include_cols=["NAME", "ISO_A3"], include_geom=include_geom)
    assert list(got.columns) == list(expected.columns)
    assert list(got["NAME"]) == list(expected["NAME"]) and list(got["ISO_A3"]) == list(expected["ISO_A3"])
    for s in ops:
        np.testing.assert_allclose(got[s], expected[s], rtol=1e-5, err_msg=s)  # its fractions are float32
    if include_geom:
        assert type(got).__name__ == "GeoDataFrame"
        assert all(a.equals(b) for a, b in zip(got.geometry, expected.geometry))


def test_coverage_as_a_table_of_cells(chosen):
    pytest.importorskip("geopandas")
    table = geo.coverage(chosen, OUT_SHAPE, TRANSFORM, include_cols=["NAME"], output="pandas", include_geom=True)
    cells = geo.coverage(chosen, OUT_SHAPE, TRANSFORM)
    assert list(table.columns) == ["NAME", "feature", "row", "col", "fraction", "geometry"]
    np.testing.assert_array_equal(table["fraction"], cells.fraction)
    swiss = table[table["NAME"] == "Switzerland"]
    assert set(swiss["feature"]) == {1} and swiss.geometry.iloc[0].area == pytest.approx(
        swiss.geometry.iloc[-1].area)


@pytest.mark.parametrize("call, match", [
    (lambda s, r: geo.coverage(s, OUT_SHAPE, TRANSFORM, include_cols=["NOPE"]), "no property 'NOPE'"),
    (lambda s, r: geo.coverage(s, OUT_SHAPE, TRANSFORM, include_cols="NAME"), "include_cols must be a list"),
    (lambda s, r: geo.coverage(s, OUT_SHAPE, TRANSFORM, include_geom=True), 'needs output="pandas"'),
    (lambda s, r: geo.zonal_stats(s, r, output="arrow"), "output must be one of"),
    (lambda s, r: geo.zonal_stats(s, r, band=3), r"band must lie in 1\.\.2"),
    (lambda s, r: geo.zonal_stats(s, np.ones((3, 3)), TRANSFORM, band=1), "band applies to rasters read"),
    (lambda s, r: geo.coverage("no/such/file.geojson", OUT_SHAPE, TRANSFORM), "shapes: no such file"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_bad_table_options_name_the_argument(chosen, tif, call, match):
    with pytest.raises(ValueError, match=match):
        call(chosen, str(tif))
