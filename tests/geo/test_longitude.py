"""Longitudes go round the globe: each polygon counts at every turn of 360 degrees that meets
the grid, whichever way the grid and the file write longitudes."""

import warnings

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

shapely_geometry = pytest.importorskip("shapely.geometry")


def transform(step, west, north):
    return (step, 0.0, west, 0.0, -step, north)


def dense(cells, out_shape):
    out = np.zeros(out_shape)
    np.add.at(out, (cells.row, cells.col), cells.fraction)
    return out


def polygon(*ring):
    return {"type": "Polygon", "coordinates": [list(ring) + [ring[0]]]}


@pytest.mark.parametrize("west, roll", [
    pytest.param(0.0, 360, id="0-to-360"),
    pytest.param(-360.0, 360, id="-360-to-0"),
    pytest.param(-90.0, -180, id="-90-to-270"),
])
def test_any_turn_of_the_grid_is_the_same_coverage_rolled(world, west, roll):
    out_shape = (360, 720)
    plain = geo.coverage(world, out_shape, transform(0.5, -180.0, 90.0))
    turned = geo.coverage(world, out_shape, transform(0.5, west, 90.0))
    expected = np.roll(dense(plain, out_shape), roll, axis=1)
    np.testing.assert_allclose(dense(turned, out_shape), expected, rtol=0, atol=1e-12)
    # Feature by feature the same area: nothing lost at the seam, nothing counted twice.
    for i in (0, 18, 159):  # Fiji, Russia, Antarctica (across the seam of some of these grids)
        assert turned.fraction[turned.feature == i].sum() == pytest.approx(
            plain.fraction[plain.feature == i].sum(), rel=1e-12)


def test_grid_wider_than_the_globe_holds_each_place_at_each_turn(world):
    """Over 0 to 720 every polygon lies twice, the second copy 360 degrees east of the first."""
    chosen = [country(world, n) for n in ("Fiji", "Brazil", "Russia")]
    out_shape = (180, 720)
    grid = geo.rasterize(chosen, out_shape, transform(1.0, 0.0, 90.0))
    np.testing.assert_allclose(grid[:, 360:], grid[:, :360], atol=1e-12)
    area = sum(shapely_geometry.shape(f["geometry"]).area for f in chosen)
    assert grid.sum() == pytest.approx(2 * area, rel=1e-12)


def test_fiji_on_a_grid_past_180_has_its_whole_area(world):
    """The grid `kel rasterize` fits around Fiji (174 to 182 degrees): the western islands,
    written near -180 by the file, lie past 180 on it."""
    fiji = country(world, "Fiji")
    step = 0.05
    cells = geo.coverage(fiji, (200, 162), transform(step, 174.1, -12.0))
    assert cells.fraction.sum() * step**2 == pytest.approx(shapely_geometry.shape(fiji["geometry"]).area, rel=1e-12)
    assert cells.col.max() * step + 174.1 > 180.0  # the islands past 180, where they lie on this grid


def test_gradient_adds_up_over_the_copies():
    """A polygon across longitude 0 on a grid over 0 to 360 lies in two copies, one at each
    end: its gradient is the one on a grid over -180 to 180 with the raster rolled."""
    shape = polygon([-3.3, -1.1], [2.6, -2.2], [1.9, 2.8], [-2.4, 1.7])
    out_shape = (40, 720)
    raster = np.random.default_rng(5).normal(size=out_shape)
    plain = geo.zonal_stats(shape, raster, transform(0.5, -180.0, 10.0), gradient=True)
    turned = geo.zonal_stats(shape, np.roll(raster, 360, axis=1), transform(0.5, 0.0, 10.0), gradient=True)
    assert turned["sum"][0] == pytest.approx(plain["sum"][0], rel=1e-12)
    np.testing.assert_array_equal(turned["vertices"][0], plain["vertices"][0])
    np.testing.assert_allclose(turned["gradient"][0], plain["gradient"][0], rtol=1e-9, atol=1e-12)


class _Crs:
    def __init__(self, geographic):
        self.is_geographic = geographic


class _Grid:
    """A grid object with a CRS of its own, as rasterio's datasets have."""

    def __init__(self, crs):
        self.crs, self.transform, self.shape = crs, transform(1.0, 0.0, 10.0), (20, 360)


# (what decides, the shape, whether longitudes go round)
RULES = [
    pytest.param({}, [[-10, 0], [-5, 0], [-5, 5], [-10, 5]], True, id="degrees-without-crs"),
    pytest.param({}, [[-300, 0], [-295, 0], [-295, 5], [-300, 5]], False, id="beyond-degrees-without-crs"),
    pytest.param({"geographic": False}, [[-10, 0], [-5, 0], [-5, 5], [-10, 5]], False, id="told-not-geographic"),
    pytest.param({"geographic": True}, [[-370, 0], [-365, 0], [-365, 5], [-370, 5]], True, id="told-geographic"),
    pytest.param({"crs": False}, [[-10, 0], [-5, 0], [-5, 5], [-10, 5]], False, id="projected-crs"),
    pytest.param({"crs": True}, [[-370, 0], [-365, 0], [-365, 5], [-370, 5]], True, id="geographic-crs"),
    pytest.param({"crs": "EPSG:4326"}, [[-370, 0], [-365, 0], [-365, 5], [-370, 5]], True, id="crs-by-name"),
    pytest.param({"frame": "EPSG:3857"}, [[-10, 0], [-5, 0], [-5, 5], [-10, 5]], False, id="geodataframe-in-metres"),
    pytest.param({"frame": "EPSG:4326"}, [[-10, 0], [-5, 0], [-5, 5], [-10, 5]], True, id="geodataframe-in-degrees"),
]


@pytest.mark.parametrize("how, ring, turns", RULES)
def test_what_makes_longitudes_go_round(how, ring, turns):
    """The square lies west of a grid over 0 to 360: only a turn of the globe brings it in."""
    shape = polygon(*ring)
    if "frame" in how:
        gpd = pytest.importorskip("geopandas")
        frame = gpd.GeoDataFrame(geometry=[shapely_geometry.shape(shape)], crs=how["frame"])
        cells = geo.coverage(frame, (20, 360), transform(1.0, 0.0, 10.0))
    elif "crs" in how:
        crs = how["crs"] if isinstance(how["crs"], str) else _Crs(how["crs"])
        if isinstance(crs, str):
            pytest.importorskip("rasterio")
        cells = geo.coverage(shape, None, _Grid(crs))
    else:
        cells = geo.coverage(shape, (20, 360), transform(1.0, 0.0, 10.0), **how)
    assert cells.fraction.sum() == pytest.approx(25.0 if turns else 0.0, abs=1e-9)


@pytest.mark.parametrize("shape, warned", [
    pytest.param(polygon([178, -10], [-178, -10], [-178, -8], [178, -8]), True, id="across-unsplit"),
    pytest.param(polygon([-180, -90], [180, -90], [180, -80], [-180, -80]), False, id="band-along-the-pole"),
    pytest.param(polygon([170, -10], [180, -10], [180, -8], [170, -8]), False, id="up-to-180"),
])
def test_polygons_across_the_antimeridian_unsplit_are_named(shape, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        geo.coverage([shape, shape], (180, 360), transform(1.0, -180.0, 90.0))
    found = [w for w in caught if issubclass(w.category, geo.AntimeridianWarning)]
    assert len(found) == int(warned)
    if warned:
        assert "features 0, 1 of shapes cross the antimeridian unsplit" in str(found[0].message)
