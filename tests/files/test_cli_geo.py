"""`kel rasterize` on GeoJSON features: per-feature coordinate lists, values burnt in,
GeoTIFF output, and the one-line errors of each."""

import json

import numpy as np
import pytest
from meshdata import DATA

from kel import geo

shapely_geometry = pytest.importorskip("shapely.geometry")

WORLD = DATA / "polygons" / "world_110m.geojson"
# Holes, islands (MultiPolygons), both hemispheres and a long thin country.
NAMES = ("South Africa", "Japan", "Indonesia", "Chile", "Italy", "New Zealand")
# 2-degree cells over the whole globe: a grid in the file's degrees.
GRID = ("--bounds=-180,180,-90,90", "-r", "180,90")
CELL = 4.0  # square degrees


@pytest.fixture(scope="module")
def some(tmp_path_factory):
    """A few of the world's features, with ids, in a file of their own."""
    world = json.loads(WORLD.read_text())
    chosen = [f for f in world["features"] if f["properties"]["NAME"] in NAMES]
    assert len(chosen) == len(NAMES)
    for i, f in enumerate(chosen):
        f["id"] = f"f{i}"
        f["properties"]["weight"] = 10.0 * (i + 1) - 25.0  # negative values too
    path = tmp_path_factory.mktemp("geo") / "some.geojson"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": chosen}))
    return path, chosen


def test_per_feature_matches_shapely(some, tmp_path, kel):
    path, chosen = some
    result = kel("rasterize", path, *GRID, "--per-feature", "-o", "cells.npz", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "cells.npz") as d:
        feature, row, col, fraction = d["feature"], d["row"], d["col"], d["fraction"]
        assert tuple(d["shape"]) == (90, 180)
        np.testing.assert_allclose(d["transform"], (2.0, 0, -180, 0, -2.0, 90))
        assert list(d["names"]) == [f["properties"]["NAME"] for f in chosen]
        assert list(d["ids"]) == [f"f{i}" for i in range(len(chosen))]
    assert np.all((fraction > 0) & (fraction <= 1 + 1e-12))
    for i, f in enumerate(chosen):
        shape = shapely_geometry.shape(f["geometry"])
        mine = feature == i
        assert fraction[mine].sum() == pytest.approx(shape.area / CELL, rel=1e-9)
        # Where the cells lie, not only how many: rows run from the top.
        x = -180 + 2.0 * (col[mine] + 0.5)
        y = 90 - 2.0 * (row[mine] + 0.5)
        w = fraction[mine] / fraction[mine].sum()
        c = shape.centroid
        assert abs(w @ x - c.x) < 1.0 and abs(w @ y - c.y) < 1.0, f["properties"]["NAME"]


def test_burn_sums_value_times_coverage(some, tmp_path, kel):
    path, chosen = some
    result = kel("rasterize", path, *GRID, "--burn", "weight", "--dtype", "float64", "-o", "b.npz",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with np.load(tmp_path / "b.npz") as d:
        grid = d["occupancy"]
    assert grid.shape == (180, 90)  # x, y: the layout of every other grid the command writes
    values = [f["properties"]["weight"] for f in chosen]
    expected = np.zeros((90, 180))
    cells = geo.coverage(chosen, (90, 180), (2.0, 0, -180, 0, -2.0, 90))
    np.add.at(expected, (cells.row, cells.col), np.take(values, cells.feature) * cells.fraction)
    np.testing.assert_allclose(grid.T[::-1], expected, atol=1e-12)
    total = sum(v * shapely_geometry.shape(f["geometry"]).area for v, f in zip(values, chosen))
    assert grid.sum() * CELL == pytest.approx(total, rel=1e-9)


def test_tif_has_the_grid_and_its_place(some, tmp_path, kel):
    rasterio = pytest.importorskip("rasterio")
    path, _ = some
    assert kel("rasterize", path, *GRID, "--dtype", "float64", "-o", "a.npz", cwd=tmp_path).returncode == 0
    result = kel("rasterize", path, *GRID, "--dtype", "float64", "-o", "a.tif", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    with np.load(tmp_path / "a.npz") as d:
        grid = d["occupancy"]
    with rasterio.open(tmp_path / "a.tif") as tif:
        assert tif.crs.to_epsg() == 4326
        assert tuple(tif.transform)[:6] == pytest.approx((2.0, 0, -180, 0, -2.0, 90))
        np.testing.assert_array_equal(tif.read(1), grid.T[::-1])


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_per_feature_tif_has_a_band_per_feature(some, tmp_path, dtype, kel):
    rasterio = pytest.importorskip("rasterio")
    path, chosen = some
    assert kel("rasterize", path, *GRID, "--per-feature", "-o", "cells.npz", cwd=tmp_path).returncode == 0
    result = kel("rasterize", path, *GRID, "--dtype", dtype, "--per-feature", "-o", "bands.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "a band per feature" in result.stdout
    lists = np.load(tmp_path / "cells.npz")
    with rasterio.open(tmp_path / "bands.tif") as tif:
        assert tif.count == len(chosen)
        assert tif.crs.to_epsg() == 4326
        assert tuple(tif.transform)[:6] == pytest.approx(tuple(lists["transform"]))
        assert [d.split(" (")[1].rstrip(")") for d in tif.descriptions] == \
            [f["properties"]["NAME"] for f in chosen]
        for i in range(len(chosen)):
            expected = np.zeros(tuple(lists["shape"]), dtype)
            mine = lists["feature"] == i
            expected[lists["row"][mine], lists["col"][mine]] = lists["fraction"][mine]
            np.testing.assert_array_equal(tif.read(i + 1), expected)


LOOPS = {"loops": [[[0, 0], [1, 0], [1, 1]]]}

# (arguments after the input, input: "some" or "loops", exit status, fragments of the one line)
ERRORS = [
    (["--burn", "nope"], "some", 1, ["feature 0 (", "'nope'"]),
    (["--burn", "NAME"], "some", 1, ["feature 0 (", "'NAME'", "not a number"]),
    (["--per-feature"], "loops", 1, ["--per-feature", "GeoJSON"]),
    (["--burn", "weight"], "loops", 1, ["--burn", "GeoJSON"]),
    (["--per-feature", "--burn", "weight"], "some", 2, ["--per-feature and --burn"]),
    (["--per-feature", "--method", "mc"], "some", 2, ["--method mc"]),
    (["--burn", "weight", "--features", "union"], "some", 2, ["--features union"]),
    (["--per-feature", "-o", "x.npy"], "some", 2, ["--per-feature"]),
    (["-o", "x.tif", "--no-rasterio"], "some", 1, ["rasterio", "kel_ext[geo]"]),
]


@pytest.mark.parametrize("args, source, status, fragments", ERRORS,
                         ids=[" ".join(e[0]) + f" ({e[1]})" for e in ERRORS])
def test_errors_are_one_line(some, tmp_path, kel, args, source, status, fragments):
    # "--no-rasterio" (not an option of the command): rasterio fails to import, as if not installed.
    missing = ("rasterio",) if "--no-rasterio" in args else ()
    args = [a for a in args if a != "--no-rasterio"]
    if source == "loops":
        path = tmp_path / "loops.json"
        path.write_text(json.dumps(LOOPS))
    else:
        path = some[0]
    result = kel("rasterize", path, "-r", 16, *args, cwd=tmp_path, missing=missing)
    assert result.returncode == status, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kel: error: ") and "Traceback" not in result.stderr
    for fragment in fragments:
        assert fragment in lines[0], lines[0]
    assert not [p for p in tmp_path.iterdir() if p.suffix in (".npz", ".npy", ".tif")]
