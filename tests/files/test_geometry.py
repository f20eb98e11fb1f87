"""Fitting shapes into the grid, and the orientation checks and repairs."""

import warnings

import numpy as np
import pytest
from file_shapes import L_SHAPE, prism, triangles
from meshdata import load_obj

import kel
from kel import geometry


@pytest.mark.parametrize("margin", [0.0, 0.05, 0.5])
def test_normalize_fills_the_grid_and_maps_back(margin):
    rng = np.random.default_rng(3)
    points = rng.normal(size=(50, 3)) * [100.0, 5.0, 30.0] + [1e4, -3.0, 7.0]
    fitted, transform = geometry.normalize(points, margin)
    lo, hi = fitted.min(axis=0), fitted.max(axis=0)
    # The longest extent spans the grid less the margin; the others keep the aspect ratio, centred.
    assert (hi - lo)[0] == pytest.approx(2 - 2 * margin)
    np.testing.assert_allclose((hi - lo) / (hi - lo)[0], np.ptp(points, axis=0) / np.ptp(points, axis=0)[0])
    np.testing.assert_allclose((hi + lo) / 2, 0, atol=1e-12)
    np.testing.assert_allclose(transform.apply(points), fitted)
    np.testing.assert_allclose(transform.invert(fitted), points, rtol=1e-12)
    assert transform.cell_size((10, 10, 10)) == pytest.approx(np.full(3, 0.2 / transform.scale))


@pytest.mark.parametrize("points, margin, message", [
    pytest.param(np.ones((3, 2)), 0.05, "coincide", id="one-point"),
    pytest.param(np.array([[0, 0], [np.inf, 1]]), 0.05, "non-finite", id="infinite"),
    pytest.param(np.empty((0, 2)), 0.05, "at least one vertex", id="empty"),
    pytest.param(np.eye(2), 1.0, "margin", id="margin-too-large"),
])
def test_normalize_rejects(points, margin, message):
    with pytest.raises(ValueError, match=message):
        geometry.normalize(points, margin)


def no_warning(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return fn(*args, **kwargs)


# ------------------------------------------------------------------ meshes

def box(lo, hi):
    v, f = prism(np.array([[lo, lo], [hi, lo], [hi, hi], [lo, hi]]), height=hi - lo, origin=(0, 0, lo))
    return v, triangles(f)


def hollow_box():
    """A box of side 4 with a cavity of side 2: the inner shell points inward."""
    v1, f1 = box(-2.0, 2.0)
    v2, f2 = box(-1.0, 1.0)
    return np.concatenate([v1, v2]), np.concatenate([f1, f2[:, ::-1] + len(v1)])


HOLLOW_VOLUME = 64.0 - 8.0


def test_good_meshes_raise_no_warning():
    for v, f in [hollow_box(), load_obj("spot"), load_obj("cube_no_bottom")]:
        assert no_warning(geometry.check_orientation, v, f) is f


def scramble(f, seed=0):
    """Every other face (and a random third of the rest) reversed."""
    rng = np.random.default_rng(seed)
    flip = (np.arange(len(f)) % 2 == 0) | (rng.random(len(f)) < 0.3)
    out = f.copy()
    out[flip] = f[flip][:, ::-1]
    return out


@pytest.mark.parametrize("make, damage, message, volume", [
    pytest.param(lambda: box(-1.0, 1.0), lambda f: f[:, ::-1], "signed volume is negative", 8.0, id="inside-out"),
    pytest.param(lambda: box(-1.0, 1.0), scramble, "not consistently oriented", 8.0, id="scrambled"),
    pytest.param(lambda: load_obj("spot"), scramble, "not consistently oriented", 0.687986, id="spot-scrambled"),
    pytest.param(hollow_box, lambda f: f[:, ::-1], "signed volume is negative", HOLLOW_VOLUME, id="hollow-inside-out"),
    pytest.param(hollow_box, scramble, "not consistently oriented", HOLLOW_VOLUME, id="hollow-scrambled"),
    # Both shells consistent on their own but both outward: the cavity counts +2.
    pytest.param(hollow_box, lambda f: np.concatenate([f[:12], f[12:, ::-1]]), None, 64.0 + 8.0,
                 id="hollow-inner-shell-outward"),
])
def test_mesh_orientation_repairs(make, damage, message, volume):
    v, f = make()
    bad = damage(f)
    if message is None:
        # Each shell is closed and consistent and the total is positive: the
        # check cannot tell this from a shape made of two overlapping parts.
        assert no_warning(geometry.check_orientation, v, bad) is bad
        assert geometry.signed_volume(v, bad) == pytest.approx(volume, rel=1e-6)
        return
    with pytest.warns(geometry.OrientationWarning, match=message):
        assert geometry.check_orientation(v, bad) is bad
    with pytest.warns(geometry.OrientationWarning, match=message):
        fixed = geometry.check_orientation(v, bad, fix=True, name="m")
    assert geometry.signed_volume(v, fixed) == pytest.approx(volume, rel=1e-6)
    # Repaired, the mesh passes the check and its grid lies in [0, 1].
    no_warning(geometry.check_orientation, v, fixed)
    grid = kel.voxelize(geometry.normalize(v)[0], fixed, (16, 16, 16))
    assert grid.min() >= -1e-9 and grid.max() <= 1 + 1e-9


# ---------------------------------------------------------------- polygons

def ring(x0, y0, size, ccw=True):
    square = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=np.float64) * size + [x0, y0]
    return square if ccw else square[::-1]


def soup(*loops):
    from kel.files import loops_to_soup

    return loops_to_soup(list(loops))


@pytest.mark.parametrize("loops, message, area", [
    pytest.param([ring(0, 0, 4)], None, 16, id="square"),
    pytest.param([ring(0, 0, 4), ring(1, 1, 2, ccw=False)], None, 12, id="square-with-hole"),
    pytest.param([ring(0, 0, 4), ring(1, 1, 2, ccw=False), ring(1.5, 1.5, 1)], None, 13, id="island-in-hole"),
    pytest.param([ring(0, 0, 4, ccw=False)], "outer loops run clockwise, so", 16, id="clockwise"),
    pytest.param([ring(0, 0, 4, ccw=False), ring(1, 1, 2)], "outer loops run clockwise and its holes", 12,
                 id="clockwise-with-hole"),
    pytest.param([ring(0, 0, 4), ring(1, 1, 2)], "1 of its 2 loops", 12, id="hole-same-way"),
    pytest.param([ring(0, 0, 1), ring(3, 0, 1, ccw=False)], "1 of its 2 loops", 2, id="islands-disagree"),
    pytest.param([ring(0, 0, 4), ring(1, 1, 2, ccw=False), ring(1.5, 1.5, 1, ccw=False)], "1 of its 3 loops",
                 13, id="island-in-hole-reversed"),
    pytest.param([L_SHAPE[::-1]], "outer loops run clockwise", 3, id="non-convex"),
])
def test_polygon_orientation(loops, message, area):
    v, s = soup(*loops)
    if message is None:
        assert no_warning(geometry.check_orientation, v, s) is s
        assert geometry.signed_area(v, s) == pytest.approx(area)
        return
    with pytest.warns(geometry.OrientationWarning, match=message):
        fixed = geometry.check_orientation(v, s, fix=True)
    assert geometry.signed_area(v, fixed) == pytest.approx(area)
    no_warning(geometry.check_orientation, v, fixed)


def test_segment_soup_without_loops_is_judged_by_its_total():
    # Segments sharing start vertices do not form loops: only the sign of the
    # total area can be checked.
    v = np.array([[0, 0], [1, 0], [0, 1]], dtype=np.float64)
    s = np.array([[0, 2], [2, 1], [1, 0], [0, 2], [2, 1], [1, 0]], dtype=np.uint32)
    with pytest.warns(geometry.OrientationWarning, match="signed area is negative"):
        fixed = geometry.check_orientation(v, s, fix=True)
    assert geometry.signed_area(v, fixed) == pytest.approx(1.0)


@pytest.mark.parametrize("make, closed", [
    pytest.param(lambda: load_obj("cube"), True, id="cube"),
    pytest.param(lambda: load_obj("cube_no_bottom"), False, id="cube-no-bottom"),
    pytest.param(lambda: (lambda v, f: (v, scramble(f)))(*load_obj("cube")), True, id="cube-scrambled"),
    # STL-like: every triangle with its own corners; closed once merged by position.
    pytest.param(lambda: (lambda v, f: (v[f].reshape(-1, 3), np.arange(f.size).reshape(-1, 3)))(*load_obj("cube")),
                 True, id="cube-unshared-corners"),
    pytest.param(lambda: soup(ring(0, 0, 4), ring(1, 1, 2, ccw=False)), True, id="square-with-hole"),
    pytest.param(lambda: (np.array([[0.0, 0], [1, 0], [1, 1]]), np.array([[0, 1], [1, 2]])), False,
                 id="polyline"),
])
def test_is_closed(make, closed):
    assert geometry.is_closed(*make()) is closed


@pytest.mark.parametrize("subdivisions", [0, 1, 3])
def test_icosphere_is_a_closed_outward_unit_sphere(subdivisions):
    vertices, faces = geometry.icosphere(subdivisions)
    assert vertices.shape == (10 * 4**subdivisions + 2, 3)
    assert faces.shape == (20 * 4**subdivisions, 3) and faces.dtype == np.uint32
    np.testing.assert_allclose(np.linalg.norm(vertices, axis=1), 1.0, rtol=1e-15)
    assert geometry.is_closed(vertices, faces)
    volume = geometry.signed_volume(vertices, faces)
    # Inscribed in the unit sphere: positive (outward faces) and below its volume.
    assert 0.6 * 4 / 3 * np.pi < volume < 4 / 3 * np.pi


def test_icosphere_rejects_negative_subdivisions():
    with pytest.raises(ValueError, match="subdivisions"):
        geometry.icosphere(-1)
