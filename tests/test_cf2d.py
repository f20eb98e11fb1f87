"""Closed-form 2D coverage and its derivatives.

Axes: vertex component 0 runs along array axis 0 (rows, h), component 1 along
axis 1 (columns, w). Cell (k, l) is the box [-1+k*dy, -1+(k+1)*dy] x
[-1+l*dx, -1+(l+1)*dx], so shapely's (x, y) is (component 0, component 1).
"""

import functools
import json
from fractions import Fraction

import numpy as np
import pytest
import shapely

from kernels import backward, forward, kernel, occupancy
from meshdata import DATA, POLYGONS, fit_into_grid, load_polygon


def loop(k, offset=0):
    idx = np.arange(k, dtype=np.uint32) + offset
    return np.stack([idx, np.roll(idx, -1)], axis=1)


def box(a, b, c, d):
    """Counter-clockwise rectangle [a, b] x [c, d] (component 0 x component 1)."""
    return np.array([[a, c], [b, c], [b, d], [a, d]], float), loop(4)


def star(rng, n, center, r_lo, r_hi):
    """Random star-shaped, hence simple, counter-clockwise polygon."""
    t = np.sort(rng.uniform(0, 2 * np.pi, n))
    r = rng.uniform(r_lo, r_hi, n)
    return np.asarray(center) + np.stack([r * np.cos(t), r * np.sin(t)], axis=1)


def geometry(V, loops):
    """Shapely region of loops (lists of vertex indices) under the even-odd rule."""
    polys = [shapely.Polygon(V[np.asarray(ix)]) for ix in loops]
    return functools.reduce(shapely.symmetric_difference, polys)


def shapely_coverage(geom, h, w):
    """Area of `geom` in every cell divided by the cell area."""
    dy, dx = 2 / h, 2 / w
    cols = -1 + np.arange(w + 1) * dx
    out = np.zeros((h, w))
    for k in range(h):
        lo, hi = -1 + k * dy, -1 + (k + 1) * dy
        strip = shapely.intersection(geom, shapely.box(lo, -1, hi, 1))
        if not strip.is_empty:
            out[k] = shapely.area(shapely.intersection(strip, shapely.box(lo, cols[:-1], hi, cols[1:]))) / (dx * dy)
    return out


def tol(dtype):
    return 1e-4 if dtype == np.float32 else 1e-9


# --- worked examples ---------------------------------------------------------

SQUARE = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
TRIANGLE = np.array([[-1.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
SQUARE_CELLS = [(1, 1), (1, 2), (2, 1), (2, 2)]


def grid(shape, cells):
    g = np.zeros(shape)
    for cell, value in cells.items():
        g[cell] = value
    return g


@pytest.mark.parametrize(
    "V, S, shape, expected",
    [
        pytest.param(SQUARE, loop(4), (4, 4), grid((4, 4), dict.fromkeys(SQUARE_CELLS, 1)), id="square-4x4"),
        pytest.param(SQUARE, loop(4)[:, ::-1], (4, 4), grid((4, 4), dict.fromkeys(SQUARE_CELLS, -1)), id="square-reversed"),
        pytest.param(SQUARE, np.vstack([loop(4), loop(4)]), (4, 4), grid((4, 4), dict.fromkeys(SQUARE_CELLS, 2)), id="square-twice"),
        pytest.param(TRIANGLE, loop(3), (2, 2), np.array([[1, 0.5], [0.5, 0]]), id="triangle-2x2"),
        pytest.param(
            np.array([[-0.5, 0], [0.5, 0], [0.5, 0.8], [-0.5, 0.8]]), loop(4), (2, 3),
            np.array([[0, 0.25, 0.35], [0, 0.25, 0.35]]), id="rectangle-odd-width",
        ),
        pytest.param(SQUARE, loop(4), (4, 1), grid((4, 1), {(1, 0): 0.5, (2, 0): 0.5}), id="width-1"),
        pytest.param(
            np.array([[-0.5, 0.25], [0.5, 0.25]]), np.array([[0, 1]]), (4, 4),
            grid((4, 4), {(1, 2): -0.5, (2, 2): -0.5}), id="open-segment",
        ),
        pytest.param(np.zeros((0, 2)), np.zeros((0, 2)), (3, 2), np.zeros((3, 2)), id="empty-mesh"),
    ],
)
def test_occupancy_worked_examples(dtype, V, S, shape, expected):
    np.testing.assert_allclose(occupancy(V, S, shape, dtype), expected, atol=tol(dtype))


def test_occupancy_adds_into_the_grid(dtype):
    out = np.full((4, 4), 0.25, dtype)
    f = kernel("occupancy", "cf", dtype)
    f(SQUARE.astype(dtype), loop(4), out)
    f(SQUARE.astype(dtype), loop(4), out)
    expected = grid((4, 4), dict.fromkeys(SQUARE_CELLS, 2)) + 0.25
    np.testing.assert_allclose(out, expected, atol=tol(dtype))


def moved(V, rows, step):
    d = np.zeros_like(V)
    d[rows] = step
    return d


@pytest.mark.parametrize(
    "V, dV, shape, expected",
    [
        pytest.param(SQUARE, moved(SQUARE, slice(None), (1, 0)), (4, 4),
                     {(1, 1): -2, (1, 2): -2, (3, 1): 2, (3, 2): 2}, id="square-moved-along-0"),
        pytest.param(SQUARE, moved(SQUARE, slice(None), (0, 1)), (4, 4),
                     {(1, 1): -2, (2, 1): -2, (1, 3): 2, (2, 3): 2}, id="square-moved-along-1"),
        pytest.param(SQUARE, moved(SQUARE, [1], (1, 0)), (4, 4), {(3, 1): 1.5, (3, 2): 0.5}, id="square-vertex-1-moved"),
        pytest.param(TRIANGLE, moved(TRIANGLE, slice(None), (0, 1)), (2, 2), {(0, 0): -1, (0, 1): 1}, id="triangle-moved-along-1"),
    ],
)
def test_forward_worked_examples(dtype, V, dV, shape, expected):
    S = loop(len(V))
    np.testing.assert_allclose(forward(V, S, shape, dV, dtype), grid(shape, expected), atol=tol(dtype))


def test_backward_worked_example(dtype):
    g = grid((4, 4), {(1, 1): 1})
    expected = np.array([[-1.5, -1.5], [0, -0.5], [0, 0], [-0.5, 0]])
    np.testing.assert_allclose(backward(SQUARE, loop(4), (4, 4), g, dtype), expected, atol=tol(dtype))


def test_derivatives_add_into_their_outputs(dtype):
    V, S, dV = SQUARE.astype(dtype), loop(4), moved(SQUARE, slice(None), (1, 0)).astype(dtype)
    d_occ = np.full((4, 4), 1.0, dtype)
    d_ver = np.full((4, 2), 1.0, dtype)
    g = grid((4, 4), {(1, 1): 1}).astype(dtype)
    for _ in range(2):
        kernel("forward", "cf", dtype)(V, S, np.zeros((4, 4), dtype), dV, d_occ)
        kernel("backward", "cf", dtype)(V, S, np.zeros((4, 4), dtype), d_ver, g)
    np.testing.assert_allclose(d_occ, 1 + 2 * forward(V, S, (4, 4), dV, dtype), atol=tol(dtype))
    np.testing.assert_allclose(d_ver, 1 + 2 * backward(V, S, (4, 4), g, dtype), atol=tol(dtype))


# --- polygons against shapely ------------------------------------------------


def random_polygon(seed):
    rng = np.random.default_rng(seed)
    V = star(rng, 40, rng.uniform(-0.3, 0.3, 2), 0.2, 0.9)
    return V, loop(len(V)), [np.arange(len(V))]


def random_polygon_with_holes(seed):
    rng = np.random.default_rng(seed)
    outer = star(rng, 60, (0.0, 0.0), 0.75, 0.95)
    holes = [star(rng, 12, c, 0.05, 0.25)[::-1] for c in [(-0.3, -0.3), (0.35, 0.1)]]
    V = np.vstack([outer, *holes])
    sizes = [len(outer)] + [len(h) for h in holes]
    offsets = np.cumsum([0] + sizes[:-1])
    S = np.vstack([loop(k, o) for k, o in zip(sizes, offsets)])
    return V, S, [np.arange(k) + o for k, o in zip(sizes, offsets)]


def real_polygon(name, margin=0.1, shift=0.0):
    """A shared polygon fitted into the grid, with its loops reversed so that
    the clockwise outlines give positive coverage."""
    V, S = load_polygon(name)
    sizes = [len(x) for x in json.loads((DATA / "polygons" / f"{name}.json").read_text())["loops"]]
    offsets = np.cumsum([0] + sizes[:-1])
    return fit_into_grid(V, margin, shift), S[:, ::-1].copy(), [np.arange(k) + o for k, o in zip(sizes, offsets)]


SHAPES = (
    [pytest.param(lambda s=s: random_polygon(s), id=f"random-{s}") for s in range(3)]
    + [pytest.param(lambda: random_polygon_with_holes(7), id="random-with-holes")]
    + [pytest.param(lambda n=n: real_polygon(n, shift=(0.013, -0.021)), id=n) for n in POLYGONS]
)

# Geometry partly outside the grid: shifted across a border, or larger than it.
CROSSING = [
    pytest.param(lambda: real_polygon("zaf_10m_mainland_hole", shift=(0.55, -0.4)), id="zaf-shifted"),
    pytest.param(lambda: real_polygon("jpn_50m", margin=-0.4), id="jpn-larger-than-grid"),
    pytest.param(lambda: real_polygon("aus_10m_mainland", margin=-0.2, shift=(-0.3, 0.45)), id="aus-shifted-and-larger"),
    pytest.param(lambda: (lambda V, S, L: (V * 1.6 + (0.4, -0.5), S, L))(*random_polygon_with_holes(3)), id="random-with-holes-crossing"),
]


@pytest.mark.parametrize("shape", [(37, 53), (64, 64)], ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("make", SHAPES + CROSSING)
def test_coverage_matches_shapely(dtype, make, shape):
    V, S, loops = make()
    V = V.astype(dtype)  # the oracle sees the same rounded vertices
    expected = shapely_coverage(geometry(V.astype(np.float64), loops), *shape)
    np.testing.assert_allclose(occupancy(V, S, shape, dtype), expected, atol=tol(dtype))


# --- derivatives ---------------------------------------------------------------

DERIVATIVE_SHAPES = [
    pytest.param(lambda: random_polygon(11), id="random"),
    pytest.param(lambda: random_polygon_with_holes(12), id="random-with-holes"),
    pytest.param(lambda: real_polygon("che_110m", shift=(0.017, 0.011)), id="che_110m"),
    pytest.param(lambda: real_polygon("jpn_50m", shift=(-0.009, 0.023)), id="jpn_50m"),
    pytest.param(lambda: real_polygon("lso_10m", margin=-0.3, shift=(0.31, 0.2)), id="lso-crossing"),
    pytest.param(lambda: real_polygon("zaf_10m_mainland_hole", shift=(0.72, -0.55)), id="zaf-crossing"),
    # Vertices exact in float32, so that both precisions differentiate the same shape.
    pytest.param(lambda: (*tilted_triangle(1e3, np.float32), None), id="huge-tilted-triangle"),
]


@pytest.mark.parametrize("shape", [(13, 19), (32, 32)], ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("make", DERIVATIVE_SHAPES)
def test_forward_matches_central_differences(dtype, make, shape):
    V, S, _ = make()
    dV = np.random.default_rng(5).normal(size=V.shape)
    e = 1e-6
    fd = (occupancy(V + e * dV, S, shape) - occupancy(V - e * dV, S, shape)) / (2 * e)
    J = forward(V.astype(dtype), S, shape, dV, dtype)
    scale = np.abs(fd).max()
    np.testing.assert_allclose(J, fd, atol=(1e-4 if dtype == np.float32 else 1e-6) * scale)


@pytest.mark.parametrize("make", DERIVATIVE_SHAPES)
def test_backward_is_transpose_of_forward(dtype, make):
    V, S, _ = make()
    rng = np.random.default_rng(6)
    shape = (29, 31)
    dV, g = rng.normal(size=V.shape), rng.normal(size=shape)
    J_dV, Jt_g = forward(V, S, shape, dV, dtype), backward(V, S, shape, g, dtype)
    lhs = np.sum(g * J_dV, dtype=np.float64)
    rhs = np.sum(dV * Jt_g, dtype=np.float64)
    magnitude = np.sum(np.abs(g * J_dV)) + np.sum(np.abs(dV * Jt_g))
    assert abs(lhs - rhs) <= (1e-5 if dtype == np.float32 else 1e-12) * magnitude


# --- geometry on and beyond the grid's borders ----------------------------------


def huge_triangle():
    # Encloses the grid; all three edges pass far from it.
    return np.array([[-1e30, -1e30], [1e30, 0.0], [-1e30, 1e30]]), loop(3)


# Widths 41 (f32) and 49 (f64) have 2/w * w - 1 below +1.
@pytest.mark.parametrize(
    "shape", [(2, 2), (3, 3), (4, 4), (5, 7), (1, 1), (6, 1), (3, 41), (2, 49)], ids=lambda s: f"{s[0]}x{s[1]}"
)
@pytest.mark.parametrize(
    "make, encloses",
    [
        pytest.param(lambda: box(-1, 1, -1, 1), False, id="grid-square"),
        pytest.param(lambda: (np.roll(box(-1, 1, -1, 1)[0], 2, axis=0), loop(4)), False, id="grid-square-other-start"),
        pytest.param(lambda: box(-3, 2.5, -1.5, 4), True, id="enclosing-box"),
        pytest.param(lambda: (np.array([[-5.0, -5], [9, -1], [-1, 7]]), loop(3)), True, id="enclosing-triangle"),
        pytest.param(lambda: box(-1e30, 1e30, -1e30, 1e30), True, id="huge-box"),
        pytest.param(huge_triangle, True, id="huge-triangle"),
    ],
)
def test_polygon_covering_the_grid_gives_ones(dtype, make, encloses, shape):
    V, S = make()
    np.testing.assert_allclose(occupancy(V, S, shape, dtype), np.ones(shape), atol=tol(dtype))
    if encloses:
        # Nothing of it lies inside the grid, so no small motion changes the coverage.
        dV = np.random.default_rng(0).normal(size=V.shape)
        assert not forward(V, S, shape, dV, dtype).any()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: box(-1, 0.5, -1, 1), id="edges-on-three-borders"),
        pytest.param(lambda: box(-0.25, 1, 0.3, 1), id="corner-on-upper-borders"),
        pytest.param(lambda: box(-2, 0.3, -0.4, 3), id="box-across-two-borders"),
        pytest.param(lambda: box(-1e30, 1e30, -0.3, 0.45), id="huge-strip"),
        pytest.param(lambda: (np.array([[-3.0, 0.2], [0.4, -4], [2, 2.5], [-0.3, 0.6]]), loop(4)), id="quad-across-all-borders"),
        pytest.param(lambda: box(1.2, 3, -0.5, 0.5), id="outside"),
        pytest.param(lambda: box(-1.5, -1.05, -0.5, 0.5), id="outside-within-a-cell-below"),
    ],
)
@pytest.mark.parametrize("shape", [(4, 4), (5, 7)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_coverage_of_geometry_on_and_beyond_borders(dtype, make, shape):
    V, S = make()
    expected = shapely_coverage(geometry(V, [np.arange(len(V))]), *shape)
    np.testing.assert_allclose(occupancy(V, S, shape, dtype), expected, atol=tol(dtype))


# Derivatives on the borders are the one-sided ones for motion toward higher
# indices, as for edges on inner grid lines: an edge on -1 moving that way
# enters the grid, an edge on +1 leaves it.
@pytest.mark.parametrize("step", [(1.0, 0.0), (0.0, 1.0)], ids=["along-0", "along-1"])
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: box(-1, 1, -1, 1), id="grid-square"),
        pytest.param(lambda: box(-1, 0.5, -1, 1), id="edges-on-three-borders"),
        pytest.param(lambda: box(-0.5, 0.5, -0.5, 0.5), id="edges-on-grid-lines"),
        pytest.param(lambda: box(-2, 0.3, -0.4, 3), id="box-across-two-borders"),
        pytest.param(lambda: box(-1e30, 1e30, -0.3, 0.45), id="huge-strip"),
        pytest.param(lambda: box(1.2, 3, -0.5, 0.5), id="outside"),
    ],
)
@pytest.mark.parametrize("shape", [(4, 4), (5, 7)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_border_derivatives_are_one_sided_toward_higher_indices(dtype, make, step, shape):
    V, S = make()
    dV = np.tile(step, (len(V), 1))
    dV[0] *= 0.5  # uneven motion, so the edges also turn
    e = 1e-7
    fd = (occupancy(V + e * dV, S, shape) - occupancy(V, S, shape)) / e
    np.testing.assert_allclose(forward(V, S, shape, dV, dtype), fd, atol=1e-5 if dtype == np.float32 else 1e-6)


# --- huge geometry ---------------------------------------------------------------


def tilted_triangle(size, dtype=np.float64):
    """Triangle whose edge from (-size, 0.3 - 0.45 size) to (size, 0.3 + 0.45 size)
    crosses the grid; its other edges pass far from it. Vertices rounded to dtype."""
    V = np.array([[-size, 0.3 - 0.45 * size], [0.0, 4.0 * size], [size, 0.3 + 0.45 * size]])
    V = V.astype(dtype).astype(np.float64)
    cross = (V[1, 0] - V[0, 0]) * (V[2, 1] - V[0, 1]) - (V[1, 1] - V[0, 1]) * (V[2, 0] - V[0, 0])
    return (V, loop(3)) if cross > 0 else (V[::-1].copy(), loop(3))


def coverage_above_line(p0, p1, shape):
    """Exact cell fractions on the side component 1 > g(component 0) of the line
    through p0 and p1, in rational arithmetic (shapely clips huge edges in float64,
    with errors of their size times 1e-16)."""
    p0, p1 = [Fraction(float(v)) for v in p0], [Fraction(float(v)) for v in p1]
    b = (p1[1] - p0[1]) / (p1[0] - p0[0])
    a = p0[1] - b * p0[0]

    def below(u0, u1, t):  # integral over [u0, u1] of max(g(u) - t, 0)
        G = lambda u: max(a + b * u - t, 0) ** 2 / (2 * b)  # noqa: E731
        return G(u1) - G(u0)

    eu, ev = ([Fraction(-1) + Fraction(2 * i, m) for i in range(m + 1)] for m in shape)
    out = np.zeros(shape)
    for k, l in np.ndindex(*shape):
        area = (eu[k + 1] - eu[k]) * (ev[l + 1] - ev[l])
        out[k, l] = float(1 - (below(eu[k], eu[k + 1], ev[l]) - below(eu[k], eu[k + 1], ev[l + 1])) / area)
    return out


def huge_case(kind, size, dtype, shape):
    """(vertices, simplices, exact occupancy) of a polygon reaching out to `size`."""
    if kind == "enclosing-box":
        return (*box(-size, size, -size, size), np.ones(shape))
    if kind == "crossing-box":
        V, S = box(-size, 0.41, -0.37, size)
        return V, S, shapely_coverage(shapely.box(-size, -0.37, 0.41, size), *shape)
    V, S = tilted_triangle(size, dtype)
    edge = [p for p in V if abs(p[1]) < 3 * size]  # the two ends of the crossing edge
    return V, S, coverage_above_line(*edge, shape)


# Chords of edges far outside the grid end at their crossings with the border
# lines; computed from end points of size S in the working precision they would
# be off by S * eps (float at 1e6: 5e-2 of a cell). Measured: 7e-7 (f32) and
# 1.4e-15 (f64) for every S. The tolerances leave a margin of 10 (f32) and 70
# (f64) and still fail the S * eps behaviour at S = 1e3 (8e-5 and 1.6e-13).
HUGE_TOL = {np.float32: 1e-5, np.float64: 1e-13}


@pytest.mark.parametrize("size", [1e3, 1e6, 1e12], ids=lambda s: f"{s:.0e}")
@pytest.mark.parametrize("kind", ["enclosing-box", "crossing-box", "tilted-triangle"])
def test_huge_polygons_are_clipped_accurately(dtype, kind, size):
    shape = (7, 9)
    V, S, expected = huge_case(kind, size, dtype, shape)
    np.testing.assert_allclose(occupancy(V, S, shape, dtype), expected, rtol=0, atol=HUGE_TOL[dtype])


# An edge that crosses a grid line by at most eps has no well-conditioned
# crossing point; the walk keeps it whole on one side. It used to drop it: a
# near-vertical edge on a column line lost a strip of cells (area 0.57 instead
# of 0.6325), and a near-horizontal one on a row line its derivative.
@pytest.mark.parametrize("offset", [1e-13, 1e-14, 0.0], ids=["1e-13", "1e-14", "on-line"])
@pytest.mark.parametrize("edge", ["vertical-on-column", "horizontal-on-row"])
def test_edges_within_eps_of_a_grid_line_keep_their_coverage(edge, offset):
    n, line = 8, -1 + 3 * 2 / 8
    if edge == "vertical-on-column":
        V = np.array([[-0.6, line - offset], [0.55, line + offset], [0.55, 0.3], [-0.6, 0.3]])
    else:
        V = np.array([[line - offset, -0.6], [-0.6, -0.6], [-0.6, 0.55], [line + offset, 0.55]])
    S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.uint32)
    shape = (n, n)
    expected = shapely_coverage(shapely.Polygon(V), *shape)
    got = occupancy(V, S, shape, np.float64)
    np.testing.assert_allclose(np.abs(got), expected, atol=1e-11)
    # A uniform adjoint gives the area's gradient: half the rotated difference
    # of each vertex's neighbours, over the cell area.
    d_vertices = backward(V, S, shape, np.ones(shape), np.float64)
    nxt, prv = np.roll(V, -1, axis=0), np.roll(V, 1, axis=0)
    gradient = 0.5 * np.stack([nxt[:, 1] - prv[:, 1], prv[:, 0] - nxt[:, 0]], axis=1) / (2 / n) ** 2
    np.testing.assert_allclose(np.abs(d_vertices), np.abs(gradient), atol=1e-9)
