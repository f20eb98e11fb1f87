"""Tangents and adjoints near the float's limit, through every front door: the
derivatives are linear in them, so each result is the unit input's scaled,
an infinity of the right sign where that overflows, never NaN; a huge shape
of a batch leaves its neighbours' digits alone."""

import numpy as np
import pytest

import kel

V = np.array([[-0.4, -0.4], [0.4, -0.4], [0.4, 0.4], [-0.4, 0.4]])
S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
SHAPE = (8, 8)

# PyTorch's own forward-mode set-up scripts some decompositions on first use.
pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated:DeprecationWarning")


def _torch():
    return pytest.importorskip("torch")


def _jax():
    jax = pytest.importorskip("jax")
    jax.config.update("jax_enable_x64", True)
    import kel.jax as kj

    return jax, kj


def torch_vjp(v, x, **o):
    torch = _torch()
    import kel.torch as kt

    leaf = torch.tensor(v, requires_grad=True)
    (grad,) = torch.autograd.grad(kt.voxelize(leaf, S, SHAPE, **o), leaf, torch.tensor(x))
    return grad.numpy()


def torch_jvp(v, x, **o):
    torch = _torch()
    import kel.torch as kt

    return torch.func.jvp(lambda w: kt.voxelize(w, S, SHAPE, **o), (torch.tensor(v),), (torch.tensor(x),))[1].numpy()


def torch_vmap(mode):
    def call(v, x, **o):
        torch = _torch()
        import kel.torch as kt

        f = lambda w: kt.voxelize(w, S, SHAPE, **o)  # noqa: E731
        one = (lambda w, g: torch.func.vjp(f, w)[1](g)[0]) if mode == "vjp" else \
            (lambda w, t: torch.func.jvp(f, (w,), (t,))[1])
        return torch.vmap(one)(torch.tensor(np.stack([v, v])), torch.tensor(np.stack([x, x / 2**60])))[0].numpy()

    return call


def jax_call(mode, vmapped=False):
    def call(v, x, **o):
        jax, kj = _jax()
        f = lambda w: kj.voxelize(w, S, SHAPE, **o)  # noqa: E731
        one = (lambda w, g: jax.vjp(f, w)[1](g)[0]) if mode == "vjp" else (lambda w, t: jax.jvp(f, (w,), (t,))[1])
        if vmapped:
            return np.asarray(jax.vmap(one)(np.stack([v, v]), np.stack([x, x / 2**60]))[0])
        return np.asarray(one(v, x))

    return call


def dask_vjp(v, x, **o):
    pytest.importorskip("dask")
    import kel.dask as kd

    # Blocks of 2 x 8 cells: parts that overflow alone add up in the sum.
    return kd.voxelize_vjp(v, S, kel.dask.da.from_array(x, chunks=(2, 8)), **o).compute()


# (front door, derivative, call(vertices, input, **options) -> result)
DOORS = [
    pytest.param("vjp", lambda v, x, **o: kel.voxelize_vjp(v, S, x, **o), id="numpy-vjp"),
    pytest.param("jvp", lambda v, x, **o: kel.voxelize_jvp(v, S, SHAPE, x, **o), id="numpy-jvp"),
    pytest.param("vjp", lambda v, x, **o: kel.voxelize_vjp(np.stack([v, v]), S, np.stack([x, x / 2**60]), **o)[0],
                 id="numpy-batch-vjp"),
    pytest.param("jvp", lambda v, x, **o: kel.voxelize_jvp(np.stack([v, v]), S, SHAPE, np.stack([x, x / 2**60]),
                                                           **o)[0], id="numpy-batch-jvp"),
    pytest.param("vjp", torch_vjp, id="torch-backward"),
    pytest.param("jvp", torch_jvp, id="torch-jvp"),
    pytest.param("vjp", torch_vmap("vjp"), id="torch-vmap-vjp"),
    pytest.param("jvp", torch_vmap("jvp"), id="torch-vmap-jvp"),
    pytest.param("vjp", jax_call("vjp"), id="jax-vjp"),
    pytest.param("jvp", jax_call("jvp"), id="jax-jvp"),
    pytest.param("vjp", jax_call("vjp", vmapped=True), id="jax-vmap-vjp"),
    pytest.param("jvp", jax_call("jvp", vmapped=True), id="jax-vmap-jvp"),
    pytest.param("vjp", dask_vjp, id="dask-vjp"),
]


@pytest.mark.parametrize("mode, call", DOORS)
@pytest.mark.parametrize("dtype, big", [(np.float64, 1e308), (np.float32, 3e38)], ids=["f64", "f32"])
@pytest.mark.parametrize("method", ["cf", "mc"])
def test_huge_inputs_give_infinities_not_nan(mode, call, dtype, big, method):
    if "jax" in call.__qualname__ and dtype == np.float32 and method == "mc":
        pytest.skip("one precision of kel.jax's Monte Carlo is enough")
    rng = np.random.default_rng(1)
    unit_input = rng.uniform(0.5, 1, SHAPE) if mode == "vjp" else rng.uniform(-1, 1, V.shape)
    options = {"method": method, "seed": 3} if method == "mc" else {}
    v = V.astype(dtype)
    unit = call(v, unit_input.astype(dtype), **options)
    huge = call(v, (unit_input * big).astype(dtype), **options)
    assert huge.dtype == dtype and not np.isnan(huge).any()
    with np.errstate(over="ignore"):
        expected = unit.astype(np.float64) * big
    limit = float(np.finfo(dtype).max)
    overflows = np.abs(expected) / 2 > limit / 2 * (1 + 1e-5)  # halved: limit * (1 + 1e-5) is inf
    assert overflows.any()
    assert np.all(np.isinf(huge[overflows])) and np.all(np.sign(huge) == np.sign(expected))
    fits = np.abs(expected) < limit * (1 - 1e-5)
    np.testing.assert_allclose(huge[fits], expected[fits], rtol=1e-5 if dtype == np.float32 else 1e-12)


@pytest.mark.parametrize("mode", ["vjp", "jvp"])
def test_a_huge_shape_leaves_its_batch_neighbours_alone(mode):
    """Each shape of a batch is scaled on its own: a tiny neighbour of a huge
    input is not pushed into the subnormals (nor to zero)."""
    rng = np.random.default_rng(2)
    tiny = (rng.uniform(0.5, 1, SHAPE) if mode == "vjp" else rng.uniform(-1, 1, V.shape)) * 1e-300
    pair = np.stack([tiny * 1e300 * 1e308, tiny])
    if mode == "vjp":
        got = kel.voxelize_vjp(np.stack([V, V]), S, pair)[1]
        alone = kel.voxelize_vjp(V, S, tiny)
    else:
        got = kel.voxelize_jvp(np.stack([V, V]), S, SHAPE, pair)[1]
        alone = kel.voxelize_jvp(V, S, SHAPE, tiny)
    assert np.abs(alone).max() > 0
    np.testing.assert_array_equal(got, alone)


@pytest.mark.parametrize("call, name", [
    pytest.param(lambda x: kel.voxelize_vjp(np.stack([V, V]), S, np.stack([np.ones(SHAPE), x])), "d_occupancy",
                 id="batch-vjp"),
    pytest.param(lambda x: kel.voxelize_jvp(np.stack([V, V]), S, SHAPE, [np.ones(V.shape), x[:4, :2]]), "d_vertices",
                 id="batch-jvp"),
])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_batches_refuse_non_finite_inputs_as_single_calls_do(call, name, bad):
    x = np.ones(SHAPE)
    x[1, 1] = bad
    with pytest.raises(ValueError, match=f"{name} must be finite"):
        call(x)
