"""Zonal statistics and cells against exactextract's, country by country, on a world raster at
0.05 degrees holding a block of nodata and scattered NaNs.

Where the two disagree on a cell, shapely's exact intersection of the cell with the country
decides, and must side with kel.geo; exactextract's statistics are then taken with that cell
corrected. Self-intersecting polygons are left out: there the two mean different things
(exactextract's cells come from its own traversal, ours from winding numbers)."""

import json

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

ee = pytest.importorskip("exactextract")
shapely = pytest.importorskip("shapely")
shapely_geometry = pytest.importorskip("shapely.geometry")
from exactextract.raster import NumPyRasterSource  # noqa: E402

STEP, OUT_SHAPE = 0.05, (3600, 7200)
TRANSFORM = (STEP, 0.0, -180.0, 0.0, -STEP, 90.0)
NODATA = -9999.0
OPS = ["cell_id", "coverage", "count", "sum", "mean", "min", "max"]
#: exactextract stores fractions in single precision: each term of a sum is off by up to this share.
FLOAT32 = 2.0**-24


@pytest.fixture(scope="module")
def raster():
    rng = np.random.default_rng(20)
    out = rng.normal(50.0, 20.0, size=OUT_SHAPE)
    out[1200:1500, 4000:4600] = NODATA  # a block across Sudan, Egypt, Chad and Libya
    out[rng.random(OUT_SHAPE) < 0.01] = np.nan
    return out


def exactextract(features, raster):
    rows, cols = raster.shape
    source = NumPyRasterSource(raster, -180.0, 90.0 - STEP * rows, -180.0 + STEP * cols, 90.0, nodata=NODATA)
    return [r["properties"] for r in ee.exact_extract(source, features, OPS, output="geojson")]


def shapely_fraction(polygon, cell):
    row, col = divmod(cell, OUT_SHAPE[1])
    x, y = -180.0 + STEP * col, 90.0 - STEP * row
    box = shapely_geometry.box(x, y - STEP, x + STEP, y)
    return polygon.intersection(box).area / box.area


def corrected(theirs, ours, polygon, raster):
    """exactextract's statistics of one feature with the cells where the two differ taken
    from shapely, after checking that shapely gives ours; and how many such cells there were."""
    theirs_ids = np.asarray(theirs["cell_id"], np.int64)
    theirs_cov = np.asarray(theirs["coverage"], np.float64)
    ours_ids, ours_cov = ours

    def lookup(ids, values, cells):
        """Each cell's value in (ids, values), 0 where absent, and whether it is present."""
        order = np.argsort(ids, kind="stable")
        at = np.minimum(np.searchsorted(ids[order], cells), max(len(ids) - 1, 0))
        present = (ids[order][at] == cells) if len(ids) else np.zeros(len(cells), bool)
        return np.where(present, values[order][at] if len(ids) else 0.0, 0.0), present

    cells = np.union1d(theirs_ids, ours_ids)
    its, in_theirs = lookup(theirs_ids, theirs_cov, cells)
    mine, in_ours = lookup(ours_ids, ours_cov, cells)
    value = raster.flat[cells]
    # exactextract lists no cells without data. Cells of ours alone, cells whose fractions differ
    # by more than single precision, but not slivers exactextract lists that the kernel's
    # thresholds leave out (1e-26 to 2e-12 of a cell along a border on a grid line).
    has_data = ~(np.isnan(value) | (value == NODATA))
    differ = np.abs(mine - its) > np.where(in_ours, 1e-6, 1e-9)
    chosen = has_data & (~in_theirs | differ)
    disputed = cells[chosen].tolist()
    its_of, mine_of = dict(zip(disputed, its[chosen].tolist())), dict(zip(disputed, mine[chosen].tolist()))
    stats = {s: float(theirs[s]) for s in ("count", "sum", "min", "max")}
    for cell in disputed:
        mine, its = mine_of[cell], its_of[cell]
        exact = shapely_fraction(polygon, cell)
        assert exact > 0.0 or mine == 0.0, f"cell {cell}: ours {mine}, none in shapely"
        assert mine == pytest.approx(exact, abs=1e-9), f"cell {cell}: ours {mine}, exactextract {its}, shapely {exact}"
        value = raster.flat[cell]
        stats["count"] += mine - its
        stats["sum"] += (mine - its) * value
        if mine > 0.0:
            stats["min"], stats["max"] = min(stats["min"], value), max(stats["max"], value)
    stats["mean"] = stats["sum"] / stats["count"] if stats["count"] > 0 else np.nan
    return stats, disputed


def check(features, raster):
    """Our statistics equal exactextract's (corrected where shapely says it is wrong); returns
    the names of the features with disputed cells."""
    ours = geo.zonal_stats(features, raster, TRANSFORM, nodata=NODATA)
    cells = geo.coverage(features, OUT_SHAPE, TRANSFORM)
    index = cells.row.astype(np.int64) * OUT_SHAPE[1] + cells.col
    theirs = exactextract(features, raster)
    valid = np.where(np.isnan(raster) | (raster == NODATA), 0.0, 1.0)
    disputes = {}
    for i, feature in enumerate(features):
        polygon = shapely_geometry.shape(feature["geometry"])
        if not polygon.is_valid:
            continue
        mine = cells.feature == i
        expected, disputed = corrected(theirs[i], (index[mine], cells.fraction[mine]), polygon, raster)
        if disputed:
            disputes[feature["properties"]["NAME"]] = len(disputed)
        name = feature["properties"]["NAME"]
        # Rounding exactextract's fractions moves each term by up to FLOAT32 of it.
        terms = cells.fraction[mine] * valid.flat[index[mine]]
        rounding = {"count": FLOAT32 * terms.sum(),
                    "sum": FLOAT32 * np.abs(terms * np.nan_to_num(raster.flat[index[mine]])).sum()}
        allowed = {s: max(1e-9 * abs(expected[s]), rounding[s]) for s in ("count", "sum")}
        for s in ("count", "sum"):
            assert abs(ours[s][i] - expected[s]) <= allowed[s], (name, s)
        if expected["count"] > 0:
            share = allowed["count"] / expected["count"] + allowed["sum"] / abs(expected["sum"])
            assert abs(ours["mean"][i] - expected["mean"]) <= max(1e-9, share) * abs(expected["mean"]), name
        else:
            assert np.isnan(ours["mean"][i]), name
        for s in ("min", "max"):
            assert ours[s][i] == expected[s] or (np.isnan(ours[s][i]) and np.isnan(expected[s])), (name, s)
    return disputes


@pytest.mark.parametrize("names", [
    # Kuwait: a few cells (single precision shows); Chad: the nodata block; Norway: islands
    # and fjords, whose untouched cells once held rounding residue.
    pytest.param(["Kuwait", "Chad", "Norway"], id="small-nodata-block-islands"),
    pytest.param(["Greenland"], id="cells-exactextract-drops"),
])
def test_statistics_equal_exactextracts(world, raster, names):
    disputes = check([country(world, n) for n in names], raster)
    # Greenland: exactextract leaves out two cells wholly inside it (shapely: 1.0).
    assert set(disputes) <= {"Greenland"}


@pytest.mark.slow
def test_every_country_equals_exactextract(world, raster):
    disputes = check(world["features"], raster)
    assert disputes == {"Greenland": 2}  # exactextract's two cells, decided by shapely
