"""kel's closed form where nothing crosses, and at fine grids.

A cell that no boundary piece touches lies wholly inside or outside the shape:
kel gives it exactly its winding number (compared with ``==``), where kel_ext's
piece-by-piece fills leave rounding residues. Cells the boundary touches keep
kel_ext's values to rounding. The oracles are independent of the kernels:
shapely says which cells a polygon's boundary meets and which centres lie inside;
libigl the distance of cell centres to a mesh and their winding numbers.
At 512^3, f64 values of a closed mesh stay within 1e-12 of [0, 1] and of the
sums of their refinement (the degeneracy thresholds are relative to the cell).
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

import kel
import kel_ext
from kel import Grid, _native

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from meshdata import fit_into_grid, load_obj, load_polygon  # noqa: E402

shapely = pytest.importorskip("shapely")


def kel_ext_cf(v, s, shape):
    out = np.zeros(shape, v.dtype)
    getattr(kel_ext, "voxelize_cf_f32" if v.dtype == np.float32 else "voxelize_cf_f64")(v, s, out)
    return out


def native_cf(v, s, shape, window=None):
    """kel._native's closed form over the whole grid `shape`, or its window (origin, extents)."""
    origin, extents = window if window else ((0,) * len(shape), shape)
    out = np.zeros(extents, v.dtype)
    _native.voxelize_cf(v, s, out, shape, origin)
    return out


def centres(shape):
    """Cell centres of a grid over [-1, 1]^d, #cells by d in array order."""
    axes = [(np.arange(n) + 0.5) * (2.0 / n) - 1.0 for n in shape]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, len(shape))


def assert_same_block(block, of_whole, untouched):
    """A window is its block of the whole grid: the same exact cells where
    nothing crosses; elsewhere its walk starts at the window and may round
    differently."""
    tol = 1e-13 if block.dtype == np.float64 else 1e-6
    np.testing.assert_array_equal(block[untouched], of_whole[untouched])
    np.testing.assert_allclose(block, of_whole, atol=tol, rtol=0)


# ---- 2D: polygons with a hole, dense grids and windows ---------------------

def polygon_truth(v, s, shape):
    """(touched, winding) per cell: whether the closed cell meets a segment,
    and the winding number at its centre (inside by the parity of crossings,
    signed by the loops' orientation)."""
    h, w = shape
    y0, x0 = np.meshgrid(np.arange(h) * (2.0 / h) - 1.0, np.arange(w) * (2.0 / w) - 1.0, indexing="ij")
    boxes = shapely.box(y0.ravel(), x0.ravel(), (y0 + 2.0 / h).ravel(), (x0 + 2.0 / w).ravel())
    hit = shapely.STRtree(shapely.linestrings(v[s])).query(boxes, predicate="intersects")[0]
    touched = np.zeros(h * w, bool)
    touched[hit] = True
    a, b = v[s[:, 0]], v[s[:, 1]]
    cx = (np.arange(w) + 0.5) * (2.0 / w) - 1.0
    inside = np.zeros((h, w), bool)
    for i, c in enumerate((np.arange(h) + 0.5) * (2.0 / h) - 1.0):
        m = (a[:, 0] <= c) != (b[:, 0] <= c)
        x = np.sort(a[m, 1] + (c - a[m, 0]) / (b[m, 0] - a[m, 0]) * (b[m, 1] - a[m, 1]))
        inside[i] = (len(x) - np.searchsorted(x, cx, side="right")) % 2 == 1
    signed = np.sum(a[:, 0] * b[:, 1] - b[:, 0] * a[:, 1])
    return touched.reshape(shape), np.where(inside, np.sign(signed), 0.0)


POLYGON_CASES = [  # name, margin (negative: larger than the grid), shift, shape
    pytest.param("zaf_10m_mainland_hole", 0.1, 0.0123, (257, 383), id="zaf-hole"),
    pytest.param("zaf_10m_mainland_hole", -0.6, -0.31, (96, 128), id="zaf-beyond-the-grid"),
    pytest.param("lso_10m", 0.2, (0.31, -0.2), (64, 301), id="lesotho-off-centre"),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name, margin, shift, shape", POLYGON_CASES)
def test_polygon_cells_nothing_crosses_are_exact_integers(name, margin, shift, shape, dtype):
    v, s = load_polygon(name)
    v = fit_into_grid(v, margin, shift).astype(dtype)
    touched, winding = polygon_truth(v.astype(np.float64), s, shape)
    got = native_cf(v, s, shape)
    assert (got[~touched] == winding[~touched]).all()
    old = kel_ext_cf(v, s, shape)
    tol = 1e-12 if dtype == np.float64 else 2e-6
    np.testing.assert_allclose(got, old, atol=tol, rtol=0)
    # kel_ext's own cells there are integers only to rounding: the case shows the fault.
    if dtype == np.float64:
        assert (old[~touched] != winding[~touched]).any()
    # A window of the grid is the block of it, exact cells included.
    rows, cols = slice(shape[0] // 3, shape[0] - 5), slice(7, shape[1] // 2 + 9)
    window = native_cf(v, s, shape, ((rows.start, cols.start), (rows.stop - rows.start, cols.stop - cols.start)))
    assert_same_block(window, got[rows, cols], ~touched[rows, cols])


def test_grid_windows_of_a_polygon_keep_exact_cells():
    v, s = load_polygon("zaf_10m_mainland_hole")
    bounds = ((v[:, 0].min() - 1, v[:, 0].max() + 2), (v[:, 1].min() - 3, v[:, 1].max() + 1))
    whole = Grid((300, 280), bounds)
    full = kel.voxelize(v, s, whole)
    frame_v = whole.frame_coordinates(v)
    touched, winding = polygon_truth(frame_v, s, whole.shape)
    assert (full[~touched] == winding[~touched]).all()
    for cut in [(slice(40, 170), slice(10, 200)), (slice(0, 300), slice(139, 141)), (slice(250, 300), slice(0, 280))]:
        assert_same_block(kel.voxelize(v, s, whole[cut]), full[cut], ~touched[cut])


# ---- 3D: closed meshes, dense grids and windows ----------------------------

def mesh_truth(v, f, shape):
    """(untouched, winding) per cell: cells whose centre lies farther from the
    surface than their half diagonal (no triangle meets them), and the
    winding number at each centre."""
    igl = pytest.importorskip("igl")
    c = centres(shape)
    d2 = igl.point_mesh_squared_distance(c, v, f.astype(np.int64))[0]
    half_diagonal = 0.5 * np.sqrt(np.sum((2.0 / np.asarray(shape)) ** 2))
    untouched = np.sqrt(d2) > half_diagonal * (1 + 1e-9)
    winding = np.round(igl.fast_winding_number(v, f.astype(np.int64), c))
    return untouched.reshape(shape), winding.reshape(shape)


def rotated(v, angles):
    a, b = angles
    ra = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
    rb = np.array([[np.cos(b), 0, np.sin(b)], [0, 1, 0], [-np.sin(b), 0, np.cos(b)]])
    return v @ (ra @ rb).T


MESH_CASES = [  # name, transform of the fitted mesh, shape
    pytest.param("spot", lambda v: v + 0.0031, (40, 40, 40), id="spot"),
    pytest.param("boot", lambda v: v * 1.0 + np.array([0.01, -0.02, 0.003]), (37, 41, 43), id="boot-anisotropic"),
    # Faces parallel to axis 2 bound no column but cut their cells.
    pytest.param("cube", lambda v: v * 0.77 + 0.0123, (24, 24, 24), id="cube-axis-aligned"),
    pytest.param("cube", lambda v: rotated(v * 0.8, (0.3, 0.7)), (31, 29, 27), id="cube-rotated"),
    # Clamped onto the grid's border: parts there touch no cell.
    pytest.param("spot", lambda v: v * 1.7 + np.array([0.2, -0.1, 0.35]), (32, 30, 28), id="spot-beyond-the-grid"),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name, move, shape", MESH_CASES)
def test_mesh_cells_nothing_crosses_are_exact_integers(name, move, shape, dtype):
    v, f = load_obj(name)
    v = move(fit_into_grid(v, 0.1))
    untouched, winding = mesh_truth(v, f, shape)
    v = v.astype(dtype)
    got = native_cf(v, f, shape)
    assert (got[untouched] == winding[untouched]).all()
    old = kel_ext_cf(v, f, shape)
    # Cells that pieces touch: kel_ext's values up to its absolute thresholds.
    np.testing.assert_allclose(got, old, atol=1e-8 if dtype == np.float64 else 2e-6, rtol=0)
    window = (slice(3, shape[0] - 4), slice(shape[1] // 2, shape[1]), slice(5, 17))
    block = native_cf(v, f, shape, ([w.start for w in window], [w.stop - w.start for w in window]))
    assert_same_block(block, got[window], untouched[window])


def test_kel_voxelize_windows_of_a_mesh_keep_exact_cells():
    v, f = load_obj("spot")
    whole = Grid((30, 34, 38), ((-0.6, 0.7), (-0.75, 0.8), (-0.9, 0.95)))
    full = kel.voxelize(v, f, whole)
    untouched, winding = mesh_truth(whole.frame_coordinates(v), f, whole.shape)
    assert (full[untouched] == winding[untouched]).all()
    cut = (slice(4, 25), slice(0, 17), slice(20, 38))
    assert_same_block(kel.voxelize(v, f, whole[cut]), full[cut], untouched[cut])


# ---- Fine grids: errors relative to the cell -------------------------------

def slabs(v, f, n, depth):
    """The n^3 f64 grid of the mesh in slabs of `depth` cells along axis 0 (windows)."""
    for x0 in range(0, n, depth):
        yield x0, native_cf(v, f, (n, n, n), ((x0, 0, 0), (depth, n, n)))


def refined_sums(block):
    d, h, w = block.shape
    return block.reshape(d // 2, 2, h // 2, 2, w // 2, 2).sum(axis=(1, 3, 5))


@pytest.mark.slow
@pytest.mark.parametrize("name", ["spot", "boot"])
def test_fine_grids_stay_within_1e12_of_exact(name):
    v, f = load_obj(name)
    v = fit_into_grid(v, 0.1) + 0.0013
    coarse = native_cf(v, f, (256, 256, 256))
    for x0, block in slabs(v, f, 512, 32):
        # Every value of a closed, outward-oriented mesh is a fraction.
        assert block.min() >= -1e-12 and block.max() <= 1 + 1e-12
        # Eight cells sum to their parent: what each kernel drops is below 1e-12 of a cell.
        np.testing.assert_allclose(refined_sums(block) / 8, coarse[x0 // 2: x0 // 2 + 16], atol=1e-12, rtol=0)
