"""Zonal statistics against exactextract's, and their gradient against finite differences."""

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

affine = pytest.importorskip("affine")
Affine = affine.Affine

NAMES = ["France", "Switzerland", "Austria", "Italy", "Germany"]
STATS = list(geo.STATS)


def exactextract_stats(features, raster, transform, nodata):
    ee = pytest.importorskip("exactextract")
    from exactextract.raster import NumPyRasterSource

    rows, cols = raster.shape
    a, _, c, _, e, f = tuple(transform)[:6]
    source = NumPyRasterSource(raster, c, f + e * rows, c + a * cols, f, nodata=nodata)
    found = ee.exact_extract(source, features, STATS, output="geojson")
    return {s: np.array([r["properties"][s] for r in found], dtype=np.float64) for s in STATS}


@pytest.mark.parametrize("transform, out_shape, nodata", [
    (Affine(0.1, 0, 0, 0, -0.1, 52), (120, 170), None),
    (Affine(0.37, 0, -3.1, 0, -0.29, 55.3), (50, 60), -9999.0),
    (Affine(1.0, 0, -5, 0, -1.0, 56), (20, 25), None),  # cells larger than Switzerland's edges
], ids=["0.1deg", "odd-steps-nodata", "1deg"])
def test_stats_match_exactextract(world, transform, out_shape, nodata):
    rng = np.random.default_rng(7)
    raster = rng.normal(10, 3, size=out_shape)
    if nodata is not None:
        raster[rng.random(out_shape) < 0.2] = nodata
    features = [country(world, n) for n in NAMES]
    got = geo.zonal_stats(features, raster, transform, nodata=nodata)
    expected = exactextract_stats(features, raster, transform, nodata)
    for s in STATS:
        # exactextract's fractions are single precision
        np.testing.assert_allclose(got[s], expected[s], rtol=1e-5, atol=1e-5, err_msg=s)


def test_masked_and_nan_cells_count_as_missing(world):
    transform, out_shape = Affine(0.1, 0, 0, 0, -0.1, 52), (120, 170)
    raster = np.random.default_rng(3).normal(size=out_shape)
    missing = np.zeros(out_shape, bool)
    missing[40:60] = True
    features = [country(world, n) for n in NAMES]
    by_nodata = geo.zonal_stats(features, np.where(missing, -1e30, raster), transform, nodata=-1e30)
    by_nan = geo.zonal_stats(features, np.where(missing, np.nan, raster), transform)
    by_mask = geo.zonal_stats(features, np.ma.masked_array(raster, missing), transform)
    for s in STATS:
        np.testing.assert_allclose(by_nan[s], by_nodata[s], err_msg=s)
        np.testing.assert_allclose(by_mask[s], by_nodata[s], err_msg=s)


def _finite_differences(polygon, raster, transform, h=1e-6):
    def weighted_sum(coords):
        return geo.zonal_stats(polygon_of(coords), raster, transform, stats="sum")["sum"][0]

    coords = np.array(polygon["coordinates"][0], dtype=np.float64)[:-1]
    out = np.zeros_like(coords)
    for i in range(len(coords)):
        for k in range(2):
            up, down = coords.copy(), coords.copy()
            up[i, k] += h
            down[i, k] -= h
            out[i, k] = (weighted_sum(up) - weighted_sum(down)) / (2 * h)
    return out


def polygon_of(coords, clockwise=False):
    ring = np.vstack([coords, coords[:1]])
    return {"type": "Polygon", "coordinates": [(ring[::-1] if clockwise else ring).tolist()]}


@pytest.mark.parametrize("transform", [Affine(0.5, 0, 10, 0, -0.25, 3), (1.0, 0, 0, 0, 1.0, -2),
                                       Affine(0.3, 0, 10.05, 0, -0.7, 3.1)],
                         ids=["north-up", "south-up", "odd"])
@pytest.mark.parametrize("clockwise", [False, True], ids=["ccw", "cw"])
def test_gradient_of_weighted_sum_matches_finite_differences(transform, clockwise):
    rng = np.random.default_rng(11)
    raster = rng.normal(size=(9, 8))
    t = transform if isinstance(transform, Affine) else Affine(*transform)
    # A star in the middle of the grid, vertices off the cell lines (one-sided derivatives there).
    angles = np.linspace(0, 2 * np.pi, 9)[:-1] + 0.1
    radius = np.where(np.arange(8) % 2 == 0, 3.3, 1.7)
    cells = np.stack([4.1 + radius * np.cos(angles), 4.6 + radius * np.sin(angles)], axis=1)
    coords = np.array([t @ (col, row) for col, row in cells])
    polygon = polygon_of(coords, clockwise)
    got = geo.zonal_stats(polygon, raster, transform, stats=["sum"], gradient=True)
    vertices = got["vertices"][0]
    expected = _finite_differences(polygon_of(vertices), raster, transform)
    np.testing.assert_allclose(got["gradient"][0], expected, atol=1e-6 * np.abs(expected).max())


def test_gradient_is_per_feature_and_blind_to_missing_cells():
    transform = Affine(1, 0, 0, 0, -1, 10)
    raster = np.arange(100.0).reshape(10, 10)
    a = polygon_of(np.array([[1.2, 1.3], [4.7, 1.1], [4.4, 4.6], [1.1, 4.2]]))
    b = polygon_of(np.array([[5.2, 5.3], [8.7, 5.1], [8.4, 8.6], [5.1, 8.2]]))
    both = geo.zonal_stats([a, b], raster, transform, stats=[], gradient=True)
    alone = geo.zonal_stats(b, raster, transform, stats=[], gradient=True)
    np.testing.assert_allclose(both["gradient"][1], alone["gradient"][0])
    far = raster.copy()
    far[:, [0, 9]] = -1  # columns no feature reaches
    shifted = geo.zonal_stats([a, b], far, transform, stats=[], gradient=True, nodata=-1)
    for g, h in zip(both["gradient"], shifted["gradient"]):
        np.testing.assert_allclose(g, h)


@pytest.mark.parametrize("name", ["Fiji", "Russia", "Indonesia", "Switzerland"])
def test_gradient_over_polygon_windows_equals_bounding_window(world, name):
    # Fiji and Russia lie on both sides of the grid: their polygon windows
    # leave out the width between, which must hold no derivative.
    from kel.geo._grid import raster_grid
    from kel.geo._shapes import features
    from kel.geo._windows import band_gradient, feature_bands, place

    transform, out_shape = Affine(1.0, 0, -180, 0, -1.0, 90), (180, 360)
    raster = np.random.default_rng(5).normal(size=out_shape)
    feature = country(world, name)
    got = geo.zonal_stats(feature, raster, transform, stats=[], gradient=True)["gradient"][0]
    grid = raster_grid(out_shape, transform)
    expected = np.zeros_like(got)
    for p, (r0, r1, c0, c1) in feature_bands(place(grid, features([feature]))):
        expected += band_gradient(grid, p, (r0, r1, c0, c1), raster[r0:r1, c0:c1])
    assert np.abs(expected).max() > 0
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("op", ["mean", "weighted_sum", "weighted_mean"])
def test_gradients_of_the_other_linear_operations_match_finite_differences(op):
    rng = np.random.default_rng(13)
    raster, weights = rng.normal(size=(9, 8)), rng.uniform(0.5, 2.0, size=(9, 8))
    raster[2, 3] = np.nan  # a missing cell inside: left out of the value and of its derivative
    transform = Affine(0.5, 0, 10, 0, -0.25, 3)
    angles = np.linspace(0, 2 * np.pi, 9)[:-1] + 0.1
    radius = np.where(np.arange(8) % 2 == 0, 3.3, 1.7)
    cells = np.stack([4.1 + radius * np.cos(angles), 4.6 + radius * np.sin(angles)], axis=1)
    coords = np.array([transform @ (col, row) for col, row in cells])
    got = geo.zonal_stats(polygon_of(coords), raster, transform, [op], weights=weights, gradient=True)

    def value(c):
        return geo.zonal_stats(polygon_of(c), raster, transform, [op], weights=weights)[op][0]

    h, expected = 1e-6, np.zeros_like(coords)
    for i in range(len(coords)):
        for k in range(2):
            up, down = coords.copy(), coords.copy()
            up[i, k] += h
            down[i, k] -= h
            expected[i, k] = (value(up) - value(down)) / (2 * h)
    np.testing.assert_allclose(got[f"gradient_{op}"][0], expected, atol=1e-6 * np.abs(expected).max())
