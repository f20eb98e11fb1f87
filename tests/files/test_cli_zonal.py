"""`kel zonal`: a raster's statistics per feature of a GeoJSON file, GeoPackage or Shapefile as CSV
or Parquet, equal to kel.geo.zonal_stats, and one error line per fault with nothing written."""

import csv
import json
import subprocess
import sys

import numpy as np
import pytest
from meshdata import DATA

from kel import geo

rasterio = pytest.importorskip("rasterio")

WORLD = DATA / "polygons" / "world_110m.geojson"
NAMES = ("South Africa", "Japan", "Indonesia", "Chile", "Italy")
TRANSFORM = rasterio.Affine(2.0, 0, -180, 0, -2.0, 90)


def _tif(path, bands, crs="EPSG:4326", nodata=-9999.0):
    with rasterio.open(path, "w", driver="GTiff", height=bands.shape[1], width=bands.shape[2], count=len(bands),
                       dtype=bands.dtype, crs=crs, transform=TRANSFORM, nodata=nodata) as ds:
        ds.write(bands)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("zonal")
    world = json.loads(WORLD.read_text())
    chosen = [f for f in world["features"] if f["properties"]["NAME"] in NAMES]
    shapes = tmp / "some.geojson"
    shapes.write_text(json.dumps({"type": "FeatureCollection", "features": chosen}))
    bands = np.random.default_rng(3).normal(10, 3, (2, 90, 180)).astype(np.float32)
    bands[0, 40:45] = -9999.0
    _tif(tmp / "two.tif", bands)
    weights = np.random.default_rng(4).uniform(0, 2, (1, 90, 180)).astype(np.float32)
    weights[0, :, 100:110] = -1.0  # the weights' own nodata: weighted sums over those cells are NaN
    _tif(tmp / "weights.tif", weights, nodata=-1.0)
    _tif(tmp / "projected.tif", bands[:1], crs="EPSG:3857")
    (tmp / "broken.tif").write_bytes(b"II*\x00 not a tiff")
    (tmp / "broken.gpkg").write_bytes(b"SQLite format 3\x00 not a database")
    with rasterio.open(tmp / "rotated.tif", "w", driver="GTiff", height=90, width=180, count=1, dtype="float32",
                       crs="EPSG:4326", transform=rasterio.Affine(2.0, 0.1, -180, 0, -2.0, 90)) as ds:
        ds.write(bands[:1])
    with pytest.warns(rasterio.errors.NotGeoreferencedWarning):
        with rasterio.open(tmp / "plain.tif", "w", driver="GTiff", height=90, width=180, count=1,
                           dtype="float32") as ds:  # no transform, no CRS
            ds.write(bands[:1])
    return tmp, shapes, chosen, bands


# The GeoJSON parsed by orjson, and by the standard library where orjson is not installed.
PARSERS = pytest.mark.parametrize("missing", [(), ("orjson",)], ids=["orjson", "json"])


@PARSERS
@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_table_equals_zonal_stats(kel, files, suffix, missing):
    tmp, shapes, chosen, bands = files
    out = tmp / f"table{suffix}"
    run = kel("zonal", "two.tif", shapes, "-s", "mean", "-s", "quantile(q=0.25)", "-s", "count", "--id", "NAME",
              "--include-cols", "ISO_A3", "-o", out, "--force", cwd=tmp, missing=missing)
    assert run.returncode == 0, run.stderr
    if suffix == ".csv":
        with open(out) as f:
            rows = list(csv.DictReader(f))
        table = {k: [r[k] for r in rows] for k in rows[0]}
    else:
        table = pytest.importorskip("pyarrow.parquet").read_table(out).to_pydict()
    masked = np.ma.masked_equal(bands, -9999.0)
    expected = geo.zonal_stats(chosen, masked, TRANSFORM, ["mean", "quantile(q=0.25)", "count"])
    assert table["NAME"] == [f["properties"]["NAME"] for f in chosen]
    assert table["ISO_A3"] == [f["properties"]["ISO_A3"] for f in chosen]
    for op in ("mean", "quantile_25", "count"):
        for b in range(2):
            np.testing.assert_allclose(np.asarray(table[f"band_{b + 1}_{op}"], float), expected[op][:, b],
                                       rtol=1e-12, err_msg=op)


@PARSERS
@pytest.mark.parametrize("content", [b'{"type": "FeatureCollection", "features": [', b'\xff\xfe{"type": 1}'],
                         ids=["truncated", "not-utf8"])
def test_unreadable_geojson_is_one_line(kel, files, content, missing):
    tmp = files[0]
    (tmp / "bad.geojson").write_bytes(content)
    run = kel("zonal", "two.tif", "bad.geojson", "-o", "bad.csv", cwd=tmp, missing=missing)
    assert run.returncode != 0 and not (tmp / "bad.csv").exists()
    lines = run.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kel: error: bad.geojson: not a readable JSON file"), run.stderr


def test_weights_file_gives_the_weighted_operations(kel, files):
    tmp, shapes, chosen, bands = files
    run = kel("zonal", "two.tif", shapes, "-s", "weighted_mean", "-s", "weighted_sum", "--weights", "weights.tif",
              cwd=tmp)
    assert run.returncode == 0, run.stderr
    rows = list(csv.DictReader(run.stdout.splitlines()))
    with rasterio.open(tmp / "weights.tif") as ds:
        weights = ds.read(1)
    expected = geo.zonal_stats(chosen, bands, TRANSFORM, ["weighted_mean", "weighted_sum"], nodata=-9999.0,
                               weights=weights, weights_nodata=-1.0)
    assert np.isnan(expected["weighted_mean"]).any() and not np.isnan(expected["weighted_mean"]).all()
    for op in ("weighted_mean", "weighted_sum"):
        got = np.array([[float(r[f"band_{b + 1}_{op}"]) for b in range(2)] for r in rows])
        np.testing.assert_allclose(got, expected[op], rtol=1e-12, err_msg=op)


@pytest.mark.parametrize("crs", [
    pytest.param(("--assume-crs", "EPSG:4326"), id="assumed"),
    pytest.param({"type": "name", "properties": {"name": "urn:ogc:def:crs:OGC:1.3:CRS84"}}, id="crs-member"),
])
def test_shapes_are_reprojected_to_a_projected_raster(kel, files, crs):
    """The raster's grid read in EPSG:3857: the same statistics as the shapes reprojected beforehand."""
    pyproj = pytest.importorskip("pyproj")
    shapely = pytest.importorskip("shapely")
    tmp, shapes, chosen, bands = files
    metres = rasterio.Affine(222_639.0, 0, -20_037_508.3, 0, -222_639.0, 10_018_754.2)  # 2 degrees at the equator
    with rasterio.open(tmp / "mercator.tif", "w", driver="GTiff", height=90, width=180, count=1, dtype="float32",
                       crs="EPSG:3857", transform=metres, nodata=-9999.0) as ds:
        ds.write(bands[:1])
    if isinstance(crs, dict):
        shapes = tmp / "with_crs.geojson"
        shapes.write_text(json.dumps({"type": "FeatureCollection", "crs": crs, "features": chosen}))
        crs = ()
    run = kel("zonal", "mercator.tif", shapes, "-s", "mean", "-s", "count", *crs, cwd=tmp)
    assert run.returncode == 0, run.stderr
    rows = list(csv.DictReader(run.stdout.splitlines()))
    to = pyproj.Transformer.from_crs("EPSG:4326", "EPSG:3857", always_xy=True)
    moved = [shapely.transform(shapely.geometry.shape(f["geometry"]), lambda xy: np.column_stack(to.transform(*xy.T)))
             for f in chosen]
    expected = geo.zonal_stats(moved, bands[0], metres, ["mean", "count"], nodata=-9999.0)
    assert (expected["count"] > 0).all()
    for op in ("mean", "count"):
        np.testing.assert_allclose([float(r[op]) for r in rows], expected[op], rtol=1e-12, err_msg=op)


@pytest.mark.parametrize("name, driver", [("mercator.gpkg", "GPKG"), ("mercator.shp", "ESRI Shapefile")])
def test_projected_vector_file_equals_its_reprojection(kel, files, name, driver):
    """Polygons in metres (EPSG:3857) in a GeoPackage or Shapefile, one feature without geometry, over the
    raster of degrees: the statistics of the same file reprojected to degrees beforehand."""
    gpd = pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    tmp, _, chosen, bands = files
    frame = gpd.GeoDataFrame.from_features(chosen, crs="EPSG:4326")[["NAME", "geometry"]]
    frame.loc[len(frame)] = ["Nowhere", None]
    path = tmp / "vector" / name
    path.parent.mkdir(exist_ok=True)
    frame.to_crs("EPSG:3857").to_file(path, driver=driver)
    run = kel("zonal", "two.tif", path, "-s", "mean", "-s", "count", "--id", "NAME", cwd=tmp)
    assert run.returncode == 0, run.stderr
    rows = list(csv.DictReader(run.stdout.splitlines()))
    back = gpd.read_file(path).to_crs("EPSG:4326")
    assert [r["NAME"] for r in rows] == list(back["NAME"]) == [*(f["properties"]["NAME"] for f in chosen), "Nowhere"]
    expected = geo.zonal_stats(list(back.geometry[:-1]), np.ma.masked_equal(bands, -9999.0), TRANSFORM,
                               ["mean", "count"])
    assert (expected["count"] > 0).all()
    for op in ("mean", "count"):
        got = np.array([[float(r[f"band_{b + 1}_{op}"]) for b in range(2)] for r in rows])
        np.testing.assert_allclose(got[:-1], expected[op], rtol=1e-9, err_msg=op)
    assert [rows[-1][f"band_1_{op}"] for op in ("mean", "count")] == ["nan", "0.0"]


def test_vector_file_is_read_without_importing_dataframes(files):
    """pyogrio looks for pandas and geopandas when imported; the command, in a process of its own,
    reads a GeoPackage without them, and its table equals the GeoJSON's."""
    gpd = pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    tmp, shapes, chosen, _ = files
    gpd.GeoDataFrame.from_features(chosen, crs="EPSG:4326")[["NAME", "geometry"]].to_file(tmp / "some.gpkg")
    script = ("import sys; from kel.cli import main; status = main(sys.argv[1:]); "
              "print(*sorted(m for m in ('pandas', 'geopandas') if m in sys.modules), file=sys.stderr); "
              "sys.exit(status)")
    tables = {}
    for name in ("some.gpkg", "some.geojson"):
        run = subprocess.run([sys.executable, "-c", script, "zonal", "two.tif", name, "-s", "mean", "-s", "count",
                              "--id", "NAME"], cwd=tmp, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert run.stderr.strip() == "", run.stderr  # neither was imported
        tables[name] = list(csv.DictReader(run.stdout.splitlines()))
    assert len(tables["some.gpkg"]) == len(chosen)
    for a, b in zip(tables["some.gpkg"], tables["some.geojson"]):
        assert a["NAME"] == b["NAME"]
        for key in a.keys() - {"NAME"}:
            assert float(a[key]) == pytest.approx(float(b[key]), rel=1e-12), key


@pytest.mark.parametrize("args, message", [
    (("two.tif", "none.geojson"), "none.geojson: no such shapes file"),
    (("none.tif", "some.geojson"), "none.tif: no such raster file"),
    (("two.tif", "some.geojson", "-s", "avg"), "unknown operation 'avg'"),
    (("two.tif", "broken.gpkg"), "broken.gpkg: not a readable vector file"),
    (("two.tif", "some.geojson", "-s", "quantile"), "the quantile operation needs q="),
    (("broken.tif", "some.geojson"), "broken.tif: not a readable raster"),
    (("projected.tif", "some.geojson"), "projected.tif: shapes: no coordinate reference system, where raster has "
                                        "EPSG:3857 (projected); pass --assume-crs"),
    (("two.tif", "some.geojson", "--assume-crs", "EPSG:nope"), "--assume-crs: 'EPSG:nope' is not a coordinate"),
    (("two.tif", "some.geojson", "--id", "nope"), "--id: feature 0 has no property 'nope'"),
    (("two.tif", "some.geojson", "-s", "weighted_mean"), "weights"),
    (("two.tif", "some.geojson", "-o", "out.txt"), "write NAME.csv or NAME.parquet"),
    (("rotated.tif", "some.geojson"), "rotated.tif: transform is rotated"),
    (("plain.tif", "some.geojson"), "plain.tif: the raster has no transform"),
], ids=["no-shapes", "no-raster", "unknown-op", "unreadable-shapes", "quantile-no-q", "unreadable", "crs", "unknown-crs", "no-id",
        "no-weights", "suffix", "rotated", "no-transform"])
def test_faults_are_one_line_and_write_nothing(kel, files, args, message):
    tmp = files[0]
    before = set(tmp.iterdir())
    output = () if "-o" in args else ("-o", "out.csv")
    run = kel("zonal", *args, *output, cwd=tmp)
    assert run.returncode != 0
    lines = run.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kel: error: ") and "unexpected" not in lines[0], run.stderr
    assert message in lines[0]
    assert set(tmp.iterdir()) == before
