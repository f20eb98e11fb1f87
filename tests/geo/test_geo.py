"""kel.geo against exactextract, rasterio and analytic areas."""

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country, exactextract_cells

affine = pytest.importorskip("affine")
Affine = affine.Affine


def box(x0, y0, x1, y1, clockwise=False):
    ring = [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]
    return {"type": "Polygon", "coordinates": [ring[::-1] if clockwise else ring]}


def box_truth(x0, y0, x1, y1, out_shape, transform):
    """Coverage of an axis-aligned box: the product of its overlaps along rows and columns."""
    a, _, c, _, e, f = tuple(transform)[:6]
    rows, cols = out_shape
    r_lo, r_hi = sorted(((y0 - f) / e, (y1 - f) / e))
    c_lo, c_hi = sorted(((x0 - c) / a, (x1 - c) / a))
    i, j = np.arange(rows), np.arange(cols)
    along_rows = np.clip(np.minimum(i + 1, r_hi) - np.maximum(i, r_lo), 0, None)
    along_cols = np.clip(np.minimum(j + 1, c_hi) - np.maximum(j, c_lo), 0, None)
    return along_rows[:, None] * along_cols[None, :]


GRIDS = {  # (out_shape, transform): global, regional cutting through countries, odd steps
    "1deg": ((180, 360), Affine(1.0, 0, -180, 0, -1.0, 90)),
    "0.25deg": ((720, 1440), Affine(0.25, 0, -180, 0, -0.25, 90)),
    "europe-0.1": ((450, 500), Affine(0.1, 0, -20, 0, -0.1, 60)),
    "alps-odd": ((143, 211), Affine(0.037, 0, 3.3, 0, -0.041, 47.1)),
}
COUNTRIES = ["France", "South Africa", "Italy", "Indonesia", "Russia", "Libya", "Switzerland", "Canada"]


def assert_matches_exactextract(features, names, out_shape, transform):
    ours = geo.coverage(features, out_shape, transform)
    cols = out_shape[1]
    for i, theirs in enumerate(exactextract_cells(features, out_shape, transform)):
        mine = ours.feature == i
        expected = np.zeros(out_shape[0] * cols)
        expected[theirs["cell_id"]] = theirs["coverage"]
        got = np.zeros_like(expected)
        got[ours.row[mine].astype(np.int64) * cols + ours.col[mine]] = ours.fraction[mine]
        np.testing.assert_allclose(got, expected, atol=1e-6, rtol=0, err_msg=names[i])


@pytest.mark.parametrize("grid", GRIDS.values(), ids=GRIDS.keys())
def test_fractions_match_exactextract(world, grid):
    assert_matches_exactextract([country(world, name) for name in COUNTRIES], COUNTRIES, *grid)


@pytest.mark.slow
def test_every_country_matches_exactextract(world):
    # Sudan's ring crosses itself; exactextract then counts cells beyond it as covered.
    features = [f for f in world["features"] if f["properties"]["NAME"] != "Sudan"]
    assert_matches_exactextract(features, [f["properties"]["NAME"] for f in features], *GRIDS["0.25deg"])


# Boxes whose edges lie on grid lines at whole degrees: the case in which the
# kernel's column walk dropped whole rows of cells.
BOXES = [
    (25, 20, 33, 22),        # every edge on a line
    (-19.5, 11, 33, 37),     # rows on lines, columns not
    (13, -7.3, 58, 61.7),    # columns on lines, rows not
    (-180, -90, 180, 90),    # the whole grid
    (170, 80, 200, 100),     # past the grid's corner
    (0.25, 0.25, 0.75, 0.5), # inside one cell
]


@pytest.mark.parametrize("bounds", BOXES)
@pytest.mark.parametrize("grid", [GRIDS["1deg"], ((360, 720), Affine(0.5, 0, -180, 0, -0.5, 90)),
                                  ((180, 360), Affine(1.0, 0, -180, 0, 1.0, -90))],
                         ids=["north-up", "half-degree", "south-up"])
@pytest.mark.parametrize("clockwise", [False, True], ids=["ccw", "cw"])
def test_boxes_on_grid_lines_are_exact(bounds, grid, clockwise):
    out_shape, transform = grid
    got = geo.rasterize(box(*bounds, clockwise=clockwise), out_shape, transform)
    np.testing.assert_allclose(got, box_truth(*bounds, out_shape, transform), atol=1e-8, rtol=0)


@pytest.mark.parametrize("transform, bounds", [
    (Affine(1.0, 0, 100, 0, -1.0, 50), (103, 43, 107, 47)),
    ((2.0, 0, 100, 0, -0.5, 50), (102, 43, 106, 47)),
    (Affine(0.5, 0, 100, 0, 0.5, 40), (103, 43, 107, 47)),
], ids=["affine", "tuple", "south-up"])
def test_same_cells_as_rasterio(transform, bounds):
    features = pytest.importorskip("rasterio.features")
    shape = box(*bounds)
    burned = features.rasterize([shape], out_shape=(20, 12), transform=transform)
    got = geo.rasterize(shape, (20, 12), transform)
    assert burned.any()
    np.testing.assert_array_equal(got > 0, burned == 1)
    np.testing.assert_allclose(got[burned == 1], 1.0, atol=1e-9)


def test_weighted_rasterize_sums_features_and_pairs():
    transform = Affine(1, 0, 0, 0, -1, 10)
    a, b = box(1, 1, 5, 5), box(3, 3, 8, 8)
    expected = 2 * geo.rasterize(a, (10, 10), transform) - 0.5 * geo.rasterize(b, (10, 10), transform)
    np.testing.assert_allclose(geo.rasterize([a, b], (10, 10), transform, values=[2, -0.5]), expected)
    np.testing.assert_allclose(geo.rasterize([(a, 2), (b, -0.5)], (10, 10), transform), expected)
    assert geo.rasterize([a, b], (10, 10), transform, dtype=np.float32).dtype == np.float32


def test_inputs_give_the_same_features(world):
    shapely = pytest.importorskip("shapely.geometry")
    transform, out_shape = Affine(0.2, 0, 5, 0, -0.2, 48), (30, 60)
    chosen = [country(world, n) for n in ("Switzerland", "Austria")]
    expected = geo.coverage({"type": "FeatureCollection", "features": chosen}, out_shape, transform)
    for shapes in ([f["geometry"] for f in chosen], [shapely.shape(f["geometry"]) for f in chosen], chosen):
        got = geo.coverage(shapes, out_shape, transform)
        for column, want in zip(got, expected):
            np.testing.assert_array_equal(column, want)


class Bounded:
    """A grid given as x-first shape and bounds."""

    def __init__(self, shape, bounds):
        self.shape, self.bounds = shape, bounds


def test_grid_with_bounds_is_a_north_up_raster():
    grid = Bounded((40, 20), ((0.0, 8.0), (-2.0, 2.0)))
    shape = box(1.1, -1.3, 6.2, 0.7)
    expected = geo.rasterize(shape, (20, 40), Affine(0.2, 0, 0, 0, -0.2, 2))
    np.testing.assert_array_equal(geo.rasterize(shape, grid), expected)
    np.testing.assert_array_equal(geo.rasterize(shape, transform=grid), expected)


def dense(cells, index, out_shape):
    """Feature ``index``'s fractions of a Coverage as a rows x cols array."""
    out = np.zeros(out_shape)
    mine = cells.feature == index
    out[cells.row[mine], cells.col[mine]] = cells.fraction[mine]
    return out


MIXED = ["Russia", "Luxembourg", "Chile", "Fiji", "Switzerland", "Austria", "Canada", "Belgium"]


@pytest.mark.parametrize("block_cells", [None, 5000], ids=["default-bands", "bands-of-3-rows"])
@pytest.mark.parametrize("workers", [2, 3])
def test_threads_change_nothing(world, monkeypatch, workers, block_cells):
    # Large features spread their bands over the threads, small ones go several at a time.
    if block_cells:
        monkeypatch.setattr("kel.geo._windows.BAND_CELLS", block_cells)
    out_shape, transform = GRIDS["0.25deg"]
    features = [country(world, n) for n in MIXED]
    one = geo.coverage(features, out_shape, transform, workers=1)
    assert np.all(np.diff(one.feature) >= 0)
    for a, b in zip(one, geo.coverage(features, out_shape, transform, workers=workers)):
        np.testing.assert_array_equal(a, b)
    listed = list(geo.iter_coverage(features, out_shape, transform, workers=workers))
    assert len(listed) == len(features)
    for i, part in enumerate(listed):
        mine = one.feature == i
        for a, b in zip(part, (column[mine] for column in one)):
            np.testing.assert_array_equal(a, b)


def test_bands_change_only_rounding(world, monkeypatch):
    out_shape, transform = GRIDS["0.25deg"]
    features = [country(world, n) for n in ("Russia", "Chile", "Fiji")]
    one = geo.coverage(features, out_shape, transform)
    # Each band walks the segments from its own first row: other bands, other roundings.
    monkeypatch.setattr("kel.geo._windows.BAND_CELLS", 5000)
    many = geo.coverage(features, out_shape, transform)
    for i in range(len(features)):
        np.testing.assert_allclose(dense(many, i, out_shape), dense(one, i, out_shape), atol=1e-11, rtol=0)


def ring(points):
    return [list(p) for p in points] + [list(points[0])]


# Parts on both sides of the 180th meridian in the same rows, one in the
# grid's first cell, a polygon with a hole and a part above it in the same
# columns (in one band of rows), and a part overlapping it (overlapping parts add up).
ISLANDS = {"type": "MultiPolygon", "coordinates": [
    [ring([(-179.8, 89.9), (-178.1, 88.2), (-179.6, 87.1)])],
    [ring([(176.3, -15.2), (179.9, -17.8), (178.1, -12.4)])],
    [ring([(-179.9, -16.1), (-178.2, -16.9), (-179.3, -14.0)])],
    [ring([(10.1, 40.3), (20.2, 40.1), (19.9, 49.8), (10.3, 50.2)]),
     ring([(12.4, 42.2), (15.1, 42.3), (14.8, 45.3)])],
    [ring([(11.2, 51.3), (18.9, 51.1), (15.1, 55.4)])],
    [ring([(18.1, 45.2), (25.3, 45.4), (24.6, 48.1)])],
]}


def dense_blocks(feature, out_shape, transform):
    """The feature over its whole bounding window, block by block, as the kernel gives it."""
    from kel.geo._grid import raster_grid
    from kel.geo._shapes import features
    from kel.geo._windows import band_coverage, feature_bands, place

    grid = raster_grid(out_shape, transform)
    out = np.zeros(out_shape)
    for p, (r0, r1, c0, c1) in feature_bands(place(grid, features([feature]))):
        out[r0:r1, c0:c1] = band_coverage(grid, p, (r0, r1, c0, c1))
    return out


@pytest.mark.parametrize("name", ["islands", "Fiji", "Russia", "Indonesia"])
@pytest.mark.parametrize("workers, block_cells, frame_cells", [
    (1, None, None),
    (2, 3000, None),  # bands of 2 rows on several threads
    (1, 3000, 10**5),  # a grid too large for one frame: each band is a frame of its own
], ids=["one-band", "bands-on-threads", "frame-per-band"])
def test_part_windows_keep_the_whole_windows_cells(world, monkeypatch, name, workers, block_cells, frame_cells):
    if block_cells:
        monkeypatch.setattr("kel.geo._windows.BAND_CELLS", block_cells)
    if frame_cells:
        monkeypatch.setattr("kel.geo._grid.MAX_UINT32", frame_cells)
    feature = ISLANDS if name == "islands" else country(world, name)
    out_shape, transform = ((360, 720), Affine(0.5, 0, -180, 0, -0.5, 90))
    whole = dense_blocks(feature, out_shape, transform)
    cells = geo.coverage(feature, out_shape, transform, workers=workers)
    assert np.all(np.diff(cells.row.astype(np.int64) * out_shape[1] + cells.col) > 0)  # sorted, no repeats
    got = dense(cells, 0, out_shape)
    kept = got > 0
    # The same bits wherever the parts are; beyond their windows only the
    # rounding of the kernel's sums (true coverage zero) is left out.
    np.testing.assert_array_equal(got[kept], whole[kept])
    assert np.abs(whole[~kept]).max() < 1e-11
    assert np.count_nonzero(whole > 1e-11) == np.count_nonzero(got > 1e-11)
    np.testing.assert_array_equal(geo.rasterize(feature, out_shape, transform, workers=workers), got)


@pytest.mark.parametrize("band_cells", [None, 3000], ids=["a-band-a-feature", "bands-of-a-few-rows"])
def test_grid_too_large_for_one_frame_scans_and_lists_as_one_frame(world, monkeypatch, band_cells):
    # Each band in a frame of its own: the statistics scanned band by band
    # (no lists), those of the lists and the gradients are the whole frame's,
    # to rounding.
    features = [country(world, n) for n in ("Italy", "Switzerland", "Austria", "Germany")]
    out_shape, transform = GRIDS["europe-0.1"]
    raster = np.random.default_rng(3).normal(10, 3, out_shape)
    ops = ["count", "sum", "mean"]
    one = geo.zonal_stats(features, raster, transform, ops, gradient=True)
    monkeypatch.setattr("kel.geo._grid.MAX_UINT32", 10**5)
    if band_cells:
        monkeypatch.setattr("kel.geo._windows.BAND_CELLS", band_cells)
    scanned = geo.zonal_stats(features, raster, transform, ops)
    listed = geo.zonal_stats(features, raster, transform, ops + ["median"], gradient=True)
    for op in ops:
        assert np.all(one[op] > 0), op
        np.testing.assert_allclose(scanned[op], one[op], rtol=1e-12, err_msg=op)
        np.testing.assert_allclose(listed[op], one[op], rtol=1e-12, err_msg=op)
    for name in ("gradient", "gradient_mean"):
        for got, want in zip(listed[name], one[name]):
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max(), err_msg=name)


def polygon_windows(feature, out_shape, step, margin=1):
    """Cells within ``margin`` of each polygon's bounding box on a global grid of ``step`` degrees."""
    geometry = feature["geometry"]
    polygons = [geometry["coordinates"]] if geometry["type"] == "Polygon" else geometry["coordinates"]
    inside = np.zeros(out_shape, bool)
    for rings in polygons:
        xy = np.concatenate([np.asarray(r, dtype=np.float64) for r in rings])
        c0, c1 = (xy[:, 0].min() + 180) / step, (xy[:, 0].max() + 180) / step
        r0, r1 = (90 - xy[:, 1].max()) / step, (90 - xy[:, 1].min()) / step
        inside[max(int(r0) - margin, 0):int(r1) + 1 + margin, max(int(c0) - margin, 0):int(c1) + 1 + margin] = True
    return inside


def test_cells_lie_in_their_polygons_windows(world):
    # Between a feature's polygons (across the 180th meridian, out to its
    # islands) the kernel's runs leave only rounding: no cell is listed there.
    names = ["Russia", "Norway", "Fiji"]
    out_shape, transform = (3600, 7200), Affine(0.05, 0, -180, 0, -0.05, 90)
    cells = geo.coverage([country(world, n) for n in names], out_shape, transform)
    for i, name in enumerate(names):
        mine = cells.feature == i
        assert mine.any()
        assert polygon_windows(country(world, name), out_shape, 0.05)[cells.row[mine], cells.col[mine]].all(), name


def test_feature_outside_the_grid_has_no_cells():
    transform = Affine(1, 0, 0, 0, -1, 10)
    parts = list(geo.iter_coverage([box(20, 20, 30, 30), box(1, 1, 2, 2), {"type": "Feature", "geometry": None}],
                                   (10, 10), transform))
    assert [len(p.row) for p in parts] == [0, 1, 0]
    assert parts[1].fraction == pytest.approx([1.0], abs=1e-12)


@pytest.mark.parametrize("call, match", [
    (lambda s: geo.rasterize(s, (10, 10), Affine(1, 0.1, 0, 0, -1, 10)), "transform is rotated"),
    (lambda s: geo.rasterize(s, (10, 10), (1, 0, 0, 0.2, -1, 10)), "transform is rotated"),
    (lambda s: geo.rasterize(s, (10, 10), (0, 0, 0, 0, -1, 10)), "transform has a cell of zero size"),
    (lambda s: geo.rasterize(s, (10, 10), (1, 0, 0, 0, -1)), "transform must have 6"),
    (lambda s: geo.rasterize(s, (10, 10), "identity"), "transform must be"),
    (lambda s: geo.rasterize(s, (10, 10), (1, 0, np.nan, 0, -1, 10)), "transform must hold finite"),
    (lambda s: geo.rasterize(s, (10, 10)), "transform is missing"),
    (lambda s: geo.rasterize(s, (10, 0), Affine.identity()), "out_shape must be two positive"),
    (lambda s: geo.rasterize(s, (10, 10, 3), Affine.identity()), "out_shape must be two positive"),
    (lambda s: geo.rasterize(s, Bounded((4, 4), ((1, 0), (0, 1)))), "out_shape.bounds must run"),
    (lambda s: geo.rasterize(s, (10, 10), Affine.identity(), values=[1, 2]), "values must hold one number"),
    (lambda s: geo.rasterize(s, (10, 10), Affine.identity(), dtype=np.int32), "dtype must be a floating"),
    (lambda s: geo.rasterize(s, (10, 10), Affine.identity(), workers=0), "workers must be"),
    (lambda s: geo.zonal_stats(s, np.ones(10), Affine.identity()), "raster must be a non-empty array"),
    (lambda s: geo.zonal_stats(s, np.ones((3, 3)), Affine.identity(), stats=["average"]), "stats: unknown"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_bad_grids_and_options_name_the_argument(call, match):
    with pytest.raises(ValueError, match=match):
        call(box(1, 1, 2, 2))


@pytest.mark.parametrize("shapes, match", [
    ({"type": "LineString", "coordinates": [[0, 0], [1, 1]]}, r"shapes: a LineString geometry covers no area"),
    ([box(0, 0, 1, 1), {"type": "Point", "coordinates": [0, 0]}], r"shapes\[1\]: a Point"),
    ({"type": "Polygon", "coordinates": [[[0, 0], [1, np.inf], [1, 1]]]}, r"shapes: coordinates must be finite"),
    ({"type": "Polygon", "coordinates": [[0, 1, 2]]}, r"shapes: a ring is not a list"),
    ({"coordinates": []}, r"shapes: a mapping without a GeoJSON 'type'"),
    ({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": 3}]},
     r"shapes\[0\]: not a GeoJSON-like geometry"),
    (42, r"shapes: not a geometry"),
])
def test_bad_shapes_name_the_argument(shapes, match):
    with pytest.raises(ValueError, match=match):
        geo.coverage(shapes, (4, 4), Affine.identity())
