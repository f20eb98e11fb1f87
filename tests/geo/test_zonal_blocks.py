"""A tiled raster file is read only over the blocks that some feature covers:
every block holding a counted cell is read, blocks far from every feature
are not, and the statistics equal those of the raster in memory."""

import numpy as np
import pytest

import kel.geo as geo
from kel.geo import _zonal
from kel.geo._grid import raster_grid
from kel.geo._shapes import features
from kel.geo._windows import place

# Cells of half a degree, 128 rows by 192 columns, in blocks of 16 by 16 (8 degrees; x from 0 east, y from 64
# south).
TRANSFORM, SHAPE, BLOCK = (0.5, 0, 0, 0, -0.5, 64), (128, 192), (16, 16)


def _polygon(*rings):
    return {"type": "Polygon", "coordinates": [[list(p) for p in ring] for ring in rings]}


def _box(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]


CASES = {
    # Edges on the blocks' edges: the blocks beside them hold no counted cell.
    "aligned square": [_polygon(_box(16, 16, 40, 32))],
    # The hole's middle blocks hold nothing, the ring's whole blocks no segment.
    "ring with a wide hole": [_polygon(_box(4, 4, 92, 60), _box(12, 12, 84, 52))],
    "thin diagonal sliver": [_polygon([(1, 1), (95, 62), (95, 62.3), (1, 1)])],
    "far islands": [{"type": "MultiPolygon", "coordinates": [
        [_box(1.5, 1.5, 3.5, 2.5)], [_box(90.2, 60.1, 90.3, 60.2)]]}],
    # Every segment outside the grid: its blocks are known inside from the winding number alone.
    "enclosing the grid": [_polygon(_box(-10, -10, 200, 100))],
    "a corner from outside": [_polygon([(-30, -20), (20, -20), (20, 10), (-30, 10), (-30, -20)])],
    "clockwise, beside another": [_polygon(_box(30, 40, 50, 50)[::-1]), _polygon(_box(60, 8, 70, 20))],
}


def _collection(geometries):
    return {"type": "FeatureCollection",
            "features": [{"type": "Feature", "properties": {}, "geometry": g} for g in geometries]}


def _covered_blocks(shapes):
    """Blocks holding a cell that some feature counts (a positive fraction)."""
    ids = geo.zonal_stats(shapes, np.ones(SHAPE), TRANSFORM, ["cell_id"])["cell_id"]
    out = np.zeros((SHAPE[0] // BLOCK[0], SHAPE[1] // BLOCK[1]), dtype=bool)
    for cells in ids:
        out[cells // SHAPE[1] // BLOCK[0], cells % SHAPE[1] // BLOCK[1]] = True
    return out


@pytest.mark.parametrize("geometries", list(CASES.values()), ids=list(CASES))
def test_needed_blocks_hold_every_counted_cell_and_little_else(geometries):
    shapes = _collection(geometries)
    grid = raster_grid(SHAPE, TRANSFORM)
    need = _zonal.needed_blocks(grid, place(grid, features(shapes)), BLOCK)
    covered = _covered_blocks(shapes)
    assert covered.any()
    assert not (covered & ~need).any(), np.argwhere(covered & ~need)
    near = covered.copy()  # within one block of a covered one
    near[1:] |= covered[:-1]
    near[:-1] |= covered[1:]
    near[:, 1:] |= near[:, :-1].copy()
    near[:, :-1] |= near[:, 1:].copy()
    assert not (need & ~near).any(), np.argwhere(need & ~near)


def test_hole_and_ocean_blocks_are_skipped():
    shapes = _collection(CASES["ring with a wide hole"] + CASES["far islands"])
    grid = raster_grid(SHAPE, TRANSFORM)
    need = _zonal.needed_blocks(grid, place(grid, features(shapes)), BLOCK)
    assert not need[2:6, 2:10].any()  # wholly inside the hole
    assert need[0, 0] and need[7, 11] and need[1, 1]  # the islands, the ring's inner corner


@pytest.mark.parametrize("layout", [dict(tiled=True, blockxsize=BLOCK[1], blockysize=BLOCK[0]),
                                    dict(tiled=False, blockysize=4)], ids=["tiles", "strips"])
@pytest.mark.parametrize("max_cells", [10, 3000, 30_000_000], ids=["row-strips", "strips", "whole"])
def test_file_read_over_needed_blocks_equals_the_array(tmp_path, max_cells, layout):
    rasterio = pytest.importorskip("rasterio")
    shapes = _collection([g for gs in CASES.values() for g in gs if g is not CASES["enclosing the grid"][0]])
    rng = np.random.default_rng(3)
    values = rng.normal(10, 3, (2,) + SHAPE).astype(np.float32)
    values[rng.random(values.shape) < 0.05] = -9999
    path = tmp_path / "r.tif"
    with rasterio.open(path, "w", driver="GTiff", height=SHAPE[0], width=SHAPE[1], count=2, dtype="float32",
                       transform=rasterio.Affine(*TRANSFORM), nodata=-9999, **layout) as ds:
        ds.write(values)
    with rasterio.open(path) as ds:
        assert ds.block_shapes[0] == ((BLOCK[0], BLOCK[1]) if layout["tiled"] else (4, SHAPE[1]))
    ops = ["count", "sum", "mean", "min", "max", "median"]
    expected = geo.zonal_stats(shapes, values, TRANSFORM, ops, nodata=-9999)
    assert (expected["count"] > 0).all()
    got = geo.zonal_stats(shapes, str(path), None, ops, max_cells_in_memory=max_cells, band=[1, 2])
    for op in ops:
        if max_cells >= values.size:
            np.testing.assert_array_equal(got[op], expected[op], err_msg=op)
        else:  # bands cut to the strips' rows: their sums merge to rounding
            np.testing.assert_allclose(got[op], expected[op], rtol=1e-12, atol=1e-12, err_msg=op)


@pytest.mark.slow
def test_world_file_read_over_needed_blocks_equals_the_array(world, tmp_path):
    """Every country (islands both sides of the antimeridian, Lesotho's hole in South Africa) over a
    GeoTIFF in small tiles, most of them ocean: the statistics of the same raster in memory, bit for bit."""
    rasterio = pytest.importorskip("rasterio")
    step, block = 0.1, 128
    shape = (round(180 / step), round(360 / step))
    transform = (step, 0, -180, 0, -step, 90)
    values = np.random.default_rng(8).normal(15, 8, (1,) + shape).astype(np.float32)
    values[values < 0] = -9999
    path = tmp_path / "world.tif"
    with rasterio.open(path, "w", driver="GTiff", height=shape[0], width=shape[1], count=1, dtype="float32",
                       crs="EPSG:4326", transform=rasterio.Affine(*transform), nodata=-9999, tiled=True,
                       blockxsize=block, blockysize=block) as ds:
        ds.write(values)
    grid = raster_grid(shape, transform)
    need = _zonal.needed_blocks(grid, place(grid, features(world), periodic=True), (block, block))
    assert 0.3 < need.mean() < 0.8  # the oceans are skipped
    ops = ["count", "sum", "mean", "min", "max", "variety"]
    expected = geo.zonal_stats(world, values[0], transform, ops, nodata=-9999)
    got = geo.zonal_stats(world, str(path), None, ops)
    assert (expected["count"] > 0).all()
    for op in ops:
        np.testing.assert_array_equal(got[op], expected[op], err_msg=op)
