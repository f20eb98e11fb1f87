"""Hostile and extreme inputs to kel and kel.geo: each is one ValueError or
TypeError naming the argument, or a value with a documented meaning."""

import numpy as np
import pytest

import kel
from kel import geo

SQUARE = {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}
TRANSFORM = (0.25, 0, 0, 0, -0.25, 1)
V = np.array([[-0.4, -0.4], [0.4, -0.4], [0.4, 0.4], [-0.4, 0.4]])
S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])


def nested(depth):
    g = SQUARE
    for _ in range(depth):
        g = {"type": "GeometryCollection", "geometries": [g]}
    return g


def self_containing():
    g = {"type": "GeometryCollection", "geometries": [SQUARE]}
    g["geometries"].append(g)
    return g


def self_listing():
    shapes = [SQUARE]
    shapes.append(shapes)
    return shapes


@pytest.mark.parametrize("call,error,fragments", [
    pytest.param(lambda: geo.rasterize([SQUARE], (4, 4), (1e-200, 0, 0, 0, -1e-200, 1)), ValueError,
                 ["transform", "1e-200", "under- or overflows"], id="geo-pixel-area-underflow"),
    pytest.param(lambda: geo.rasterize([SQUARE], (4, 4), (1e200, 0, 0, 0, -1e200, 1)), ValueError,
                 ["transform", "under- or overflows"], id="geo-pixel-area-overflow"),
    pytest.param(lambda: geo.coverage([SQUARE], (4, 4), (1e-200, 0, 0, 0, -1e-200, 1)), ValueError,
                 ["under- or overflows"], id="geo-coverage-underflow"),
    pytest.param(lambda: geo.rasterize([nested(1000)], (4, 4), TRANSFORM), ValueError,
                 ["shapes[0]", "nested more than 64 deep"], id="geometrycollection-1000-deep"),
    pytest.param(lambda: geo.rasterize([self_containing()], (4, 4), TRANSFORM), ValueError,
                 ["nested more than 64 deep", "contains itself"], id="geometrycollection-contains-itself"),
    pytest.param(lambda: geo.rasterize(self_listing(), (4, 4), TRANSFORM), ValueError,
                 ["nested more than 64 deep"], id="list-contains-itself"),
    pytest.param(lambda: geo.rasterize([(SQUARE, float("nan"))], (4, 4), TRANSFORM), ValueError,
                 ["shapes[0]", "finite"], id="pair-value-nan"),
    pytest.param(lambda: geo.rasterize([(SQUARE, float("inf"))], (4, 4), TRANSFORM), ValueError,
                 ["finite"], id="pair-value-inf"),
    pytest.param(lambda: geo.rasterize([SQUARE], (4, 4), TRANSFORM, values=[float("nan")]), ValueError,
                 ["values", "finite"], id="values-nan"),
    pytest.param(lambda: kel.Grid((True, 4), ((0, 1), (0, 1))), TypeError, ["shape", "truth values"],
                 id="grid-bool-extent"),
    pytest.param(lambda: kel.Grid((4, np.bool_(True)), ((0, 1), (0, 1))), TypeError, ["shape"],
                 id="grid-numpy-bool-extent"),
    pytest.param(lambda: kel.voxelize(V, S, (True, 4)), TypeError, ["shape", "truth values"],
                 id="voxelize-bool-extent"),
    pytest.param(lambda: kel.Grid.from_pitch(((0, 1), (0, 1)), 1e-300), ValueError,
                 ["pitch 1e-300 gives 1e+300 cells"], id="pitch-1e-300"),
    pytest.param(lambda: kel.Grid.from_pitch(((0, 1e300), (0, 1)), 1e-300), ValueError,
                 ["gives inf cells"], id="pitch-infinite-count"),
    pytest.param(lambda: kel.voxelize_vjp(V, S, np.full((8, 8), np.inf)), ValueError,
                 ["d_occupancy must be finite"], id="vjp-infinite-adjoint"),
])
def test_one_error_naming_the_argument(call, error, fragments):
    with pytest.raises(error) as caught:
        call()
    message = str(caught.value)
    assert len(message) < 300
    for fragment in fragments:
        assert fragment in message


@pytest.mark.parametrize("dtype,big", [(np.float64, 1e308), (np.float32, 3e38)])
@pytest.mark.parametrize("method", ["cf", "mc"])
def test_overflowing_adjoints_give_infinities_not_nan(dtype, big, method):
    """The vertex adjoint is linear in the grid adjoint: scaled up to the
    float's limit, it is the unit adjoint's scaled, infinite where that
    overflows, with the sign of the true value."""
    adjoint = np.random.default_rng(1).uniform(0.5, 1, (8, 8))
    options = {"method": method, "seed": 3} if method == "mc" else {}
    unit = kel.voxelize_vjp(V.astype(dtype), S, adjoint.astype(dtype), **options)
    huge = kel.voxelize_vjp(V.astype(dtype), S, (adjoint * big).astype(dtype), **options)
    assert not np.isnan(huge).any()
    with np.errstate(over="ignore"):
        expected = unit.astype(np.float64) * big
        overflows = np.abs(expected) / 2 > float(np.finfo(dtype).max) * ((1 + 1e-5) / 2)
    assert overflows.any()
    assert np.all(np.isinf(huge[overflows])) and np.all(np.sign(huge) == np.sign(expected))
    fits = np.abs(expected) < np.finfo(dtype).max * (1 - 1e-5)
    np.testing.assert_allclose(huge[fits], expected[fits], rtol=1e-5 if dtype == np.float32 else 1e-12)


@pytest.mark.parametrize("method", ["cf", "mc"])
def test_overflowing_tangents_give_infinities_not_nan(method):
    tangent = np.random.default_rng(4).uniform(-1, 1, V.shape)
    options = {"method": method, "seed": 3} if method == "mc" else {}
    unit = kel.voxelize_jvp(V, S, (8, 8), tangent, **options)
    huge = kel.voxelize_jvp(V, S, (8, 8), tangent * 1e308, **options)
    assert not np.isnan(huge).any()
    with np.errstate(over="ignore"):
        expected = unit * 1e308
    assert np.isinf(expected).any() and np.array_equal(np.isinf(huge), np.isinf(expected))
    assert np.all(np.sign(huge) == np.sign(expected))
    fits = np.isfinite(expected)
    np.testing.assert_allclose(huge[fits], expected[fits], rtol=1e-12)
    with pytest.raises(ValueError, match="d_vertices must be finite"):
        kel.voxelize_jvp(V, S, (8, 8), np.full(V.shape, np.nan))


def test_ordinary_adjoints_keep_their_digits():
    """Only huge adjoints are scaled: ordinary ones give the same bits as before."""
    adjoint = np.random.default_rng(2).uniform(-1, 1, (8, 8))
    from kel import _core

    plan = _core.make_plan((8, 8), {})
    direct = _core.vjp(plan, V, S.astype(np.uint32), adjoint)
    assert np.array_equal(kel.voxelize_vjp(V, S, adjoint), direct)
