"""kel.winding_number / kel.contains against an independent long-double sum
over every simplex, on closed, open and inconsistent meshes, in 2D and 3D."""

from __future__ import annotations

import numpy as np
import pytest
from meshdata import fit_into_grid, load_obj, load_polygon

import kel


def direct_sum(vertices: np.ndarray, simplices: np.ndarray, points: np.ndarray) -> np.ndarray:
    """Winding numbers summed in long double over every simplex (a term with
    an end point or corner at the point counts 0)."""
    V = vertices.astype(np.longdouble)
    out = np.empty(len(points), dtype=np.longdouble)
    for i, p in enumerate(points.astype(np.longdouble)):
        c = [V[simplices[:, k]] - p for k in range(simplices.shape[1])]
        lengths = [np.sqrt((x * x).sum(axis=1)) for x in c]
        ok = np.all([l > 0 for l in lengths], axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            u = [x / l[:, None] for x, l in zip(c, lengths)]
        if simplices.shape[1] == 2:
            a, b = u
            y = a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]
            x = (a * b).sum(axis=1)
            out[i] = np.arctan2(y[ok], x[ok]).sum() / (2 * np.pi)
        else:
            a, b, d = u
            y = (d * np.cross(a, b)).sum(axis=1)
            x = 1 + (a * b).sum(axis=1) + (b * d).sum(axis=1) + (d * a).sum(axis=1)
            out[i] = np.arctan2(y[ok], x[ok]).sum() / (2 * np.pi)
    return out


def polygon(name: str) -> tuple[np.ndarray, np.ndarray]:
    v, s = load_polygon(name)
    return fit_into_grid(v), s


def flip_some(s: np.ndarray, every: int) -> np.ndarray:
    s = s.copy()
    s[::every] = s[::every, ::-1]
    return s


def mesh_case(name: str) -> tuple[np.ndarray, np.ndarray]:
    """Meshes of every kind: closed, open (holes), inconsistent (some
    simplices reversed, some doubled), in 2D and 3D."""
    if name == "aus":
        return polygon("aus_10m_mainland")
    if name == "zaf-hole":
        return polygon("zaf_10m_mainland_hole")
    if name == "aus-open":
        v, s = polygon("aus_10m_mainland")
        return v, s[np.arange(len(s)) % 50 != 7]  # gaps in the outline
    if name == "zaf-inconsistent":
        v, s = polygon("zaf_10m_mainland_hole")
        return v, np.concatenate([flip_some(s, 7), s[::3]])
    v, f = load_obj(name.split("-")[0])
    v = fit_into_grid(v)
    if name == "spot-inconsistent":
        return v, np.concatenate([flip_some(f, 5), f[::11]])
    if name == "boot-soup":  # every triangle with corners of its own
        return v[f.reshape(-1)], np.arange(3 * len(f), dtype=np.uint32).reshape(-1, 3)
    if name == "spot-cut":  # a band cut out: two long rims, their walks ending mid-way through the cone's terms
        c = v[f].mean(axis=1)[:, 1]
        return v, f[np.abs(c - np.median(c)) > 0.05]
    return v, f


def cases(*names):
    """Mesh names as parameters; the largest meshes' oracles (brute-force sums in numpy) are
    marked slow: the sanitizer's pass, which leaves slow tests out, keeps their smaller kin."""
    return [pytest.param(n, marks=pytest.mark.slow) if n in ("mountain", "boot-soup") else n for n in names]


MESHES = cases("aus", "zaf-hole", "aus-open", "zaf-inconsistent",
               "cube", "spot", "cube_no_bottom", "mountain", "spot-cut", "spot-inconsistent", "boot-soup")


def near_points(v: np.ndarray, s: np.ndarray, rng: np.random.Generator, k: int, offset: float) -> np.ndarray:
    """Points at `offset` (times the frame's size) off random simplices, in random directions."""
    pick = rng.integers(0, len(s), k)
    weights = rng.dirichlet(np.ones(s.shape[1]), k)
    on = np.einsum("kj,kjd->kd", weights, v[s[pick]])
    direction = rng.normal(size=on.shape)
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    return on + offset * direction


@pytest.mark.parametrize("name", MESHES)
@pytest.mark.parametrize("dtype, far_tol, near_tol", [(np.float64, 1e-12, 1e-9), (np.float32, 1e-5, 1e-4)],
                         ids=["f64", "f32"])
def test_matches_direct_sum_off_the_surface(name, dtype, far_tol, near_tol):
    v, s = mesh_case(name)
    rng = np.random.default_rng(len(name))
    v = v.astype(dtype)
    lo, hi = v.min(axis=0), v.max(axis=0)
    far = lo + (hi - lo) * rng.uniform(-0.1, 1.1, (60, v.shape[1]))
    near = near_points(v.astype(np.float64), s, rng, 40, 1e-4)
    # The oracle sums at the points as the query sees them, rounded to dtype.
    for points, tol in ((far, far_tol), (near, near_tol)):
        points = points.astype(dtype)
        got = kel.winding_number(v, s, points)
        want = direct_sum(v, s, points)
        assert got.dtype == dtype
        np.testing.assert_allclose(got.astype(np.float64), want.astype(np.float64), rtol=0, atol=tol)


@pytest.mark.parametrize("name", cases("spot", "mountain", "spot-cut", "spot-inconsistent", "boot-soup"))
@pytest.mark.parametrize("dtype, tol", [(np.float64, 1e-12), (np.float32, 1e-5)], ids=["f64", "f32"])
@pytest.mark.parametrize("through", ["vertex", "edge", "boundary-vertex"])
def test_points_in_line_with_vertices_and_edges_along_an_axis(name, dtype, tol, through):
    # A 3D query in the box counts the triangles an axis-parallel ray meets:
    # points straight off a vertex or an edge's midpoint along every axis send
    # the ray through them (or within rounding), and points off a boundary
    # vertex sit on the cone that closes an open mesh: all match the sum.
    v, s = mesh_case(name)
    v = v.astype(dtype)
    rng = np.random.default_rng(11)
    if through == "boundary-vertex":
        edges = np.concatenate([s[:, [0, 1]], s[:, [1, 2]], s[:, [2, 0]]])
        sign = np.where(edges[:, 0] < edges[:, 1], 1, -1)
        key, index = np.unique(np.sort(edges, axis=1), axis=0, return_inverse=True)
        rim = np.unique(key[np.bincount(index.ravel(), weights=sign) != 0])
        if len(rim) == 0:
            pytest.skip("a closed mesh has no boundary")
        anchors = v[rng.choice(rim, 12)]
    elif through == "vertex":
        anchors = v[s[rng.integers(0, len(s), 12), 0]]
    else:
        pick = rng.integers(0, len(s), 12)
        anchors = (v[s[pick, 0]] + v[s[pick, 1]]) / 2
    lo, hi = v.min(axis=0), v.max(axis=0)
    points = np.repeat(anchors, 3, axis=0).astype(np.float64)
    axis = np.tile(np.arange(3), len(anchors))
    rows = np.arange(len(points))
    points[rows, axis] = lo[axis] + (hi[axis] - lo[axis]) * rng.uniform(0.05, 0.95, len(points))
    points = points.astype(dtype)
    got = kel.winding_number(v, s, points)
    want = direct_sum(v, s, points)
    np.testing.assert_allclose(got.astype(np.float64), want.astype(np.float64), rtol=0, atol=tol)


@pytest.mark.parametrize("name", cases("mountain", "spot-cut"))
@pytest.mark.parametrize("scale", [2.0**-70, 2.0**70])
def test_open_mesh_queries_at_extreme_scales_cost_what_they_cost_at_unit_scale(name, scale):
    # Mesh and points scaled by a power of two: the same geometry in other
    # exponents. The terms of the cone over an open mesh's rim are multiplied
    # together; unscaled, their products would leave the range of double and
    # every point would fall back to the slower closures.
    from kel import _native

    v, s = mesh_case(name)
    rng = np.random.default_rng(5)
    lo, hi = v.min(axis=0), v.max(axis=0)
    points = lo + (hi - lo) * rng.uniform(0.02, 0.98, (40, 3))
    costs = {}
    for k in (1.0, scale):
        tree = _native.build_tree(v * k, s.astype(np.uint32))
        costs[k] = np.zeros((len(points), 3), dtype=np.uint32)
        _native.winding_query_costs(tree, points * k, costs[k], 1)
    np.testing.assert_array_equal(costs[scale], costs[1.0])
    got = kel.winding_number(v * scale, s, points * scale)
    np.testing.assert_allclose(got, direct_sum(v, s, points).astype(np.float64), rtol=0, atol=1e-12)


@pytest.mark.parametrize("name", ["aus-open", "cube_no_bottom", "spot-cut"])
@pytest.mark.parametrize("scale", [2.0**-70, 2.0**-64, 2.0**64, 2.0**70])
def test_float32_meshes_far_from_unit_scale(name, scale):
    """float32 coordinates near 2^+-64: products of coordinate differences
    leave float's range (the values were off by up to 0.99 near the rim);
    such queries run in float64 and still give float32."""
    v, s = mesh_case(name)
    rng = np.random.default_rng(6)
    points = np.concatenate([near_points(v, s, rng, 30, 1e-3), near_points(v, s, rng, 10, 0.3)])
    v32, p32 = (v * scale).astype(np.float32), (points * scale).astype(np.float32)
    # The reference sees the same float32 positions, scaled back exactly.
    expected = direct_sum(v32.astype(np.float64) / scale, s, p32.astype(np.float64) / scale).astype(np.float64)
    for got in (kel.winding_number(v32, s, p32), kel.winding_number(kel.prepare(v32, s), p32)):
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5)
    assert kel.winding_number_gradient(v32, s, p32).dtype == np.float32


@pytest.mark.parametrize("name", ["cube", "cube_no_bottom"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
def test_grid_points_aligned_with_an_axis_aligned_mesh(name, dtype):
    # Every ray along an axis runs through vertices, along edges or within
    # faces, and many points lie on the surface: exact zeros everywhere, all
    # of which must fall back to the terms of the sum.
    v, s = mesh_case(name)
    v = v.astype(dtype)
    ticks = np.unique(v)
    ticks = np.unique(np.concatenate([ticks, (ticks[1:] + ticks[:-1]) / 2, [ticks[0] - 0.1, ticks[-1] + 0.1]]))
    points = np.stack(np.meshgrid(ticks, ticks, ticks, indexing="ij"), axis=-1).reshape(-1, 3).astype(dtype)
    got = kel.winding_number(v, s, points)
    want = kel.winding_number(v, s, points, method="sum")
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 if dtype == np.float64 else 1e-5)


@pytest.mark.parametrize("name", cases("aus", "aus-open", "cube", "spot", "mountain", "spot-inconsistent"))
@pytest.mark.parametrize("where", ["vertex", "inside-simplex"])
def test_on_the_surface_equals_the_sum_over_every_simplex(name, where):
    # On a simplex the terms there are one-sided (atan2 of a signed zero), so
    # the reference is the kernels' own sum with the same terms.
    v, s = mesh_case(name)
    rng = np.random.default_rng(3)
    pick = rng.integers(0, len(s), 50)
    if where == "vertex":
        points = v[s[pick, 0]]
    else:
        points = v[s[pick]].mean(axis=1)
    got = kel.winding_number(v, s, points)
    want = kel.winding_number(v, s, points, method="sum")
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
    if where == "vertex":  # the sum drops the terms with a corner at the point
        np.testing.assert_allclose(got, direct_sum(v, s, points).astype(np.float64), rtol=0, atol=1e-9)


@pytest.mark.parametrize("name, shape", [("spot", (24, 24, 24)), ("boot", (20, 16, 24)),
                                         ("aus", (64, 48)), ("zaf-hole", (40, 40))])
def test_contains_agrees_with_the_closed_forms_whole_cells(name, shape):
    v, s = mesh_case(name)
    grid = kel.voxelize(v, s, shape)
    centres = np.stack(np.meshgrid(*[-1 + (np.arange(n) + 0.5) * 2 / n for n in shape], indexing="ij"), axis=-1)
    centres = centres.reshape(-1, len(shape))
    inside = kel.contains(v, s, centres).reshape(shape)
    # The polygons' loops run clockwise (-1 inside); whole cells of the 2D
    # closed form may carry rounding of their fills.
    full, empty = np.abs(np.abs(grid) - 1) < 1e-12, np.abs(grid) < 1e-12
    assert full.any() and empty.any()
    assert inside[full].all()
    assert not inside[empty].any()


@pytest.mark.parametrize("name", cases("mountain", "spot-inconsistent", "zaf-inconsistent"))
def test_threads_give_the_one_thread_values(name):
    v, s = mesh_case(name)
    rng = np.random.default_rng(7)
    lo, hi = v.min(axis=0), v.max(axis=0)
    points = lo + (hi - lo) * rng.random((5000, v.shape[1]))
    one = kel.winding_number(v, s, points, workers=1)
    np.testing.assert_array_equal(kel.winding_number(v, s, points, workers=3), one)
    np.testing.assert_array_equal(kel.winding_number(kel.prepare(v, s), points, workers=2), one)


@pytest.mark.parametrize("name", cases("aus-open", "zaf-inconsistent", "cube_no_bottom", "mountain", "spot"))
def test_gradient_matches_finite_differences(name):
    v, s = mesh_case(name)
    rng = np.random.default_rng(11)
    lo, hi = v.min(axis=0), v.max(axis=0)
    points = lo + (hi - lo) * rng.uniform(-0.2, 1.2, (40, v.shape[1]))
    # keep points well away from the simplices, where the value is smooth
    points = points[np.abs(kel.winding_number(v, s, points) - kel.winding_number(v, s, points + 1e-3)) < 1e-2]
    grad = kel.winding_number_gradient(v, s, points)
    h = 1e-6
    for axis in range(v.shape[1]):
        e = np.zeros(v.shape[1])
        e[axis] = h
        fd = (kel.winding_number(v, s, points + e) - kel.winding_number(v, s, points - e)) / (2 * h)
        np.testing.assert_allclose(grad[:, axis], fd, rtol=1e-5, atol=1e-6)


def test_closed_mesh_gradient_vanishes_and_contains_threshold_is_settable():
    v, s = mesh_case("spot")
    points = np.array([[0.0, 0.0, 0.0], [0.95, 0.95, 0.95], [0.1, -0.2, 0.3]])
    np.testing.assert_allclose(kel.winding_number_gradient(v, s, points), 0, atol=1e-12)
    # An open mesh: a point beside the hole of the cube counts in only for a lower threshold.
    v, s = mesh_case("cube_no_bottom")
    lo = v.min(axis=0)
    below_hole = np.array([[(v[:, 0].min() + v[:, 0].max()) / 2, lo[1] + 1e-3, (v[:, 2].min() + v[:, 2].max()) / 2]])
    w = float(np.abs(kel.winding_number(v, s, below_hole))[0])
    assert 0.05 < w < 0.95
    assert kel.contains(v, s, below_hole, threshold=w * 0.99)[0]
    assert not kel.contains(v, s, below_hole, threshold=w * 1.01)[0]


def test_prepared_mesh_and_empty_inputs():
    v, s = mesh_case("spot")
    p = np.random.default_rng(2).uniform(-1, 1, (300, 3))
    prepared = kel.prepare(v, s)
    np.testing.assert_array_equal(kel.winding_number(prepared, p), kel.winding_number(v, s, p))
    assert prepared.query_tree() is prepared.query_tree()
    assert kel.winding_number(v, s, np.zeros((0, 3))).shape == (0,)
    np.testing.assert_array_equal(kel.winding_number(v, s[:0], p), 0)


@pytest.mark.parametrize("points, options, match", [
    (np.zeros((4, 2)), {}, r"points must be \(k, 3\)"),
    (np.zeros(3), {}, r"points must be \(k, 3\)"),
    (np.zeros((4, 3), dtype=np.int64), {}, "points must be floating-point"),
    (np.array([[0.0, np.nan, 0.0]]), {}, "points must be finite"),
    (np.array([[0.0, 0.0, np.inf]]), {}, "points must be finite"),
    (np.array([[0.0, 1e300, 0.0]]), {"dtype": np.float32}, "points must be finite in float32"),
    (np.zeros((4, 3)), {"workers": 0}, "workers must be"),
    (np.zeros((4, 3)), {"method": "fast"}, "method must be"),
    (np.zeros((4, 3)), {"threshold": 0.0}, "threshold must be"),
    (np.zeros((4, 3)), {"threshold": np.nan}, "threshold must be"),
], ids=["width", "one-dimensional", "integers", "nan", "inf", "overflows-f32", "workers", "method",
        "threshold", "threshold-nan"])
def test_bad_input_is_refused_naming_the_argument(points, options, match):
    v, s = mesh_case("cube")
    v = v.astype(options.pop("dtype", np.float64))
    call = kel.contains if "threshold" in options else kel.winding_number
    with pytest.raises(ValueError, match=match):
        call(v, s, points, **options)


@pytest.mark.parametrize("vertices, simplices, match", [
    (np.zeros((4, 3)), np.zeros((2, 2), dtype=np.uint32), r"simplices must be \(m, 3\)"),
    (np.zeros((4, 4)), np.zeros((2, 3), dtype=np.uint32), r"vertices must be \(n, 2\) or \(n, 3\)"),
    (np.zeros((4, 3)), np.full((2, 3), 9, dtype=np.uint32), "9"),
    (np.full((4, 3), np.nan), np.zeros((2, 3), dtype=np.uint32), "finite"),
], ids=["simplex-width", "vertex-width", "index", "nan-vertex"])
def test_bad_meshes_are_refused(vertices, simplices, match):
    with pytest.raises(ValueError, match=match):
        kel.winding_number(vertices, simplices, np.zeros((1, 3)))


@pytest.mark.parametrize("name", cases("aus-open", "cube_no_bottom", "mountain"))
def test_torch_values_and_point_gradients(name):
    torch = pytest.importorskip("torch")
    import kel.torch

    v, s = mesh_case(name)
    lo, hi = v.min(axis=0), v.max(axis=0)
    p = lo + (hi - lo) * np.random.default_rng(5).uniform(-0.3, 1.3, (4, v.shape[1]))
    vt = torch.tensor(v)
    pt = torch.tensor(p, requires_grad=True)
    np.testing.assert_array_equal(kel.torch.winding_number(vt, s, pt).detach().numpy(), kel.winding_number(v, s, p))
    assert torch.autograd.gradcheck(lambda q: kel.torch.winding_number(vt, s, q), (pt,), eps=1e-6, atol=1e-6)
    with pytest.raises(NotImplementedError, match="points only"):
        kel.torch.winding_number(vt.clone().requires_grad_(), s, pt).sum().backward()


@pytest.mark.parametrize("name", cases("zaf-inconsistent", "mountain"))
def test_jax_values_and_point_derivatives_in_both_modes(name):
    jax = pytest.importorskip("jax")
    import jax.numpy as jnp

    import kel.jax

    v, s = mesh_case(name)
    v = v.astype(np.float32)  # JAX's default precision
    lo, hi = v.min(axis=0), v.max(axis=0)
    p = (lo + (hi - lo) * np.random.default_rng(6).uniform(-0.3, 1.3, (6, v.shape[1]))).astype(np.float32)
    f = jax.jit(lambda q: kel.jax.winding_number(v, s, q))
    np.testing.assert_allclose(np.asarray(f(p)), kel.winding_number(v, s, p), rtol=0, atol=1e-6)
    want = kel.winding_number_gradient(v.astype(np.float64), s, p.astype(np.float64))
    reverse = jax.grad(lambda q: kel.jax.winding_number(v, s, q).sum())(jnp.asarray(p))
    np.testing.assert_allclose(np.asarray(reverse), want, rtol=1e-4, atol=1e-5)
    direction = np.random.default_rng(1).normal(size=p.shape).astype(np.float32)
    _, forward = jax.jvp(f, (jnp.asarray(p),), (jnp.asarray(direction),))
    np.testing.assert_allclose(np.asarray(forward), (want * direction).sum(axis=1), rtol=1e-4, atol=1e-5)
    batched = jax.vmap(f)(jnp.stack([p, p[::-1]]))
    np.testing.assert_allclose(np.asarray(batched[1]), np.asarray(f(p))[::-1], rtol=0, atol=0)


# ---- Sparse coverage ---------------------------------------------------------


@pytest.mark.parametrize("name, shape", [
    ("spot", (64, 64, 64)), ("boot", (128, 96, 80)), ("mountain", (64, 80, 64)),
    ("spot-inconsistent", (64, 64, 64)), ("cube", (256, 256, 256)), ("aus", (256, 200)),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
def test_coverage_windows_equal_the_dense_closed_form(name, shape, dtype, monkeypatch):
    import sys

    module = sys.modules["kel.coverage"]  # the module; kel.coverage is the function

    v, s = mesh_case(name)
    v = v.astype(dtype)
    # Slabs of a few planes, so that runs continue across slab edges.
    monkeypatch.setattr(module, "SLAB_CELLS", 7 * int(np.prod(shape[1:])))
    sparse = kel.coverage(v, s, shape)
    dense = kel.voxelize(v, s, shape)
    assert sparse.dtype == dtype
    # The closed form adds a cell's pieces and fills with rounding, in
    # another order in a slab than in the whole grid; whole values are
    # stored snapped.
    tol = 1e-8 if dtype == np.float64 else 1e-5
    np.testing.assert_allclose(sparse.to_dense(), dense, rtol=0, atol=tol)
    rng = np.random.default_rng(len(name))
    for _ in range(3):
        window = tuple(slice(int(a), int(a) + int(rng.integers(1, n - a + 1)))
                       for a, n in zip(rng.integers(0, np.array(shape)), shape))
        np.testing.assert_allclose(sparse.to_dense(window), dense[window], rtol=0, atol=tol)
    # The lists hold the fractional cells, the runs the whole nonzero ones.
    assert (np.abs(sparse.fractions - np.rint(sparse.fractions)) > tol).all()
    assert ((sparse.run_values == np.rint(sparse.run_values)) & (sparse.run_values != 0)).all()
    near_whole = np.abs(dense - np.rint(dense)) <= tol
    assert abs(len(sparse.fractions) - int((~near_whole).sum())) <= 1e-4 * dense.size
    assert abs(int((sparse.run_stops - sparse.run_starts).sum()) -
               int((near_whole & (np.rint(dense) != 0)).sum())) <= 1e-4 * dense.size


def test_coverage_of_a_closed_mesh_is_its_shell_and_interior_runs():
    v, s = mesh_case("spot")
    sparse = kel.coverage(v, s, (96, 96, 96))
    assert ((sparse.fractions > 0) & (sparse.fractions < 1)).all()
    np.testing.assert_array_equal(sparse.run_values, 1)
    # Far fewer stored cells than the volume's: a shell and a run per column.
    assert len(sparse.fractions) + len(sparse.run_values) < 0.1 * 96**3


@pytest.mark.parametrize("grid, window, error, match", [
    ((64, 64), None, ValueError, "2D grid for a mesh of 3D vertices"),
    (kel.Grid.unit((8, 8, 8))[2:4], None, ValueError, "a whole grid is needed"),
    ((2**31, 1, 1), None, ValueError, "int32 coordinates"),
    ((8, 8, 8), (slice(0, 4, 2),), ValueError, "step 1"),
    ((8, 8, 8), (slice(5, 5),), ValueError, "non-empty"),
    ((8, 8, 8), (1,), TypeError, "slices only"),
    ((8, 8, 8), "snap", ValueError, "snap must be"),
], ids=["dimension", "window-grid", "too-large", "step", "empty", "index", "snap"])
def test_coverage_refuses_bad_grids_and_windows(grid, window, error, match):
    v, s = mesh_case("cube")
    with pytest.raises(error, match=match):
        if window == "snap":
            kel.coverage(v, s, grid, snap=0.5)
        else:
            kel.coverage(v, s, grid).to_dense(window)


@pytest.mark.slow
@pytest.mark.huge
def test_coverage_at_2048_cubed_stays_under_4_gb(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    script = tmp_path / "run.py"
    script.write_text(
        "import resource, sys, numpy as np, kel\n"
        f"sys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r})\n"
        "from meshdata import fit_into_grid, load_obj\n"
        "v, f = load_obj('boot')\n"
        "c = kel.coverage(fit_into_grid(v).astype(np.float32), f, (2048, 2048, 2048), workers=2)\n"
        "w = c.to_dense((slice(1000, 1016), slice(900, 1100), slice(800, 1300)))\n"
        "d = kel.voxelize(fit_into_grid(v).astype(np.float32), f,\n"
        "                 kel.Grid.unit((2048,) * 3)[1000:1016, 900:1100, 800:1300])\n"
        "assert np.abs(w - d).max() <= 1e-5 and 0 < (w == 1).sum() and 0 < ((w > 0) & (w < 1)).sum()\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, len(c.fractions), len(c.run_values), c.nbytes)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=3000)
    assert done.returncode == 0, done.stderr
    peak_kib, shell, runs, stored = map(int, done.stdout.split())
    print(f"2048^3: peak {peak_kib / 2**20:.2f} GiB, {shell} boundary cells, {runs} runs, {stored / 2**20:.0f} MiB")
    assert peak_kib < 4 * 2**20
    # Proportional to the surface: a thin shell and a run or so per column.
    assert 0 < shell < 0.005 * 2048**3 and 0 < runs < 4 * 2048**2
