"""kel.Grid as a value: its cells, the constructors that round boxes to whole
cells, windows and their frame, and the inputs it refuses."""

import pickle

import numpy as np
import pytest

from kel import Grid

ANISOTROPIC = Grid((4, 10), ((2.0, 4.0), (-5.0, 0.0)))  # cells 0.5 x 0.5 on a 2 x 5 box
VOLUME = Grid((6, 4, 5), ((0.0, 3.0), (10.0, 12.0), (-1.0, 4.0)))


@pytest.mark.parametrize("grid, pitch, centers0", [
    pytest.param(ANISOTROPIC, (0.5, 0.5), [2.25, 2.75, 3.25, 3.75], id="2d"),
    pytest.param(VOLUME, (0.5, 0.5, 1.0), [0.25, 0.75, 1.25, 1.75, 2.25, 2.75], id="3d"),
    pytest.param(Grid.unit((4, 8)), (0.5, 0.25), [-0.75, -0.25, 0.25, 0.75], id="unit"),
])
def test_cells(grid, pitch, centers0):
    assert grid.pitch == pitch and grid.ndim == len(pitch) and grid.size == np.prod(grid.shape)
    np.testing.assert_allclose(grid.cell_centers(0), centers0)
    # The transform takes every cell's centre index to the centres listed per axis.
    for axis in range(grid.ndim):
        idx = np.zeros((grid.shape[axis], grid.ndim + 1))
        idx[:, axis] = np.arange(grid.shape[axis]) + 0.5
        idx[:, -1] = 1
        np.testing.assert_allclose((grid.transform @ idx.T)[axis], grid.cell_centers(axis))
    corner = grid.transform @ np.array([*grid.shape, 1])
    np.testing.assert_allclose(corner[:-1], [hi for _, hi in grid.bounds])


@pytest.mark.parametrize("bounds, pitch, shape, upper", [
    pytest.param(((0, 1), (0, 2)), 0.25, (4, 8), (1, 2), id="exact"),
    # 0.3 / 0.1 is 2.9999999999999996 in floating point: still three cells.
    pytest.param(((0, 0.3), (0, 1)), 0.1, (3, 10), (0.30000000000000004, 1), id="rounding-noise"),
    pytest.param(((0, 1.05), (5, 6)), (0.5, 0.3), (3, 4), (1.5, 6.2), id="rounds-out"),
    pytest.param(((-3, -1), (0, 1), (2, 2.5)), 0.5, (4, 2, 1), (-1, 1, 2.5), id="3d"),
])
def test_from_pitch_rounds_the_box_out(bounds, pitch, shape, upper):
    grid = Grid.from_pitch(bounds, pitch)
    assert grid.shape == shape
    np.testing.assert_allclose([lo for lo, _ in grid.bounds], [lo for lo, _ in bounds])
    np.testing.assert_allclose([hi for _, hi in grid.bounds], upper)
    np.testing.assert_allclose(grid.pitch, np.broadcast_to(pitch, len(shape)))


SHAPE = np.array([[1.0, 10.0], [5.0, 10.0], [5.0, 12.0], [1.0, 12.0]])  # a 4 x 2 box


@pytest.mark.parametrize("kwargs, shape, pitch", [
    # Square cells along the longest side (4 + 2 * 0.5 margin = 5 wide).
    pytest.param({"cells": 10, "margin": 0.125}, (10, 6), (0.5, 0.5), id="cells"),
    pytest.param({"cells": (5, 5), "margin": 0.0}, (5, 5), (0.8, 0.4), id="cells-per-axis"),
    pytest.param({"pitch": 0.3, "margin": 0.0}, (14, 7), (0.3, 0.3), id="pitch"),
])
def test_around_covers_the_shape(kwargs, shape, pitch):
    grid = Grid.around(SHAPE, **kwargs)
    assert grid.shape == shape
    np.testing.assert_allclose(grid.pitch, pitch)
    lo, hi = np.array(grid.bounds).T
    # The box holds the shape with its margin and stays centred on it.
    margin = kwargs["margin"] * 4
    assert (lo <= SHAPE.min(0) - margin + 1e-12).all() and (hi >= SHAPE.max(0) + margin - 1e-12).all()
    np.testing.assert_allclose((lo + hi) / 2, (SHAPE.min(0) + SHAPE.max(0)) / 2)


def test_windows_keep_their_frame():
    whole = VOLUME
    block = whole[1:5, :, 2:]
    assert block.is_window and block.frame is whole and block.origin == (1, 0, 2)
    assert block.shape == (4, 4, 3) and block.pitch == whole.pitch
    np.testing.assert_allclose(block.bounds, ((0.5, 2.5), (10, 12), (1, 4)))
    np.testing.assert_allclose(block.cell_centers(2), whole.cell_centers(2)[2:])
    np.testing.assert_allclose(block.transform @ [0, 0, 0, 1], [0.5, 10, 1, 1])
    # A window of a window is a window of the whole grid, whichever way it is written.
    inner = block[1:3, ..., -2:]
    assert inner == whole.window((slice(2, 4), slice(None), slice(3, 5))) == whole[2:4, :, 3:5]
    assert inner.frame is whole and inner.origin == (2, 0, 3)
    # The whole block of a grid is the grid itself.
    assert whole[...] is whole and block[:, :, :] == block


def test_value_type():
    block = VOLUME[1:3]
    assert Grid((6, 4, 5), [[0, 3], [10, 12], [-1, 4]]) == VOLUME
    assert hash(VOLUME[1:3]) == hash(block) and VOLUME[1:3] == block and block != VOLUME
    # A window and a grid of its own with the same box compute in different frames.
    assert Grid(block.shape, block.bounds) != block
    for g in (VOLUME, block):
        again = pickle.loads(pickle.dumps(g))
        assert again == g and again.frame == g.frame
    with pytest.raises(AttributeError):
        VOLUME.shape = (1, 1, 1)
    assert "[1:3, 0:4, 0:5]" in repr(block)


@pytest.mark.parametrize("make, error, match", [
    pytest.param(lambda: Grid((4, 4), ((1, 1), (0, 1))), ValueError, "bounds of axis 0", id="lo-equals-hi"),
    pytest.param(lambda: Grid((4, 4), ((0, 1), (2, 1))), ValueError, "bounds of axis 1", id="lo-above-hi"),
    pytest.param(lambda: Grid((4, 4), ((0, np.nan), (0, 1))), ValueError, "bounds must be finite", id="nan"),
    pytest.param(lambda: Grid((4, 4), ((0, np.inf), (0, 1))), ValueError, "bounds must be finite", id="inf"),
    pytest.param(lambda: Grid((4, 4), ((-1e308, 1e308), (0, 1))), ValueError, "finite width", id="overflow"),
    pytest.param(lambda: Grid((4, 4), ((0, 1),)), ValueError, "one \\(lo, hi\\) pair per axis", id="pairs"),
    pytest.param(lambda: Grid((4, 0), ((0, 1), (0, 1))), ValueError, "shape", id="empty"),
    pytest.param(lambda: Grid((4,), ((0, 1),)), ValueError, "shape", id="1d"),
    pytest.param(lambda: Grid((2**32, 1), ((0, 1), (0, 1))), ValueError, "below 2\\^32", id="extent"),
    pytest.param(lambda: Grid((4.0, 4), ((0, 1), (0, 1))), TypeError, "integers", id="float-shape"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (0, 1)), 0), ValueError, "pitch", id="zero-pitch"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (0, 1)), -0.1), ValueError, "pitch", id="negative-pitch"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (0, 1)), np.nan), ValueError, "pitch", id="nan-pitch"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (0, 1)), (0.1, np.inf)), ValueError, "pitch",
                 id="inf-pitch"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (0, 1)), (0.1, 0.1, 0.1)), ValueError, "pitch",
                 id="pitch-per-axis"),
    pytest.param(lambda: Grid.from_pitch(((0, 1e-300), (0, 1)), 1e300), ValueError, "zero cells",
                 id="zero-cells"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (0, 1)), 1e-10), ValueError, "2\\^32", id="too-many-cells"),
    pytest.param(lambda: Grid.from_pitch(((0, 1), (1, 0)), 0.1), ValueError, "bounds of axis 1",
                 id="pitch-bad-bounds"),
    pytest.param(lambda: Grid.around(SHAPE), ValueError, "cells or pitch", id="around-neither"),
    pytest.param(lambda: Grid.around(SHAPE[:1], 8), ValueError, "one point", id="around-point"),
    pytest.param(lambda: Grid.around(SHAPE, 8, margin=-1), ValueError, "margin", id="around-margin"),
    pytest.param(lambda: VOLUME[0:7], ValueError, "axis 0", id="window-past-end"),
    pytest.param(lambda: VOLUME[:, 3:3], ValueError, "axis 1", id="window-empty"),
    pytest.param(lambda: VOLUME[:, :, -9:], ValueError, "axis 2", id="window-before-start"),
    pytest.param(lambda: VOLUME[::2], ValueError, "step", id="window-step"),
    pytest.param(lambda: VOLUME[:, :, :, :], ValueError, "4 slices", id="window-axes"),
    pytest.param(lambda: VOLUME[2], TypeError, "slice", id="window-index"),
])
def test_bad_input(make, error, match):
    with pytest.raises(error, match=match):
        make()
