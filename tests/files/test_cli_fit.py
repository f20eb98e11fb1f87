"""The grid `kel rasterize` fits around a shape (no --bounds): every part inside it, countries
split at the antimeridian kept together, far parts named, and the area --per-feature reports."""

import json
import re

import numpy as np
import pytest
from meshdata import DATA

from kel import cli
from kel.geo import _fit as fit

shapely_geometry = pytest.importorskip("shapely.geometry")

WORLD = json.loads((DATA / "polygons" / "world_110m.geojson").read_text())["features"]


def country(name):
    return next(f for f in WORLD if f["properties"]["NAME"] == name)


def collection(*features):
    return {"type": "FeatureCollection", "features": list(features)}


def square(name, x, y, side):
    ring = [[x, y], [x + side, y], [x + side, y + side], [x, y + side], [x, y]]
    return {"type": "Feature", "properties": {"NAME": name}, "geometry": {"type": "Polygon", "coordinates": [ring]}}


def area(document):
    features = document["features"] if document["type"] == "FeatureCollection" else [document]
    return sum(shapely_geometry.shape(f["geometry"]).area for f in features)


def run(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def warnings_of(err):
    return [line for line in err.splitlines() if line.startswith("kel: warning: ")]


def grid_area(path):
    """The grid's covered area in the file's units, and its bounds."""
    with np.load(path) as d:
        bounds, grid = d["bounds"], d["occupancy"]
    cell = np.prod((bounds[:, 1] - bounds[:, 0]) / grid.shape)
    return grid.sum(dtype=np.float64) * cell, bounds


UNSPLIT = {"type": "Feature", "properties": {"NAME": "Across"}, "geometry": {"type": "Polygon", "coordinates": [
    [[178, -10], [-178, -10], [-178, -8], [178, -8], [178, -10]]]}}

# (document, fragments of each warning, one list per line; the longitudes the grid must lie within)
FITS = [
    pytest.param(lambda: collection(country("Fiji")),
                 [["across the antimeridian", "feature 0 (Fiji), polygon 2 is taken 360 degrees east",
                   "177.285 to 180.2"]], (177, 181), id="fiji"),
    pytest.param(lambda: collection(country("Russia")),
                 [["across the antimeridian", "feature 0 (Russia), polygons 11 and 12 are taken 360 degrees east"]],
                 (10, 200), id="russia-chukotka"),
    pytest.param(lambda: collection(country("France")),
                 [["feature 0 (France), polygon 0 (x -54.5", "far from the rest", "--bounds="]], None,
                 id="france-guiana"),
    pytest.param(lambda: collection(country("South Africa"), square("Stray", 100, 60, 0.2)),
                 [["feature 1 (Stray) (x 100 to 100.2", "far from the rest"]], None, id="far-island"),
    # A feature beyond longitudes and latitudes (in other units): nothing moved, the one far part named.
    pytest.param(lambda: collection(*WORLD, square("Stray", 2000, 1000, 1.0)),
                 [["feature 177 (Stray)", "far from the rest"]], None, id="world-and-a-stray-feature"),
    pytest.param(lambda: UNSPLIT, [["feature 0 (Across) crosses the antimeridian unsplit"]], None,
                 id="unsplit-polygon"),
    pytest.param(lambda: collection(country("South Africa")), [], (15, 34), id="south-africa"),
    pytest.param(lambda: collection(country("United States of America")), [], None, id="usa-alaska-hawaii"),
    pytest.param(lambda: collection(*WORLD), [], (-190, 190), id="world"),
]


@pytest.mark.parametrize("make, expected, within", FITS)
def test_fitted_grid_holds_every_part(tmp_path, capsys, make, expected, within):
    document = make()
    path = tmp_path / "shape.geojson"
    path.write_text(json.dumps(document))
    status, out, err = run(capsys, "rasterize", path, "-r", 128, "--dtype", "float64", "-o", tmp_path / "g.npz")
    assert status == 0, err
    lines = warnings_of(err)
    assert len(lines) == len(expected), err
    for fragments in expected:
        assert sum(all(f in line for f in fragments) for line in lines) == 1, err
    covered, bounds = grid_area(tmp_path / "g.npz")
    assert covered == pytest.approx(area(document), rel=1e-6)  # nothing left out
    if within is not None:
        assert within[0] <= bounds[0, 0] and bounds[0, 1] <= within[1], bounds


def test_the_suggested_bounds_fit_the_rest(tmp_path, capsys):
    main, stray = country("South Africa"), square("Stray", 100, 60, 0.2)
    path = tmp_path / "shape.geojson"
    path.write_text(json.dumps(collection(main, stray)))
    status, _, err = run(capsys, "rasterize", path, "-o", tmp_path / "a.npz")
    assert status == 0, err
    suggested = re.search(r"--bounds=(\S+)", err).group(1)
    status, out, err = run(capsys, "rasterize", path, "--dtype", "float64", f"--bounds={suggested}",
                           "-o", tmp_path / "b.npz")
    assert status == 0 and not warnings_of(err)
    assert err.splitlines() == ["kel: note: " + f"{path}: feature 1 (Stray) reaches outside --bounds: "
                                "the grid holds only what lies within them"]
    covered, bounds = grid_area(tmp_path / "b.npz")
    assert covered == pytest.approx(area(collection(main)), rel=1e-9)
    # The fit of the rest alone: square cells, the rest's longest side filling the grid less the margin.
    side = bounds[:, 1] - bounds[:, 0]
    assert side[0] == pytest.approx(side[1], rel=0.02)  # rounded out to a tenth of a degree
    west, south, east, north = shapely_geometry.shape(main["geometry"]).bounds
    assert max(east - west, north - south) / side[0] == pytest.approx(0.95, abs=0.015)


@pytest.mark.parametrize("bounds, polygons, note", [
    pytest.param("177,181,-19,-15", [0, 1, 2], None, id="past-180-moves-the-west-part"),
    pytest.param("177,180,-19,-15", [0, 1], "feature 0 (Fiji), polygon 2 reaches outside --bounds",
                 id="up-to-180-cuts-it-off"),
    pytest.param("-180,180,-19,-15", [0, 1, 2], None, id="whole-globe-as-the-file-has-it"),
])
def test_bounds_and_the_antimeridian(tmp_path, capsys, bounds, polygons, note):
    fiji = country("Fiji")
    path = tmp_path / "fiji.geojson"
    path.write_text(json.dumps(collection(fiji)))
    status, _, err = run(capsys, "rasterize", path, f"--bounds={bounds}", "-r", 64, "--dtype", "float64",
                         "-o", tmp_path / "g.npz")
    assert status == 0 and not warnings_of(err), err
    assert err == ("" if note is None else f"kel: note: {path}: {note}: the grid holds only what lies within them\n")
    parts = shapely_geometry.shape(fiji["geometry"]).geoms
    covered, _ = grid_area(tmp_path / "g.npz")
    assert covered == pytest.approx(sum(parts[i].area for i in polygons), rel=1e-9)


def test_moved_parts_agree_across_outputs(tmp_path, capsys):
    rasterio = pytest.importorskip("rasterio")
    path = tmp_path / "fiji.geojson"
    path.write_text(json.dumps(collection(country("Fiji"))))
    common = ("rasterize", path, "-r", 200, "--dtype", "float64", "-q")
    assert run(capsys, *common, "-o", tmp_path / "g.npz")[0] == 0
    assert run(capsys, *common, "-o", tmp_path / "g.tif")[0] == 0
    assert run(capsys, *common, "--per-feature", "-o", tmp_path / "c.npz")[0] == 0
    with np.load(tmp_path / "g.npz") as d:
        grid = d["occupancy"].T[::-1]  # rows from the top, as the other two lay them
    with np.load(tmp_path / "c.npz") as d:
        cells = np.zeros(tuple(d["shape"]))
        np.add.at(cells, (d["row"], d["col"]), d["fraction"])
        transform = tuple(d["transform"])
    with rasterio.open(tmp_path / "g.tif") as tif:
        np.testing.assert_array_equal(tif.read(1), grid)
        assert tuple(tif.transform)[:6] == pytest.approx(transform, rel=1e-12)
    assert 177 < transform[2] and 180 < transform[2] + 200 * transform[0] < 181
    np.testing.assert_allclose(cells, grid, atol=1e-9)


def test_world_countries_alone(tmp_path):
    """The rule on real data: only the countries split at the antimeridian are moved, and
    only France (French Guiana, across the Atlantic) has a part far from the rest."""
    moved, far = [], []
    for feature in WORLD:
        path = tmp_path / "one.geojson"
        path.write_text(json.dumps(collection(feature)))
        parts, geojson = fit.json_parts(path)
        assert geojson and fit.is_geographic(parts)
        cut = fit.antimeridian_cut(parts)
        if cut is not None:
            moved.append(feature["properties"]["NAME"])
            parts = [p.moved(cut) for p in parts]
        if fit.stretch(parts) is not None:
            far.append(feature["properties"]["NAME"])
    assert sorted(moved) == ["Fiji", "Russia"] and far == ["France"]


# --per-feature: the covered area of all features, in the file's units.
NAMES = ("South Africa", "Japan", "Indonesia", "Chile", "Fiji", "Russia")


def scaled(coordinates, factor):
    if coordinates and isinstance(coordinates[0], (int, float)):
        return [c * factor for c in coordinates]
    return [scaled(c, factor) for c in coordinates]


@pytest.mark.parametrize("grid", [
    pytest.param(lambda s: (f"--bounds={-180 * s},{180 * s},{-90 * s},{90 * s}", "-r", "180,90"), id="2-degrees"),
    pytest.param(lambda s: (f"--bounds={-180 * s},{180 * s},{-90 * s},{90 * s}", "--pitch", 0.05 * s),
                 id="7200x3600"),
    pytest.param(lambda s: ("-r", 1000), id="fitted"),
])
@pytest.mark.parametrize("scale, unit", [(1, "square degrees"), (100_000, "square units of the file")],
                         ids=["degrees", "metres"])
def test_per_feature_area_is_the_features_area(tmp_path, capsys, grid, scale, unit):
    # The same shapes in other units are no longer longitudes and latitudes.
    chosen = [{**f, "geometry": {**f["geometry"], "coordinates": scaled(f["geometry"]["coordinates"], scale)}}
              for f in map(country, NAMES)]
    path = tmp_path / "some.geojson"
    path.write_text(json.dumps(collection(*chosen)))
    status, out, err = run(capsys, "rasterize", path, *grid(scale), "--per-feature", "-o", tmp_path / "c.npz")
    assert status == 0, err
    printed = re.search(r"area (\S+) (square [a-z ]+?) ->", out)
    assert printed.group(2) == unit
    assert float(printed.group(1)) == pytest.approx(area(collection(*chosen)), rel=1e-5)


# --------------------------------------------------- one longitude rule with kel.geo


def test_fiji_on_the_commands_grid_through_kel_geo(tmp_path, capsys):
    """The grid the command fits around Fiji runs past 180; kel.geo, given the file's own
    longitudes on that grid, finds every island, as the command's grid holds them."""
    import kel.geo as geo

    fiji = country("Fiji")
    path = tmp_path / "fiji.geojson"
    path.write_text(json.dumps(collection(fiji)))
    status, _, err = run(capsys, "rasterize", path, "-r", 200, "--dtype", "float64", "-o", tmp_path / "g.npz")
    assert status == 0, err
    with np.load(tmp_path / "g.npz") as d:
        grid, bounds = d["occupancy"].T[::-1], d["bounds"]  # rows from the top
    (x0, x1), (y0, y1) = bounds
    rows, cols = grid.shape
    transform = ((x1 - x0) / cols, 0.0, x0, 0.0, -(y1 - y0) / rows, y1)
    assert x1 > 180
    cells = geo.coverage(fiji, (rows, cols), transform)
    assert cells.fraction.sum() * transform[0] * -transform[4] == pytest.approx(area(fiji), rel=1e-12)
    np.testing.assert_allclose(geo.rasterize(fiji, (rows, cols), transform), grid, atol=1e-12)


@pytest.mark.parametrize("extra", [(), ("--per-feature",)], ids=["grid", "per-feature"])
def test_a_grid_over_0_to_360_is_the_globe_rolled(tmp_path, capsys, extra):
    path = tmp_path / "world.geojson"
    path.write_text(json.dumps(collection(*WORLD)))

    def coverage(bounds, name):
        status, _, err = run(capsys, "rasterize", path, f"--bounds={bounds}", "-r", "360,180", "--dtype", "float64",
                             *extra, "-o", tmp_path / name)
        assert status == 0 and not warnings_of(err), err
        with np.load(tmp_path / name) as d:
            if not extra:
                return d["occupancy"]
            out = np.zeros(tuple(d["shape"]))
            np.add.at(out, (d["row"], d["col"]), d["fraction"])
            return out.T[::-1]  # x first, y up, as the grid

    plain, turned = coverage("-180,180,-90,90", "a.npz"), coverage("0,360,-90,90", "b.npz")
    np.testing.assert_allclose(turned, np.roll(plain, -180, axis=0), atol=1e-12)
    assert turned.sum() == pytest.approx(area(collection(*WORLD)), rel=1e-9)


# ------------------------------------------------------------- the default fit


def arctic():
    return collection(square("Arctic", -30.0, 80.0, 9.5))


def metres():
    """Antarctica in other units: no longer degrees, nothing held to the poles."""
    f = country("Antarctica")
    return collection({**f, "geometry": {**f["geometry"], "coordinates": scaled(f["geometry"]["coordinates"], 1e5)}})


# (document, -r, expected shape (x, y) or None, whether in degrees)
DEFAULT_FITS = [
    pytest.param(lambda: collection(*WORLD), "256", (256, 128), True, id="world"),
    pytest.param(lambda: collection(*WORLD), "333", None, True, id="world-odd-cells"),
    pytest.param(lambda: collection(*WORLD), "300,100", (300, 100), True, id="world-cells-per-axis"),
    pytest.param(lambda: collection(country("Greenland")), "128", None, True, id="greenland"),
    pytest.param(lambda: collection(country("Antarctica")), "128", None, True, id="antarctica"),
    pytest.param(arctic, "64", None, True, id="up-to-89.5-north"),
    pytest.param(lambda: collection(country("Chile")), "128", None, True, id="tall-chile"),
    pytest.param(metres, "128", None, False, id="metres"),
]


@pytest.mark.parametrize("make, resolution, shape, degrees", DEFAULT_FITS)
def test_default_fit_is_a_real_grid(tmp_path, capsys, make, resolution, shape, degrees):
    """Without --bounds the grid lies over the data's box with square cells, the longest side
    taking -r cells; in degrees it stays within the globe."""
    document = make()
    path = tmp_path / "shape.geojson"
    path.write_text(json.dumps(document))
    status, out, err = run(capsys, "rasterize", path, "-r", resolution, "--dtype", "float64", "-o", tmp_path / "g.npz")
    assert status == 0, err
    with np.load(tmp_path / "g.npz") as d:
        grid, bounds = d["occupancy"], d["bounds"]
    cell = (bounds[:, 1] - bounds[:, 0]) / grid.shape
    if shape is not None:
        assert grid.shape == shape
    if "," not in resolution:
        assert max(grid.shape) in (int(resolution), int(resolution) + 1)
        assert cell[0] == pytest.approx(cell[1], rel=1e-12)
    boxes = np.array([shapely_geometry.shape(f["geometry"]).bounds for f in document["features"]])
    lo, hi = boxes[:, :2].min(axis=0), boxes[:, 2:].max(axis=0)
    assert np.all(bounds[:, 0] <= lo) and np.all(hi <= bounds[:, 1])  # the data inside
    if degrees:
        assert -90 <= bounds[1, 0] and bounds[1, 1] <= 90 and bounds[0, 1] - bounds[0, 0] <= 360 + 1e-9
    else:
        assert bounds[1, 0] < -90 * 1e5 and bounds[0, 1] - bounds[0, 0] > 360 * 1e5  # a border all round
    # The summary's area is the file's, as is the grid's.
    printed = float(re.search(r"area (\S+) \(shape's (\S+)\)", out).group(1))
    assert printed == pytest.approx(area(document), rel=1e-6)
    assert grid.sum() * cell.prod() == pytest.approx(area(document), rel=1e-9)


@pytest.mark.parametrize("flags", [
    pytest.param((), id="fitted"),
    pytest.param(("--pitch", "0.25"), id="pitch"),
    pytest.param(("--bounds=10,40,-40,-20", "-r", "90,60"), id="bounds"),
    pytest.param(("--bounds=10,40,-40,-20", "--pitch", "0.5"), id="bounds-pitch"),
    pytest.param(("--margin", "0.5"), id="wide-margin"),
])
def test_summary_area_is_in_the_files_units_whatever_the_flags(tmp_path, capsys, flags):
    document = collection(country("South Africa"))
    path = tmp_path / "zaf.geojson"
    path.write_text(json.dumps(document))
    status, out, err = run(capsys, "rasterize", path, *flags, "--dtype", "float64", "-o", tmp_path / "g.npz")
    assert status == 0, err
    measured, own = map(float, re.search(r"area (\S+) \(shape's (\S+)\)", out).groups())
    assert measured == pytest.approx(area(document), rel=1e-5) and own == pytest.approx(area(document), rel=1e-5)
