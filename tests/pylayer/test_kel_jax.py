"""kel.jax.voxelize: both modes of differentiation against finite differences in
float64, under jit and vmap, and the errors raised at trace time."""

import numpy as np
import pytest
from random_shapes import blob, in_box, star_polygon

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import kel  # noqa: E402
import kel.jax as kj  # noqa: E402

CASES = [
    pytest.param(2, "inside", (9, 7), id="polygon-inside"),
    pytest.param(2, "border", (8, 8), id="polygon-border"),
    pytest.param(3, "inside", (5, 4, 6), id="mesh-inside"),
    pytest.param(3, "border", (5, 5, 5), id="mesh-border"),
]


def mesh(dim, placement, seed=1):
    rng = np.random.default_rng(seed)
    v, s = star_polygon(rng, 11, placement) if dim == 2 else blob(rng, placement)
    return jnp.asarray(v), jnp.asarray(s.astype(np.int32))


@pytest.mark.parametrize("dim, placement, shape", CASES)
@pytest.mark.parametrize("axes", ["native", "mc"])
def test_derivatives_match_finite_differences(dim, placement, shape, axes):
    V, S = mesh(dim, placement)
    f = lambda v: kj.voxelize(v, S, shape, axes=axes)  # noqa: E731
    weights = jnp.asarray(np.random.default_rng(2).normal(size=shape))
    loss = lambda v: jnp.sum(weights * f(v) ** 2)  # noqa: E731
    h = 1e-6
    for seed in range(3):
        u = jnp.asarray(np.random.default_rng(10 + seed).normal(size=V.shape))
        fd_grid = (f(V + h * u) - f(V - h * u)) / (2 * h)
        fd_loss = (loss(V + h * u) - loss(V - h * u)) / (2 * h)
        primal, tangent = jax.jvp(f, (V,), (u,))
        np.testing.assert_allclose(tangent, fd_grid, atol=1e-7)
        np.testing.assert_allclose(primal, f(V))
        assert float(jnp.vdot(jax.grad(loss)(V), u)) == pytest.approx(float(fd_loss), rel=1e-6, abs=1e-8)


@pytest.mark.parametrize("dim, grid", [
    pytest.param(2, kel.Grid((9, 7), ((10.0, 14.0), (-3.0, 1.0))), id="2d-box"),
    pytest.param(2, kel.Grid((12, 10), ((0.0, 1000.0), (-0.5, 0.5)))[2:9, 3:], id="2d-window"),
    pytest.param(3, kel.Grid((5, 4, 6), ((-2.0, 6.0), (0.0, 1.0), (100.0, 103.0)))[1:4], id="3d-window"),
])
def test_grid_derivatives_match_finite_differences(dim, grid):
    """Forward and reverse mode in the grid's own units, under jit."""
    V, S = mesh(dim, "border", 5)
    V = jnp.asarray(in_box(np.asarray(V), grid.frame.bounds))
    f = jax.jit(lambda v: kj.voxelize(v, S, grid))
    weights = jnp.asarray(np.random.default_rng(2).normal(size=grid.shape))
    u = jnp.asarray(np.random.default_rng(3).normal(size=V.shape) * np.array(grid.pitch))
    h = 1e-5
    fd_grid = (f(V + h * u) - f(V - h * u)) / (2 * h)
    np.testing.assert_allclose(jax.jvp(f, (V,), (u,))[1], fd_grid, atol=1e-6)
    grad = jax.grad(lambda v: jnp.sum(weights * f(v)))(V)
    assert float(jnp.vdot(grad, u)) == pytest.approx(float(jnp.sum(weights * fd_grid)), rel=1e-6, abs=1e-8)


def test_transformations_compose():
    V, S = mesh(2, "border")
    shape = (6, 7)
    f = lambda v: kj.voxelize(v, S, shape, axes="mc")  # noqa: E731
    g = jnp.asarray(np.random.default_rng(4).normal(size=shape))
    vjp_np = kel.voxelize_vjp(np.asarray(V), np.asarray(S), np.asarray(g), axes="mc")
    np.testing.assert_allclose(jax.vjp(f, V)[1](g)[0], vjp_np)
    np.testing.assert_allclose(jax.jit(jax.grad(lambda v: jnp.sum(g * f(v))))(V), vjp_np)
    np.testing.assert_allclose(jax.jacfwd(f)(V), jax.jacrev(f)(V), atol=1e-12)
    _, linear = jax.linearize(f, V)
    np.testing.assert_allclose(linear(V), jax.jvp(f, (V,), (V,))[1])
    # The simplices may be traced too (they are not differentiated).
    np.testing.assert_allclose(jax.jit(lambda v, s: kj.voxelize(v, s, shape, axes="mc"))(V, S), f(V))
    batched = jax.vmap(f)(jnp.stack([V, 0.5 * V]))
    np.testing.assert_allclose(batched[1], f(0.5 * V))
    # Reverse mode over forward mode, with respect to the tangent.
    tangent = lambda d: jnp.sum(g * jax.jvp(f, (V,), (d,))[1])  # noqa: E731
    np.testing.assert_allclose(jax.grad(tangent)(jnp.zeros_like(V)), vjp_np)


def test_precision_follows_vertices():
    V, S = mesh(2, "inside")
    out = kj.voxelize(V.astype(jnp.float32), S, (8, 8))
    assert out.dtype == jnp.float32
    assert jax.grad(lambda v: kj.voxelize(v, S, (8, 8)).sum())(V.astype(jnp.float32)).dtype == jnp.float32


def test_second_derivatives_raise():
    V, S = mesh(2, "inside")
    with pytest.raises(NotImplementedError, match="first derivatives only"):
        jax.hessian(lambda v: kj.voxelize(v, S, (4, 4)).sum())(V)


@pytest.mark.parametrize("vertices, simplices, shape, error, match", [
    pytest.param(jnp.zeros((3, 2), jnp.int32), None, (4, 4), TypeError, "float32 or float64", id="int"),
    pytest.param(None, jnp.zeros((2, 2)), (4, 4), TypeError, "integer", id="float-simplices"),
    pytest.param(jnp.zeros((3, 3)), None, (4, 4), ValueError, r"shape \(n, 2\)", id="dim-mismatch"),
    pytest.param(None, jnp.zeros((2, 3), jnp.int32), (4, 4), ValueError, "simplices", id="bad-simplices"),
    pytest.param(None, None, (4, 4, 4, 4), ValueError, "shape", id="4d"),
    pytest.param(None, None, (4, 0), ValueError, "positive", id="empty-grid"),
    pytest.param(None, jnp.array([[0, 1], [1, -1]]), (4, 4), ValueError, "negative", id="negative"),
    pytest.param(None, jnp.array([[0, 1], [1, 3]]), (4, 4), ValueError, "Simplex 1 refers to vertex 3",
                 id="out-of-range"),
])
def test_bad_input(vertices, simplices, shape, error, match):
    vertices = jnp.zeros((3, 2)) if vertices is None else vertices
    simplices = jnp.array([[0, 1], [1, 2]]) if simplices is None else simplices
    with pytest.raises(error, match=match):
        kj.voxelize(vertices, simplices, shape)


def test_monte_carlo_runs_through_every_mode():
    V, S = mesh(2, "inside")
    f = lambda v: kj.voxelize(v, S, (8, 8), method="mc", axes="cf")  # noqa: E731
    exact = kj.voxelize(V, S, (8, 8))
    # One estimate: close to the coverage, but not equal to it.
    assert float(jnp.abs(f(V) - exact).mean()) < 0.05
    grad = jax.grad(lambda v: f(v).sum())(V)
    _, tangent = jax.jvp(f, (V,), (jnp.ones_like(V),))
    assert grad.shape == V.shape and bool(jnp.all(jnp.isfinite(grad)))
    assert tangent.shape == (8, 8) and bool(jnp.all(jnp.isfinite(tangent)))


def test_keys_under_jit():
    """Keys are operands: two calls in one jitted function with different keys
    are not merged, the same key gives the same grid and gradient, and
    seed= gives kel.voxelize's grid."""
    V, S = mesh(2, "inside")
    run = lambda v, key: kj.voxelize(v, S, (10, 10), key=key, method="mc")  # noqa: E731
    both = jax.jit(lambda v, k1, k2: (run(v, k1), run(v, k2)))
    a, b = both(V, jax.random.key(1), jax.random.key(2))
    assert not np.array_equal(a, b)
    again, _ = both(V, jax.random.key(1), jax.random.key(3))
    np.testing.assert_array_equal(a, again)
    grad = jax.jit(jax.grad(lambda v, k: run(v, k).sum()))
    np.testing.assert_array_equal(grad(V, jax.random.key(1)), grad(V, jax.random.key(1)))
    np.testing.assert_array_equal(kj.voxelize(V, S, (10, 10), seed=4, method="mc"),
                                  kel.voxelize(np.asarray(V), np.asarray(S), (10, 10), seed=4, method="mc"))


@pytest.mark.parametrize("kwargs, error, match", [
    pytest.param({"key": "k", "seed": 1, "method": "mc"}, TypeError, "not both", id="both"),
    pytest.param({"key": "k"}, ValueError, "only apply to method='mc'", id="cf"),
    pytest.param({"key": "stack", "method": "mc"}, TypeError, "one JAX PRNG key", id="many-keys"),
])
def test_bad_keys(kwargs, error, match):
    V, S = mesh(2, "inside")
    keys = {"k": jax.random.key(0), "stack": jax.random.split(jax.random.key(0), 2)}
    kwargs = {**kwargs, "key": keys[kwargs["key"]]}
    with pytest.raises(error, match=match):
        kj.voxelize(V, S, (8, 8), **kwargs)


@pytest.mark.parametrize("method", ["cf", "mc"])
def test_vmap_is_one_host_call_per_batch(monkeypatch, method):
    """vmap of the single-shape function (and of its gradient) calls the host
    once per batch; each shape gets what its single call gives."""
    V, S = mesh(2, "inside")
    shape = (9, 8)
    batch = jnp.stack([V, 0.9 * V, 0.8 * V + 0.05])
    g = jnp.asarray(np.random.default_rng(2).normal(size=shape))
    options = {"method": "mc", "num_samples_per_voxel": 4, "seed": 3} if method == "mc" else {}
    f = lambda v: kj.voxelize(v, S, shape, **options)  # noqa: E731
    loss = lambda v: jnp.sum(g * f(v))  # noqa: E731
    calls = []
    for name in ("occupancy", "occupancy_batch", "vjp", "vjp_batch", "jvp", "jvp_batch"):
        real = getattr(kel._core, name)
        monkeypatch.setattr(kel._core, name, lambda *a, real=real, name=name, **k: calls.append(name) or real(*a, **k))
    tangents_in = jnp.asarray(np.random.default_rng(3).normal(size=batch.shape))
    grids = jax.vmap(f)(batch)
    grads = jax.jit(jax.vmap(jax.grad(loss)))(batch)
    tangents = jax.vmap(lambda v, t: jax.jvp(f, (v,), (t,))[1])(batch, tangents_in)
    batched = [c for c in calls if c.endswith("_batch")]
    singles = [c for c in calls if not c.endswith("_batch")]
    if method == "cf":
        assert batched == ["occupancy_batch", "vjp_batch", "occupancy_batch", "jvp_batch"] and singles == []
    else:  # one host call, a single call per shape inside it
        assert batched == [] and singles.count("occupancy") >= 3 and singles.count("jvp") == 3
    for i in range(len(batch)):
        np.testing.assert_allclose(grids[i], f(batch[i]), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(grads[i], jax.grad(loss)(batch[i]), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(tangents[i], jax.jvp(f, (batch[i],), (tangents_in[i],))[1], rtol=1e-12, atol=1e-12)


# ---- Ragged batches: lists of meshes of different sizes ----------------------

def ragged(dtype):
    rng = np.random.default_rng(7)
    shapes = [star_polygon(rng, k, "border") for k in (7, 9, 13)]
    return [jnp.asarray(v, dtype=dtype) for v, _ in shapes], [s for _, s in shapes]


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
def test_ragged_lists_equal_single_calls(monkeypatch, dtype, jit):
    """A list of meshes is one host call for the grids and one for the
    gradients (one native batch call each), equal to single calls."""
    vs, ss = ragged(dtype)
    G = jnp.asarray(np.random.default_rng(1).normal(size=(3, 9, 7)), dtype=dtype)
    calls = []
    for name in ("occupancy", "occupancy_batch", "vjp", "vjp_batch"):
        real = getattr(kel._core, name)
        monkeypatch.setattr(kel._core, name, lambda *a, real=real, name=name, **k: calls.append(name) or real(*a, **k))
    grads = (jax.jit if jit else lambda f: f)(jax.grad(lambda vs: jnp.sum(G * kj.voxelize(vs, ss, (9, 7)))))(vs)
    grids = kj.voxelize(vs, ss, (9, 7))
    # Under jit the gradient alone needs no grid: JAX drops that host call.
    assert calls == (["vjp_batch"] if jit else ["occupancy_batch", "vjp_batch"]) + ["occupancy_batch"]
    assert grids.shape == (3, 9, 7) and grids.dtype == dtype
    for i, (v, s) in enumerate(zip(vs, ss)):
        np.testing.assert_array_equal(grids[i], kj.voxelize(v, s, (9, 7)))
        np.testing.assert_array_equal(grads[i], jax.grad(lambda v: jnp.sum(G[i] * kj.voxelize(v, s, (9, 7))))(v))


def test_ragged_monte_carlo_equals_kel_batches():
    vs, ss = ragged(np.float64)
    mc = {"method": "mc", "seed": 4, "num_samples_per_voxel": 4, "num_samples_per_simplex": 8}
    as_arrays = [np.asarray(v) for v in vs]
    np.testing.assert_array_equal(kj.voxelize(vs, ss, (9, 7), **mc), kel.voxelize(as_arrays, ss, (9, 7), **mc))
    grads = jax.grad(lambda vs: jnp.sum(kj.voxelize(vs, ss, (9, 7), **mc)))(vs)
    for got, expected in zip(grads, kel.voxelize_vjp(as_arrays, ss, np.ones((3, 9, 7)), **mc)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("make, match", [
    pytest.param(lambda vs, ss: ([], ss), "vertices: a batch needs at least one shape", id="empty"),
    pytest.param(lambda vs, ss: (vs, ss[:2]), "simplices: 2 index arrays for a batch of 3", id="list-lengths"),
    pytest.param(lambda vs, ss: ([vs[0], vs[1].astype(jnp.float32), vs[2]], ss),
                 "vertices: the shapes of a batch need one dtype", id="mixed-dtypes"),
    pytest.param(lambda vs, ss: ([vs[0], jnp.zeros((4, 3)), vs[2]], ss),
                 r"vertices: shape 1 of the batch has \(4, 3\), expected \(n, 2\)", id="mixed-dims"),
    pytest.param(lambda vs, ss: (vs, [ss[0], ss[2], ss[1]]), "simplices: shape 1 of the batch refers to vertex 12",
                 id="simplices-swapped"),
])
def test_bad_ragged_lists(make, match):
    vs, ss = ragged(np.float64)
    with pytest.raises(ValueError, match=match):
        kj.voxelize(*make(vs, ss), (9, 7))
