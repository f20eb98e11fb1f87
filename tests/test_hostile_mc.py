"""Monte Carlo on grids whose filter box reaches a fraction of a cell along
some axis (non-square cells, or a radius that is no whole number of cells plus
a half): a cell whose box lies wholly inside the shape gets 1 and one wholly
outside gets 0, whatever the samples; elsewhere the mean of many seeded runs
matches the box-filtered coverage.

Every run is seeded, so the statistical checks are deterministic."""

import numpy as np
import pytest
import shapely

import kel
import kel_ext
from meshdata import load_obj

SQUARE = np.array([[-0.95, -0.95], [0.95, -0.95], [0.95, 0.95], [-0.95, 0.95]])
LOOP = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
# Not axis-aligned, so that its edges cross cells at every fraction.
TRIANGLE = np.array([[-0.83, -0.71], [0.88, -0.52], [-0.12, 0.9]])
TRIANGLE_LOOP = np.array([[0, 1], [1, 2], [2, 0]])


def cube(half):
    V, F = load_obj("cube")
    return V * half, F


def centres(n):
    return -1 + (np.arange(n) + 0.5) * 2 / n


def box_inside(shape, radius, lo, hi):
    """Cells whose open box of half-width `radius` lies within [lo, hi] on every axis
    (and those whose box misses it on some axis)."""
    inside = np.ones(shape, bool)
    outside = np.zeros(shape, bool)
    for axis, n in enumerate(shape):
        c = centres(n).reshape([-1 if a == axis else 1 for a in range(len(shape))])
        inside &= (c - radius >= lo) & (c + radius <= hi)
        outside |= (c + radius <= lo) | (c - radius >= hi)
    return inside, outside


@pytest.mark.parametrize("dtype,tolerance", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("flags", [0, 1, 2, 3])
@pytest.mark.parametrize("shape", [(64, 33), (16, 8), (7, 40), (33, 64), (9, 20, 13), (5, 12, 30)])
def test_constant_field_is_exact(shape, flags, dtype, tolerance):
    V, S = (SQUARE, LOOP) if len(shape) == 2 else cube(0.95)
    radius = 2 / min(shape) / 2  # the default: half the largest cell
    inside, outside = box_inside(shape, radius, -0.95, 0.95)
    assert inside.sum() > 0
    for seed in range(3):
        grid = kel.voxelize(V.astype(dtype), S, shape, method="mc", seed=seed, sampling_flags=flags,
                            num_samples_per_voxel=9)
        assert np.abs(grid[inside] - 1).max() <= tolerance
        assert np.abs(grid[outside]).max(initial=0) <= tolerance


@pytest.mark.parametrize("shape,radius", [((20, 20), 0.07), ((24, 10), 0.13), ((9, 20, 13), 0.2)])
def test_constant_field_with_any_radius(shape, radius):
    """Radii that reach a fraction of a cell on every axis, cells square or not;
    an empty space around the shape gets exactly 0."""
    V, S = (SQUARE * 0.5, LOOP) if len(shape) == 2 else cube(0.5)
    inside, outside = box_inside(shape, radius, -0.5, 0.5)
    assert inside.sum() > 0 and outside.sum() > 0
    for flags in (1, 3):
        grid = kel.voxelize(V, S, shape, method="mc", seed=5, sampling_flags=flags, filter_radius=radius)
        assert np.abs(grid[inside] - 1).max() <= 1e-12
        assert np.abs(grid[outside]).max() <= 1e-12


def filtered_coverage(polygon, shape, radius):
    """The expected grid: each cell's box (clipped to the grid) times the shape,
    over the box's whole area."""
    shape_ = shapely.Polygon(polygon)
    frame = shapely.box(-1, -1, 1, 1)
    out = np.empty(shape)
    for i, x in enumerate(centres(shape[0])):
        for j, y in enumerate(centres(shape[1])):
            box = shapely.box(x - radius, y - radius, x + radius, y + radius).intersection(frame)
            out[i, j] = box.intersection(shape_).area / (2 * radius) ** 2
    return out


@pytest.mark.parametrize("shape,radius", [((24, 11), None), ((13, 21), 0.11)])
@pytest.mark.parametrize("flags", [0, 3])
def test_unbiased_on_non_square_cells(shape, radius, flags):
    """The mean of 200 seeded runs lies within 6 standard errors of the filtered
    coverage in every cell, give or take 1e-3 for cells where the shape's edge
    clips a box's corner so little that no run's sample fell there."""
    r = 1 / min(shape) if radius is None else radius
    expected = filtered_coverage(TRIANGLE, shape, r)
    runs = np.array([kel.voxelize(TRIANGLE, TRIANGLE_LOOP, shape, method="mc", seed=s, sampling_flags=flags,
                                  filter_radius=radius) for s in range(200)])
    mean, error = runs.mean(axis=0), runs.std(axis=0, ddof=1) / np.sqrt(len(runs))
    assert np.all(np.abs(mean - expected) <= 6 * error + 1e-3)
    # Not a vacuous bound: the boundary cells do vary, and by little.
    assert 0 < error.max() < 0.02


def test_kel_ext_keeps_the_plain_splat_exact_where_the_box_is_the_cell():
    """kel_ext samples as it always has (no cut cells); where the box is one
    cell its interior cells are exactly 1."""
    V, S = SQUARE.copy(), LOOP.astype(np.uint32)
    occ = np.zeros((16, 16))
    kel_ext.voxelize_mc_f64(V, S, occ, 16, filter_radius=1 / 16)
    assert np.abs(occ[1:-1, 1:-1] - 1).max() <= 1e-12
