"""Features read all at once (one array for every ring; shapely's ragged
arrays for shapely geometries) against the same features read one by one."""

import numpy as np
import pytest

from kel.geo._shapes import _feature, _items, features

SQUARE = [[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]]
HOLE_CW = [[1, 1], [1, 2], [2, 2], [2, 1], [1, 1]]
HOLE_CCW = HOLE_CW[::-1]


def polygon(*rings):
    return {"type": "Polygon", "coordinates": [list(r) for r in rings]}


CASES = {
    "holes-both-ways": [polygon(SQUARE, HOLE_CW), polygon(SQUARE[::-1], HOLE_CCW), polygon(SQUARE[::-1], HOLE_CW)],
    "multipolygon": [{"type": "MultiPolygon", "coordinates": [[SQUARE], [[[5, 5], [6, 5], [6, 6], [5, 5]]]]}],
    "short-rings": [polygon([[0, 0]]), polygon([[0, 0], [1, 1]]), polygon([[0, 0], [1, 0], [0, 0]])],
    "altitude": [polygon([[0, 0, 7], [3, 0, 7], [0, 3, 7], [0, 0, 7]])],
    "unclosed": [polygon([[0, 0], [3, 0], [0, 3]])],
    "empty": [polygon(), {"type": "MultiPolygon", "coordinates": []}, {"type": "Feature", "geometry": None}],
    "collection": [{"type": "GeometryCollection", "geometries": [polygon(SQUARE), polygon(HOLE_CW)]}],
}


def one_by_one(shapes):
    return [_feature(g, v, where) for g, v, where in _items(shapes, "shapes")]


def assert_same(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        for name in ("vertices", "segments", "parts"):
            x, y = getattr(a, name), getattr(b, name)
            assert x.dtype == y.dtype and x.flags.c_contiguous, name
            np.testing.assert_array_equal(x, y, err_msg=name)
        assert a.value == b.value


@pytest.mark.parametrize("shapes", CASES.values(), ids=CASES.keys())
def test_all_at_once_equals_one_by_one(shapes):
    assert_same(features(shapes), one_by_one(shapes))


def test_world_all_at_once_and_through_shapely(world):
    shapely = pytest.importorskip("shapely")
    expected = one_by_one(world)
    assert_same(features(world), expected)
    geoms = [shapely.geometry.shape(f["geometry"]) for f in world["features"]]
    assert_same(features(geoms), expected)
    # a polygon and a multipolygon in one list come out as they are, not as a single type
    assert_same(features(geoms[:3] + [shapely.Polygon()]), one_by_one(world["features"][:3] + [polygon()]))


@pytest.mark.parametrize("bad, match", [
    (polygon([[0, 0], [np.nan, 1], [1, 1]]), "coordinates must be finite"),
    (polygon([[0, 0], [3, 0, 1], [0, 3], [0, 0]]), "a ring is not a list of"),  # positions of mixed lengths
    (polygon([[0, 0], "ab", [0, 3]]), "a ring is not a list of"),
], ids=["nan", "mixed-lengths", "string"])
def test_bad_feature_is_named_in_its_place(bad, match):
    with pytest.raises(ValueError, match=r"shapes\[1\]: " + match):
        features([polygon(SQUARE), bad])


def test_ring_areas_equal_shapely_areas_far_from_the_origin():
    shapely = pytest.importorskip("shapely")
    from kel.files.fill import ring_areas, ring_offsets

    rng = np.random.default_rng(5)
    rings = []
    for n in (1, 2, 3, 4, 7, 50):
        angles = np.sort(rng.uniform(0, 2 * np.pi, n))
        ring = 1e6 + np.stack([np.cos(angles), np.sin(angles)], axis=1) * rng.uniform(0.5, 2, (n, 1))
        rings += [ring, ring[::-1]]  # both ways round
    rings.insert(3, np.empty((0, 2)))  # an empty loop between others
    got = ring_areas(np.concatenate(rings), ring_offsets([len(r) for r in rings]))
    expected = [shapely.Polygon(r).area * (1 if shapely.LinearRing(r).is_ccw else -1) if len(r) >= 3 else 0.0
                for r in rings if len(r)]
    np.testing.assert_allclose(np.delete(got, 3), expected, rtol=1e-9, atol=1e-9)
    assert got[3] == 0
