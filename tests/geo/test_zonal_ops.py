"""Every zonal operation against exactextract's, on rasters of several types
with nodata and a weights raster; leading dimensions, strided rasters and
bad arguments."""

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

ee = pytest.importorskip("exactextract")

NAMES = ["France", "Switzerland", "Austria", "Italy", "Germany"]
# Within one cell, and outside the grid (no cell counts: NaN, as exactextract's null).
SMALL = {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [
    [[9.51, 47.11], [9.54, 47.11], [9.54, 47.13], [9.51, 47.13], [9.51, 47.11]]]}}
OUTSIDE = {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [
    [[-50, 10], [-49, 10], [-49, 11], [-50, 10]]]}}
SCALARS = ["count", "sum", "mean", "min", "max", "median", "quantile(q=0.25)", "quantile(q=0.9)", "majority",
           "minority", "variety", "variance", "stdev", "coefficient_of_variation", "weighted_mean", "weighted_sum"]
PER_CELL = ["cell_id", "coverage", "values", "center_x", "center_y"]
PER_VALUE = ["frac", "weighted_frac"]
TRANSFORM, SHAPE, NODATA = (0.1, 0, 0, 0, -0.1, 52), (120, 170), 99  # fits every type


def _label(op):
    """The result's name, exactextract's and ours: quantile(q=0.9) is quantile_90."""
    if op.startswith("quantile("):
        return f"quantile_{round(float(op[11:-1]) * 100):g}"
    return op


def _raster(dtype, seed=1):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        r = rng.normal(10, 3, SHAPE).astype(dtype)
    else:  # few distinct values: ties of mode and minority, steps in the quantiles
        r = rng.integers(0, 6, SHAPE).astype(dtype)
    r[rng.random(SHAPE) < 0.1] = NODATA
    return r, rng.uniform(0, 2, SHAPE)


def _exactextract(features, raster, weights, ops):
    from exactextract.raster import NumPyRasterSource

    a, _, c, _, e, f = TRANSFORM
    box = (c, f + e * SHAPE[0], c + a * SHAPE[1], f)
    found = ee.exact_extract(NumPyRasterSource(raster, *box, nodata=NODATA), features, ops + ["unique"],
                             weights=NumPyRasterSource(weights, *box), output="geojson")
    return [r["properties"] for r in found]


@pytest.fixture(scope="module", params=[np.float64, np.float32, np.int16, np.uint8], ids=lambda d: d.__name__)
def both(request, world):
    features = [country(world, n) for n in NAMES] + [SMALL, OUTSIDE]
    raster, weights = _raster(request.param)
    ops = SCALARS + PER_CELL + PER_VALUE
    got = geo.zonal_stats(features, raster, TRANSFORM, ops + ["unique"], nodata=NODATA, weights=weights)
    return got, _exactextract(features, raster, weights, ops), raster


@pytest.mark.parametrize("op", [op for op in SCALARS if op not in ("majority", "minority")])
def test_scalar_operations_match_exactextract(both, op):
    got, expected, _ = both
    want = np.array([np.nan if e[_label(op)] is None else e[_label(op)] for e in expected], float)
    # exactextract's fractions are single precision
    np.testing.assert_allclose(got[_label(op)], want, rtol=2e-5, atol=1e-5, err_msg=op)


#: Operations accumulated while the cells are scanned, without cell lists.
STREAMED = ["count", "sum", "mean", "min", "max", "variance", "stdev", "coefficient_of_variation", "weighted_mean",
            "weighted_sum"]
#: Of those, the ones read from each feature's coverage per distinct value, gathered band by band: the same
#: bits as the cell lists give, for any workers.
DISTRIBUTION = ["median", "quantile(q=0.25)", "quantile(q=0.9)", "majority", "minority", "variety"]


@pytest.mark.parametrize("block_cells", [None, 64], ids=["bands-of-a-million-cells", "many-bands-a-feature"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int16, np.uint8], ids=lambda d: d.__name__)
def test_scanned_operations_match_exactextract_and_the_cell_lists(world, dtype, block_cells, monkeypatch):
    """Asked alone, these never make lists: the same numbers as exactextract's, and as the lists
    give when an operation that needs them comes along (sums merged band by band: to rounding)."""
    if block_cells is not None:
        import kel.geo._windows as windows

        monkeypatch.setattr(windows, "BAND_CELLS", block_cells)
    features = [country(world, n) for n in NAMES] + [SMALL, OUTSIDE]
    raster, weights = _raster(dtype)
    ops = STREAMED + DISTRIBUTION
    got = geo.zonal_stats(features, raster, TRANSFORM, ops + ["unique"] + PER_VALUE, nodata=NODATA,
                          weights=weights, workers=2)
    listed = geo.zonal_stats(features, raster, TRANSFORM, ops + ["unique"] + PER_VALUE + ["values"], nodata=NODATA,
                             weights=weights)
    # Ties of mode and minority within single precision: test_mode_and_minority_pick_a_value_of_extreme_coverage.
    compared = [op for op in ops if op not in ("majority", "minority")]
    expected = _exactextract(features, raster, weights, compared)
    for op in compared:
        want = np.array([np.nan if e[_label(op)] is None else e[_label(op)] for e in expected], float)
        np.testing.assert_allclose(got[_label(op)], want, rtol=2e-5, atol=1e-5, err_msg=op)
    for op in STREAMED:
        np.testing.assert_allclose(got[op], listed[op], rtol=1e-12, atol=1e-12, err_msg=op)
    for op in DISTRIBUTION:
        np.testing.assert_array_equal(got[_label(op)], listed[_label(op)], err_msg=op)
    for i in range(len(features)):  # per value: fractions of the count, merged band by band
        np.testing.assert_array_equal(got["unique"][i], listed["unique"][i])
        for op in PER_VALUE:
            np.testing.assert_allclose(got[op][i], listed[op][i], rtol=1e-12, err_msg=op)
    assert len(got["unique"][0]) > 1 and not len(got["unique"][-1])


@pytest.mark.parametrize("dtype", [np.float32, np.int16], ids=lambda d: d.__name__)
def test_distribution_of_many_bands_has_the_same_bits_for_any_workers(world, dtype):
    """Brazil at 0.02 degrees spans several bands of cells, each band's coverage per value merged into
    the feature's in band order: one worker or two, and a leading dimension, give the bits of the cell
    lists."""
    import kel.geo._windows as windows

    features = [country(world, n) for n in ("Brazil", "Argentina", "Bolivia")]
    step = 0.02
    transform, shape = (step, 0, -75, 0, -step, 6), (round(50 / step), round(42 / step))
    brazil = geo.zonal_stats(features[:1], np.ones(shape, np.uint8), transform, ["count"])["count"][0]
    assert brazil > windows.BAND_CELLS  # its window is cut into bands
    rng = np.random.default_rng(21)
    cube = rng.normal(10, 3, (2,) + shape)
    if np.dtype(dtype).kind == "i":
        cube = np.round(cube)  # few values, many of each: their coverage summed across bands
    cube = cube.astype(dtype)
    cube[rng.random(cube.shape) < 0.05] = NODATA
    ops = ["count"] + DISTRIBUTION
    one = geo.zonal_stats(features, cube, transform, ops, nodata=NODATA, workers=1)
    two = geo.zonal_stats(features, cube, transform, ops, nodata=NODATA, workers=2)
    listed = geo.zonal_stats(features, cube[1], transform, ops + ["values", "coverage"], nodata=NODATA)
    for op in map(_label, DISTRIBUTION):
        np.testing.assert_array_equal(one[op], two[op], err_msg=op)
        np.testing.assert_array_equal(two[op][:, 1], listed[op], err_msg=op)
    for i in range(len(features)):  # the cells' own values and fractions, summed per value by NumPy
        values, inverse = np.unique(listed["values"][i], return_inverse=True)
        cover = np.bincount(inverse, listed["coverage"][i])
        assert two["variety"][i, 1] == len(values) > 1
        for op, pick in (("majority", cover.max()), ("minority", cover.min())):
            np.testing.assert_allclose(cover[values == two[op][i, 1]], pick, rtol=1e-9, err_msg=op)


@pytest.mark.parametrize("max_cells", [10, 2000, 30_000_000], ids=["one-band-a-strip", "strips", "whole"])
def test_geotiff_scanned_in_strips_equals_the_array(world, tmp_path, max_cells):
    """Strips of rows read from a file, each band of each feature scanned in one of them (bands cut to
    the strips' rows): the sums and distributions of the raster in memory, with weights sliced to the
    same strips; bit for bit where the strips hold the bands whole."""
    rasterio = pytest.importorskip("rasterio")
    features = [country(world, n) for n in NAMES] + [SMALL, OUTSIDE]
    bands = np.stack([_raster(np.float32, seed)[0] for seed in (5, 6)])
    weights = np.random.default_rng(7).uniform(0, 2, SHAPE)
    weights[50:60, 80:100] = np.nan
    path = tmp_path / "r.tif"
    with rasterio.open(path, "w", driver="GTiff", height=SHAPE[0], width=SHAPE[1], count=2, dtype="float32",
                       transform=rasterio.Affine(*TRANSFORM), nodata=NODATA, tiled=True, blockxsize=16,
                       blockysize=16) as ds:
        ds.write(bands)
    ops = STREAMED + DISTRIBUTION
    expected = geo.zonal_stats(features, bands, TRANSFORM, ops, nodata=NODATA, weights=weights)
    assert np.isnan(expected["weighted_sum"]).any() and (expected["count"][:5] > 0).all()
    told = []
    got = geo.zonal_stats(features, str(path), None, ops, weights=weights, max_cells_in_memory=max_cells,
                          band=[1, 2], progress=lambda done, total: told.append(done))
    for op in map(_label, ops):
        if max_cells >= SHAPE[0] * SHAPE[1] * 2:
            np.testing.assert_array_equal(got[op], expected[op], err_msg=op)
        else:
            np.testing.assert_allclose(got[op], expected[op], rtol=1e-12, atol=1e-12, err_msg=op)
    assert told == sorted(told) and told[0] == 0 and told[-1] == len(features)


@pytest.mark.parametrize("op", ["majority", "minority"])
def test_mode_and_minority_pick_a_value_of_extreme_coverage(both, op):
    # Values whose coverage differs by less than single precision tie in
    # exactextract: its pick must be one of ours within that rounding.
    got, expected, raster = both
    for g, e, u, f in zip(got[op], expected, got["unique"], got["frac"]):
        if not len(u):  # no cell counts
            assert np.isnan(g) and e[op] is None
            continue
        extreme = f.max() if op == "majority" else f.min()
        ours = f[np.searchsorted(u, g)]
        theirs = f[np.searchsorted(u, e[op])]
        assert ours == extreme
        assert abs(theirs - extreme) <= 1e-6, (op, g, e[op])
        if raster.dtype.kind in "iu":  # whole values, no near ties: the same value
            assert g == e[op]


@pytest.mark.parametrize("op", PER_CELL)
def test_per_cell_operations_match_exactextract(both, op):
    got, expected, _ = both
    for g, e in zip(got[op], expected):
        order = np.argsort(np.asarray(e["cell_id"]), kind="stable")  # both list cells by row, then column
        np.testing.assert_allclose(np.asarray(g, float), np.asarray(e[op], float)[order], rtol=1e-6, atol=1e-6,
                                   err_msg=op)


@pytest.mark.parametrize("op", ["unique"] + PER_VALUE)
def test_per_value_operations_match_exactextract(both, op):
    got, expected, _ = both
    for g, u, e in zip(got[op], got["unique"], expected):
        order = np.argsort(np.asarray(e["unique"], float))  # ours ascending, exactextract's in hash order
        np.testing.assert_allclose(np.asarray(e["unique"], float)[order], u)
        np.testing.assert_allclose(g, np.asarray(e[op], float)[order], rtol=2e-5, atol=1e-6, err_msg=op)


@pytest.mark.parametrize("transform", [(0.1, 0, 0, 0, -0.1, 52), (0.1, 0, 0, 0, 0.1, 40)], ids=["north-up", "south-up"])
def test_leading_dimensions_equal_one_call_per_step(world, transform):
    features = [country(world, n) for n in NAMES[:3]]
    rng = np.random.default_rng(4)
    cube = rng.normal(size=(2, 3) + SHAPE).astype(np.float32)
    cube[0, 1, 50:60] = np.nan
    ops = ["mean", "sum", "median", "max", "values"]
    got = geo.zonal_stats(features, cube, transform, ops)
    for t in range(2):
        for b in range(3):
            one = geo.zonal_stats(features, cube[t, b], transform, ops)
            for op in ops:
                for i in range(len(features)):
                    np.testing.assert_array_equal(got[op][i, t, b], one[op][i], err_msg=op)


@pytest.mark.parametrize("layout", ["contiguous", "strided", "masked", "int16"])
def test_streamed_stack_equals_each_step_and_the_cell_lists(world, layout):
    """A stack of steps scanned once (lines longer than the scan's chunks of cells, read a few steps
    ahead): each step bit for bit as a call of its own, and to rounding as the cell lists give it from
    a plain contiguous copy with NaN where cells are missing; weights of one give the plain sums."""
    transform, shape = (0.02, 0, 0, 0, -0.02, 52), (600, 850)  # France is over 400 cells wide
    features = [country(world, n) for n in NAMES]
    rng = np.random.default_rng(12)
    plain = rng.normal(10, 3, (3,) + shape)
    plain[1, 200:260] = np.nan
    missing = rng.random(plain.shape) < 0.05
    if layout == "strided":
        big = np.zeros((3, 2 * shape[0], 3 * shape[1]), np.float32)
        raster = big[:, ::2, 1::3]
        raster[...] = plain
    elif layout == "masked":
        raster = np.ma.masked_array(plain.astype(np.float32), missing)
    elif layout == "int16":
        raster = np.where(np.isnan(plain), NODATA, np.round(plain)).astype(np.int16)
    else:
        raster = plain.astype(np.float32)
    nodata = NODATA if layout == "int16" else None
    expected = np.where(missing, np.nan, np.asarray(np.ma.getdata(raster), float)) if layout == "masked" else \
        np.where(np.asarray(raster) == NODATA, np.nan, np.asarray(raster, float)) if layout == "int16" else \
        np.asarray(raster, float)
    weights = rng.uniform(0, 2, shape)
    ops = ["count", "sum", "mean", "min", "max", "variance", "weighted_mean", "weighted_sum"]
    got = geo.zonal_stats(features, raster, transform, ops, nodata=nodata, weights=weights, workers=2)
    assert (got["count"] > 1000).all()
    ones = geo.zonal_stats(features, raster, transform, ["weighted_sum", "weighted_mean"], nodata=nodata,
                           weights=np.ones(shape))
    np.testing.assert_array_equal(ones["weighted_sum"], got["sum"])
    np.testing.assert_array_equal(ones["weighted_mean"], got["mean"])
    for t in range(3):
        one = geo.zonal_stats(features, raster[t], transform, ops, nodata=nodata, weights=weights)
        listed = geo.zonal_stats(features, np.ascontiguousarray(expected[t]), transform, ops + ["values"],
                                 weights=weights)
        for op in ops:
            np.testing.assert_array_equal(got[op][:, t], one[op], err_msg=f"{op}, step {t}")
            np.testing.assert_allclose(got[op][:, t], listed[op], rtol=1e-12, err_msg=f"{op}, step {t}")


def test_strided_and_masked_rasters_read_in_place(world):
    features = [country(world, n) for n in NAMES]
    big = np.random.default_rng(9).normal(size=(2 * SHAPE[0], 3 * SHAPE[1]))
    view = big[::2, 1::3]  # neither contiguous nor aligned with its base
    ops = ["count", "sum", "min", "max", "median", "variance"]
    np.testing.assert_equal(geo.zonal_stats(features, view, TRANSFORM, ops),
                            geo.zonal_stats(features, np.ascontiguousarray(view), TRANSFORM, ops))
    missing = np.zeros(SHAPE, bool)
    missing[30:50] = True
    masked = geo.zonal_stats(features, np.ma.masked_array(view, missing), TRANSFORM, ops)
    as_nan = geo.zonal_stats(features, np.where(missing, np.nan, view), TRANSFORM, ops)
    np.testing.assert_equal(masked, as_nan)


@pytest.mark.parametrize("kwargs, message", [
    (dict(stats=["mean", "avg"]), "unknown operation 'avg'"),
    (dict(stats=["quantile"]), "q"),
    (dict(stats=["quantile"], q=1.5), "q must be a number in"),
    (dict(stats=["weighted_mean"]), "weights"),
    (dict(stats=["weighted_mean"], weights=np.ones((3, 3))), "weights must have the raster's"),
    (dict(transform=None), "transform is missing"),
    (dict(transform=(0.1, 0.02, 0, 0, -0.1, 52)), "transform is rotated"),
    (dict(raster=np.array(["a", "b"] * 6).reshape(3, 4)), "raster must hold numbers"),
    (dict(raster=np.zeros(5)), "raster must be a non-empty array"),
    (dict(raster="no/such/raster.tif"), "raster: no such file 'no/such/raster.tif'"),
], ids=["unknown-op", "quantile-no-q", "q-out-of-range", "weighted-no-weights", "weights-shape",
        "no-transform", "rotated", "strings", "1d", "missing-path"])
def test_bad_arguments_are_named(world, kwargs, message):
    args = dict(shapes=country(world, "France"), raster=np.ones(SHAPE), transform=TRANSFORM, stats=["mean"])
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        geo.zonal_stats(**args)


@pytest.mark.slow
def test_world_at_005_degrees_matches_exactextract(world):
    from exactextract.raster import NumPyRasterSource

    shapely = pytest.importorskip("shapely")
    # Sudan's outline crosses itself: its overlap counts twice here, once in exactextract.
    features = [f for f in world["features"] if shapely.geometry.shape(f["geometry"]).is_valid]
    step = 0.05
    shape = (round(180 / step), round(360 / step))
    raster = np.random.default_rng(2).integers(0, 50, shape).astype(np.int32)
    ops = ["count", "sum", "mean", "min", "max", "median", "quantile(q=0.9)", "majority", "minority", "variance",
           "stdev", "coefficient_of_variation", "variety"]
    got = geo.zonal_stats(features, raster, (step, 0, -180, 0, -step, 90), ops)
    found = ee.exact_extract(NumPyRasterSource(raster, -180, -90, 180, 90), features, ops, output="geojson")
    for op in ops:
        key = _label(op)
        want = np.array([np.nan if r["properties"][key] is None else r["properties"][key] for r in found], float)
        np.testing.assert_allclose(got[key], want, rtol=2e-5, atol=1e-4, err_msg=op)


@pytest.mark.parametrize("transform", [(0.1, 0, 0, 0, -0.1, 52), (0.1, 0, 0, 0, 0.1, 40)], ids=["north-up", "south-up"])
def test_weights_product_equals_zonal_stats_per_step(world, transform):
    pytest.importorskip("scipy")
    features = [country(world, n) for n in NAMES] + [SMALL, OUTSIDE]
    cube = np.random.default_rng(6).normal(size=(4,) + SHAPE)
    w = geo.weights(features, SHAPE, transform)
    means = geo.weights(features, SHAPE, transform, normalize=True) @ cube.reshape(4, -1).T
    stats = geo.zonal_stats(features, cube, transform, ["sum", "mean", "count"])
    np.testing.assert_allclose(w @ cube.reshape(4, -1).T, stats["sum"], rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(w.sum(axis=1), stats["count"][:, 0], rtol=1e-12)
    counted = stats["count"][:, 0] > 0
    np.testing.assert_allclose(means[counted], stats["mean"][counted], rtol=1e-12, atol=1e-12)
    assert not means[~counted].any()


def _cube():
    step = 1.0
    lat, lon = np.arange(-90 + step / 2, 90, step), np.arange(-180 + step / 2, 180, step)
    cube = np.random.default_rng(8).normal(size=(3, len(lat), len(lon)))  # rows from the south
    return lat, lon, cube


@pytest.mark.parametrize("layout", ["lat-ascending", "lat-descending-yx", "lon-0-360", "time-last"])
def test_xarray_rasters_equal_the_numpy_raster(world, layout):
    xr = pytest.importorskip("xarray")
    features = [country(world, n) for n in ("France", "Japan", "Brazil", "Fiji", "New Zealand")]
    lat, lon, cube = _cube()
    expected = geo.zonal_stats(features, cube[:, ::-1], (1.0, 0, -180, 0, -1.0, 90), ["mean", "sum", "max"])
    coords = {"time": [10, 20, 30], "lat": lat, "lon": lon}
    if layout == "lat-ascending":
        da = xr.DataArray(cube, dims=("time", "lat", "lon"), coords=coords)
    elif layout == "lat-descending-yx":
        da = xr.DataArray(cube[:, ::-1], dims=("time", "y", "x"),
                          coords={"time": [10, 20, 30], "y": lat[::-1], "x": lon})
    elif layout == "lon-0-360":  # Fiji and New Zealand reach across 180 degrees, France across 0
        da = xr.DataArray(np.roll(cube, -180, axis=2), dims=("time", "lat", "lon"),
                          coords={**coords, "lon": np.arange(0.5, 360, 1.0)})
    else:
        da = xr.DataArray(cube.transpose(1, 2, 0), dims=("lat", "lon", "time"), coords=coords)
    got = geo.zonal_stats(features, da, None, ["mean", "sum", "max"])
    assert got["mean"].dims == ("feature", "time") and list(got["time"].values) == [10, 20, 30]
    for op in ("mean", "sum", "max"):
        np.testing.assert_allclose(got[op].values, expected[op], rtol=1e-12, atol=1e-12, err_msg=op)


def test_xarray_dims_that_are_not_y_x_are_named(world):
    xr = pytest.importorskip("xarray")
    da = xr.DataArray(np.zeros((4, 5)), dims=("row", "column"))
    with pytest.raises(ValueError, match=r"dims \('row', 'column'\) cannot be read as y/x"):
        geo.zonal_stats(country(world, "France"), da)


@pytest.mark.parametrize("max_cells", [10, 1000, 30_000_000], ids=["tiny", "rows", "whole"])
def test_geotiff_read_in_windows_equals_the_array(world, tmp_path, max_cells):
    rasterio = pytest.importorskip("rasterio")
    features = [country(world, n) for n in NAMES] + [SMALL, OUTSIDE]
    bands = np.random.default_rng(12).integers(0, 9, (2,) + SHAPE).astype(np.int16)
    bands[:, 20:30] = NODATA
    path = tmp_path / "r.tif"
    with rasterio.open(path, "w", driver="GTiff", height=SHAPE[0], width=SHAPE[1], count=2, dtype="int16",
                       transform=rasterio.Affine(*TRANSFORM), nodata=NODATA, tiled=True, blockxsize=16,
                       blockysize=16) as ds:
        ds.write(bands)
    ops = ["count", "mean", "median", "majority", "values", "cell_id", "frac"]
    expected = geo.zonal_stats(features, bands, TRANSFORM, ops, nodata=NODATA)
    with rasterio.open(path) as ds:
        got = geo.zonal_stats(features, ds, None, ops, max_cells_in_memory=max_cells, band=[1, 2])
    by_path = geo.zonal_stats(features, str(path), None, ops, max_cells_in_memory=max_cells, band=[1, 2])
    for op in ops:
        for g, h, e in zip(got[op].ravel(), by_path[op].ravel(), expected[op].ravel()):
            np.testing.assert_array_equal(g, e, err_msg=op)
            np.testing.assert_array_equal(h, e, err_msg=op)


def test_progress_counts_the_features(world):
    features = [country(world, n) for n in NAMES] + [SMALL, OUTSIDE]
    told = []
    geo.zonal_stats(features, np.ones(SHAPE), TRANSFORM, ["mean"],
                    progress=lambda done, total: told.append((done, total)))
    assert told == [(i, len(features)) for i in range(len(features) + 1)]
