"""kel.torch.voxelize: gradcheck of the closed form (both modes), the Monte-Carlo
gradient against the closed form, torch.func transforms, and bad input."""

import numpy as np
import pytest
from random_shapes import blob, in_box, star_polygon

torch = pytest.importorskip("torch")
import kel  # noqa: E402
import kel.torch as kt  # noqa: E402

# PyTorch's own forward-mode set-up scripts some decompositions on first use.
pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated:DeprecationWarning")

CASES = [
    # (dim, placement, shape, seed); grids are small so that gradcheck, which
    # differentiates every vertex coordinate and every cell, runs in well under a second.
    pytest.param(2, "inside", (9, 7), 1, id="polygon-inside"),
    pytest.param(2, "border", (8, 8), 2, id="polygon-border"),
    pytest.param(3, "inside", (5, 4, 6), 3, id="mesh-inside"),
    pytest.param(3, "border", (5, 5, 5), 4, id="mesh-border"),
]


def mesh(dim, placement, seed, dtype=torch.float64):
    rng = np.random.default_rng(seed)
    v, s = star_polygon(rng, 11, placement) if dim == 2 else blob(rng, placement)
    return torch.tensor(v, dtype=dtype), torch.tensor(s.astype(np.int64))


@pytest.mark.parametrize("dim, placement, shape, seed", CASES)
@pytest.mark.parametrize("axes", ["native", "mc"])
def test_gradcheck_closed_form(dim, placement, shape, seed, axes):
    V, S = mesh(dim, placement, seed)
    V.requires_grad_(True)
    assert torch.autograd.gradcheck(
        lambda v: kt.voxelize(v, S, shape, axes=axes), (V,),
        eps=1e-6, atol=1e-6, rtol=1e-4, check_forward_ad=True)


@pytest.mark.parametrize("dim, grid", [
    pytest.param(2, kel.Grid((9, 7), ((10.0, 14.0), (-3.0, 1.0))), id="2d-box"),
    pytest.param(2, kel.Grid((12, 10), ((0.0, 1000.0), (-0.5, 0.5)))[2:9, 3:], id="2d-window"),
    pytest.param(3, kel.Grid((5, 4, 6), ((-2.0, 6.0), (0.0, 1.0), (100.0, 103.0))), id="3d-box"),
])
@pytest.mark.parametrize("axes", ["cf", "mc"])
def test_gradcheck_on_grids(dim, grid, axes):
    """Both modes in the grid's own units, on boxes of any aspect and on windows."""
    V, S = mesh(dim, "border", 5)
    V = torch.tensor(in_box(V.numpy(), grid.frame.bounds), requires_grad=True)
    assert torch.autograd.gradcheck(
        lambda v: kt.voxelize(v, S, grid, axes=axes), (V,),
        eps=1e-6, atol=1e-5, rtol=1e-4, check_forward_ad=True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["f32", "f64"])
def test_precision_follows_vertices(dtype):
    V, S = mesh(2, "inside", 1, dtype)
    V.requires_grad_(True)
    out = kt.voxelize(V, S, (8, 8))
    out.square().sum().backward()
    assert out.dtype == dtype and V.grad.dtype == dtype
    np.testing.assert_allclose(out.detach().numpy(), kel.voxelize(V.detach().numpy(), S, (8, 8)))


def test_transforms_agree_with_numpy_layer():
    V, S = mesh(2, "border", 2)
    shape = (6, 7)
    dv = torch.randn(V.shape, dtype=V.dtype, generator=torch.Generator().manual_seed(0))
    g = torch.randn(shape, dtype=V.dtype, generator=torch.Generator().manual_seed(1))
    f = lambda v: kt.voxelize(v, S, shape, axes="mc")  # noqa: E731
    jvp = kel.voxelize_jvp(V.numpy(), S, shape, dv.numpy(), axes="mc")
    vjp = kel.voxelize_vjp(V.numpy(), S, g.numpy(), axes="mc")

    np.testing.assert_allclose(torch.func.jvp(f, (V,), (dv,))[1].numpy(), jvp)
    with torch.autograd.forward_ad.dual_level():
        dual = torch.autograd.forward_ad.make_dual(V, dv)
        np.testing.assert_allclose(torch.autograd.forward_ad.unpack_dual(f(dual)).tangent.numpy(), jvp)
    np.testing.assert_allclose(torch.func.vjp(f, V)[1](g)[0].numpy(), vjp)
    np.testing.assert_allclose(torch.func.grad(lambda v: (f(v) * g).sum())(V).numpy(), vjp)
    leaf = V.clone().requires_grad_(True)
    (grad,) = torch.autograd.grad((f(leaf) * g).sum(), leaf)
    np.testing.assert_allclose(grad.numpy(), vjp)
    # Recording the backward pass takes another path (an autograd node of its own).
    (grad,) = torch.autograd.grad((f(leaf) * g).sum(), leaf, create_graph=True)
    assert grad.grad_fn is not None
    np.testing.assert_allclose(grad.detach().numpy(), vjp)
    # jacrev and jacfwd batch through torch.vmap.
    np.testing.assert_allclose(torch.func.jacrev(f)(V).numpy(), torch.func.jacfwd(f)(V).numpy(),
                               atol=1e-12)
    batched = torch.vmap(f)(torch.stack([V, 0.5 * V]))
    np.testing.assert_allclose(batched[1].numpy(), f(0.5 * V).numpy())


def test_derivative_with_respect_to_the_tangent():
    """Reverse mode over forward mode: the tangent map is linear, its transpose
    is the backward map."""
    V, S = mesh(3, "inside", 3)
    dv = torch.zeros_like(V).requires_grad_(True)
    tangent = lambda d: torch.func.jvp(lambda v: kt.voxelize(v, S, (4, 4, 4)), (V,), (d,))[1]  # noqa: E731
    assert torch.autograd.gradcheck(tangent, (dv,), eps=1e-6, atol=1e-8)


def test_training_loop():
    """Adam moves a square onto a target rectangle: in-place updates between
    steps, gradients accumulated through .grad, float32 as in most models."""
    target = kt.voxelize(torch.tensor([[-0.6, -0.3], [0.5, -0.3], [0.5, 0.4], [-0.6, 0.4]]),
                         torch.tensor([[0, 1], [1, 2], [2, 3], [3, 0]]), (16, 16))
    V = torch.tensor([[-0.3, -0.3], [0.3, -0.3], [0.3, 0.3], [-0.3, 0.3]], requires_grad=True)
    S = torch.tensor([[0, 1], [1, 2], [2, 3], [3, 0]])
    optimiser = torch.optim.Adam([V], lr=0.02)
    losses = []
    for _ in range(60):
        optimiser.zero_grad()
        loss = ((kt.voxelize(V, S, (16, 16)) - target) ** 2).mean()
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
    assert losses[-1] < 0.02 * losses[0]


def test_second_derivatives_raise():
    V, S = mesh(2, "inside", 1)
    V.requires_grad_(True)
    (g,) = torch.autograd.grad(kt.voxelize(V, S, (8, 8)).square().sum(), V, create_graph=True)
    with pytest.raises(NotImplementedError, match="first derivatives only"):
        g.sum().backward()
    with pytest.raises(NotImplementedError, match="first derivatives only"):
        torch.func.hessian(lambda v: kt.voxelize(v, S, (4, 4)).sum())(V.detach())


def test_strided_vertices_and_simplex_forms():
    V, S = mesh(2, "border", 2)
    base = V.clone().requires_grad_(True)
    kt.voxelize(base, S, (8, 8)).square().sum().backward()
    # A transposed view (not contiguous) carrying the gradient.
    leaf = V.t().contiguous().requires_grad_(True)
    kt.voxelize(leaf.t(), S.numpy().astype(np.uint32), (8, 8)).square().sum().backward()
    np.testing.assert_allclose(leaf.grad.t().numpy(), base.grad.numpy())
    np.testing.assert_allclose(kt.voxelize(V, S.tolist(), (8, 8)).numpy(),
                               kt.voxelize(V, S.to(torch.int32), (8, 8)).numpy())


@pytest.mark.parametrize("vertices, simplices, error, match", [
    pytest.param(torch.zeros(3, 2, device="meta"), None, ValueError, "CPU only.*meta", id="meta-vertices"),
    pytest.param(torch.zeros(3, 2, device="meta", requires_grad=True), None, ValueError, "CPU only",
                 id="meta-vertices-requiring-grad"),
    pytest.param(None, torch.zeros(1, 2, dtype=torch.int64, device="meta"), ValueError,
                 "simplices is on device", id="meta-simplices"),
    pytest.param(torch.zeros(3, 2, dtype=torch.float16), None, TypeError, "float32 or float64", id="half"),
    pytest.param(torch.zeros(3, 2, dtype=torch.int64), None, TypeError, "float32 or float64", id="int"),
    pytest.param(np.zeros((3, 2)), None, TypeError, "torch.Tensor", id="numpy-vertices"),
    pytest.param(None, torch.zeros(1, 2), TypeError, "integer", id="float-simplices"),
    pytest.param(None, torch.tensor([[0, 1], [1, -2]]), ValueError, "negative", id="negative-index"),
    pytest.param(torch.zeros(3, 3), None, ValueError, r"shape \(n, 2\)", id="dim-mismatch"),
])
def test_bad_input(vertices, simplices, error, match):
    vertices = torch.zeros(3, 2, dtype=torch.float64) if vertices is None else vertices
    simplices = torch.tensor([[0, 1], [1, 2]]) if simplices is None else simplices
    with pytest.raises(error, match=match):
        kt.voxelize(vertices, simplices, (4, 4))


def statistics(V, S, shape, quantity, **options):
    """A few numbers that summarise one call, in a way that mixes many cells
    (a single cell clipped by a sliver of the shape is too rarely sampled to
    compare on its own)."""
    gen = torch.Generator().manual_seed(2)
    weights = torch.randn((4, *shape), dtype=V.dtype, generator=gen)
    if quantity == "occupancy":
        return (weights * kt.voxelize(V, S, shape, **options)).flatten(1).sum(1).numpy()
    if quantity == "forward":
        tangents = torch.randn((4, *V.shape), dtype=V.dtype, generator=gen)
        return np.array([
            (w * torch.func.jvp(lambda v: kt.voxelize(v, S, shape, **options), (V,), (t,))[1]).sum()
            for w, t in zip(weights, tangents)])
    v = V.clone().requires_grad_(True)
    (weights[0] * kt.voxelize(v, S, shape, **options)).sum().backward()
    return v.grad.flatten().numpy()


@pytest.mark.parametrize("quantity", ["occupancy", "forward", "reverse"])
@pytest.mark.parametrize("dim, shape", [
    pytest.param(2, (12, 12), id="2d"),
    pytest.param(3, (6, 6, 6), id="3d"),
])
def test_monte_carlo_matches_closed_form_on_average(dim, shape, quantity):
    """At half-cell radius (the default) the expected Monte-Carlo grid is the
    closed form's coverage, and so are its expected derivatives. axes="cf"
    puts both families in one axis order: a missed reordering of the grid, the
    tangent or the adjoint pairs the weights with the wrong cells."""
    V, S = mesh(dim, "inside", 7)
    exact = statistics(V, S, shape, quantity, method="cf")
    runs = 200
    estimates = np.stack([
        statistics(V, S, shape, quantity, method="mc", axes="cf", num_samples_per_voxel=16,
                   num_samples_per_simplex=32)
        for _ in range(runs)])
    mean = estimates.mean(axis=0)
    stderr = estimates.std(axis=0, ddof=1) / np.sqrt(runs)
    # The runs are independent, so each error over its estimated standard error
    # is close to standard normal: 6.5 standard errors bound a false failure by
    # about 1e-9 per number (fewer than 40 numbers here). The absolute term
    # covers numbers whose exact value, and variance, are 0.
    z = np.abs(mean - exact) / np.maximum(stderr, 1e-300)
    assert np.all(np.abs(mean - exact) <= 6.5 * stderr + 1e-9), z.max()
    # And the comparison has teeth: the noise is small next to the values.
    assert stderr.max() < 0.1 * np.abs(exact).max()


def test_generator_seeds_advance_and_replay():
    rng = np.random.default_rng(1)
    t = np.sort(rng.uniform(0, 2 * np.pi, 9))
    V = torch.tensor(np.c_[0.6 * np.cos(t), 0.5 * np.sin(t)], requires_grad=True)
    S = torch.tensor([[i, (i + 1) % 9] for i in range(9)])
    gen = torch.Generator().manual_seed(3)
    state = gen.get_state()

    def grid_and_gradient():
        grid = kel.torch.voxelize(V, S, (12, 12), method="mc", seed=gen)
        (gradient,) = torch.autograd.grad(grid.sum(), V)
        return grid.detach(), gradient

    first, second = grid_and_gradient(), grid_and_gradient()
    assert not torch.equal(first[0], second[0])  # the generator moved on
    gen.set_state(state)
    replay = grid_and_gradient()
    assert torch.equal(first[0], replay[0]) and torch.equal(first[1], replay[1])
    # An int seed is kel.voxelize's.
    np.testing.assert_array_equal(kel.torch.voxelize(V, S, (12, 12), method="mc", seed=9).detach().numpy(),
                                  kel.voxelize(V.detach().numpy(), S.numpy(), (12, 12), method="mc", seed=9))


# ---- Batches: torch.vmap and (B, n, d) vertices ------------------------------

def batch_of(dim, count=3):
    """``count`` versions of one mesh, shrunk and moved a little (one topology)."""
    V, S = mesh(dim, "border", 6)
    return torch.stack([V * (1 - 0.07 * i) + 0.03 * i for i in range(count)]), S


GRID_SHAPES = {2: (9, 7), 3: (5, 4, 6)}


def _grad(f, V, G, T):
    return torch.vmap(torch.func.grad(lambda v, g: (f(v) * g).sum()))(V, G)


def _grad_loop(f, V, G, T):
    return torch.stack([torch.func.grad(lambda v: (f(v) * g).sum())(v) for v, g in zip(V, G)])


# (name, batched call, the same as a loop of single-shape calls, the native
# batch entries the batched call must reach exactly once each)
TRANSFORMS = [
    pytest.param(lambda f, V, G, T: torch.vmap(f)(V), lambda f, V, G, T: torch.stack([f(v) for v in V]),
                 ["voxelize_cf_batch"], id="vmap"),
    pytest.param(lambda f, V, G, T: f(V), lambda f, V, G, T: torch.stack([f(v) for v in V]),
                 ["voxelize_cf_batch"], id="stacked-vertices"),
    pytest.param(lambda f, V, G, T: torch.vmap(torch.vmap(f))(torch.stack([V, 0.5 * V])),
                 lambda f, V, G, T: torch.stack([torch.stack([f(v) for v in W]) for W in (V, 0.5 * V)]),
                 ["voxelize_cf_batch"], id="nested-vmap"),
    pytest.param(_grad, _grad_loop, ["voxelize_cf_batch", "voxelize_backward_cf_batch"], id="vmap-grad"),
    pytest.param(lambda f, V, G, T: torch.func.grad(lambda v: (torch.vmap(f)(v) * G).sum())(V), _grad_loop,
                 ["voxelize_cf_batch", "voxelize_backward_cf_batch"], id="grad-of-vmap"),
    pytest.param(lambda f, V, G, T: torch.vmap(lambda v, g: torch.func.vjp(f, v)[1](g)[0])(V, G), _grad_loop,
                 ["voxelize_cf_batch", "voxelize_backward_cf_batch"], id="vmap-vjp"),
    pytest.param(lambda f, V, G, T: torch.vmap(lambda v, t: torch.func.jvp(f, (v,), (t,))[1])(V, T),
                 lambda f, V, G, T: torch.stack([torch.func.jvp(f, (v,), (t,))[1] for v, t in zip(V, T)]),
                 ["voxelize_cf_batch", "voxelize_forward_cf_batch"], id="vmap-jvp"),
    pytest.param(lambda f, V, G, T: torch.vmap(lambda v: torch.func.jvp(f, (v,), (T[0],))[1])(V),
                 lambda f, V, G, T: torch.stack([torch.func.jvp(f, (v,), (T[0],))[1] for v in V]),
                 ["voxelize_cf_batch", "voxelize_forward_cf_batch"], id="vmap-jvp-shared-tangent"),
    pytest.param(lambda f, V, G, T: torch.vmap(torch.func.jacfwd(f))(V),
                 lambda f, V, G, T: torch.stack([torch.func.jacrev(f)(v) for v in V]),
                 ["voxelize_cf_batch", "voxelize_forward_cf_batch"], id="vmap-jacfwd"),
    pytest.param(lambda f, V, G, T: torch.vmap(torch.func.jacrev(f))(V),
                 lambda f, V, G, T: torch.stack([torch.func.jacfwd(f)(v) for v in V]),
                 ["voxelize_cf_batch", "voxelize_backward_cf_batch"], id="vmap-jacrev"),
]


@pytest.fixture
def batch_calls(monkeypatch):
    """Counts the calls of the native batch entries."""
    from kel import _native

    counts = {}
    for name in ("voxelize_cf_batch", "voxelize_forward_cf_batch", "voxelize_backward_cf_batch"):
        def counted(*args, _real=getattr(_native, name), _name=name, **kwargs):
            counts[_name] = counts.get(_name, 0) + 1
            return _real(*args, **kwargs)
        monkeypatch.setattr(_native, name, counted)
    return counts


@pytest.mark.parametrize("batched, loop, entries", TRANSFORMS)
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("axes", ["cf", "mc"])
def test_batches_run_one_native_call_and_equal_single_calls(dim, axes, batched, loop, entries, batch_calls):
    V, S = batch_of(dim)
    shape = GRID_SHAPES[dim]
    gen = torch.Generator().manual_seed(dim)
    G = torch.randn((len(V), *shape), dtype=V.dtype, generator=gen)
    T = torch.randn(V.shape, dtype=V.dtype, generator=gen)
    f = lambda v: kt.voxelize(v, S, shape, axes=axes)  # noqa: E731
    got = batched(f, V, G, T)
    assert batch_calls == dict.fromkeys(entries, 1)
    # jacfwd against jacrev: the two modes' kernels agree to rounding only.
    np.testing.assert_allclose(got.numpy(), loop(f, V, G, T).numpy(), rtol=0, atol=1e-12)


@pytest.mark.parametrize("layout", ["shared", "per-shape"])
def test_stacked_vertices_and_their_gradient_equal_kel_batches(layout, batch_calls):
    V, S = batch_of(3)
    S = S if layout == "shared" else torch.stack([S.flip(1)] * len(V))  # turned inside out
    shape = GRID_SHAPES[3]
    G = torch.randn((len(V), *shape), dtype=V.dtype, generator=torch.Generator().manual_seed(0))
    leaf = V.clone().requires_grad_(True)
    grids = kt.voxelize(leaf, S, shape)
    (grids * G).sum().backward()
    assert batch_calls == {"voxelize_cf_batch": 1, "voxelize_backward_cf_batch": 1}
    np.testing.assert_array_equal(grids.detach().numpy(), kel.voxelize(V.numpy(), S.numpy(), shape))
    np.testing.assert_array_equal(leaf.grad.numpy(), kel.voxelize_vjp(V.numpy(), S.numpy(), G.numpy()))


def test_monte_carlo_under_vmap_equals_single_calls_and_batches_draw_streams():
    """Under vmap each shape gets what a single call with the seed gives; a
    (B, n, d) batch draws each shape's own stream, as kel.voxelize's does."""
    V, S = batch_of(2)
    mc = {"method": "mc", "seed": 5, "num_samples_per_voxel": 4}
    f = lambda v: kt.voxelize(v, S, (9, 7), **mc)  # noqa: E731
    np.testing.assert_array_equal(torch.vmap(f)(V).numpy(), torch.stack([f(v) for v in V]).numpy())
    np.testing.assert_array_equal(f(V).numpy(), kel.voxelize(V.numpy(), S.numpy(), (9, 7), **mc))


@pytest.mark.parametrize("vertices, simplices, match", [
    pytest.param(torch.zeros(0, 3, 2, dtype=torch.float64), None, "at least one shape", id="empty-batch"),
    pytest.param(torch.zeros(3, 3, 2, dtype=torch.float64), torch.zeros(2, 2, 2, dtype=torch.int64),
                 r"simplices: expected \(m, d\) or \(B, m, d\) for a batch of 3", id="simplex-count"),
])
def test_bad_batches(vertices, simplices, match):
    simplices = torch.tensor([[0, 1], [1, 2]]) if simplices is None else simplices
    with pytest.raises(ValueError, match=match):
        kt.voxelize(vertices, simplices, (4, 4))


def test_gradient_of_a_tangent_shared_by_a_vmapped_batch():
    """Reverse over forward mode with one tangent for every shape of a vmap:
    its adjoint is the sum of the shapes' vertex adjoints."""
    V, S = batch_of(2)
    G = torch.randn((len(V), 9, 7), dtype=V.dtype, generator=torch.Generator().manual_seed(3))
    f = lambda v: kt.voxelize(v, S, (9, 7))  # noqa: E731
    tangents = lambda t: torch.vmap(lambda v: torch.func.jvp(f, (v,), (t,))[1])(V)  # noqa: E731
    got = torch.func.grad(lambda t: (tangents(t) * G).sum())(torch.zeros_like(V[0]))
    expected = sum(torch.func.vjp(f, v)[1](g)[0] for v, g in zip(V, G))
    np.testing.assert_allclose(got.numpy(), expected.numpy(), rtol=0, atol=1e-12)


# ---- Ragged batches: lists of meshes of different sizes ----------------------

def ragged(dim, dtype, layout):
    """Three meshes as lists: different sizes (a star of 7, 9 or 13 corners; in
    3D one blob or two side by side), or, for shared simplices, one topology moved."""
    rng = np.random.default_rng(7)
    if dim == 2:
        shapes = [star_polygon(rng, 11 if layout == "shared" else k, "border") for k in (7, 9, 13)]
    else:
        v, s = blob(rng, "border")
        two = (np.concatenate([v * 0.5 - 0.4, v * 0.5 + 0.4]), np.concatenate([s, s + len(v)]))
        shapes = [(v, s), two, (0.8 * v, s)]
    if layout == "shared":
        shapes = [(shapes[0][0] * (1 - 0.1 * i) + 0.05 * i, shapes[0][1]) for i in range(3)]
    vs = [torch.tensor(v, dtype=dtype) for v, _ in shapes]
    ss = [torch.tensor(s.astype(np.int64)) for _, s in shapes]
    return vs, (ss[0] if layout == "shared" else [s.numpy() for s in ss] if layout == "arrays" else ss), ss


@pytest.mark.parametrize("layout", ["tensors", "arrays", "shared"])
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["f32", "f64"])
def test_ragged_lists_equal_single_calls(dim, dtype, layout, batch_calls):
    """Grids, gradients (the last mesh needs none) and forward tangents of a
    list of meshes equal a loop of single calls; each runs one native batch call."""
    vs, simplices, ss = ragged(dim, dtype, layout)
    shape = GRID_SHAPES[dim]
    gen = torch.Generator().manual_seed(dim)
    G = torch.randn((3, *shape), dtype=dtype, generator=gen)
    leaves = [v.clone().requires_grad_(i < 2) for i, v in enumerate(vs)]
    grids = kt.voxelize(leaves, simplices, shape)
    (grids * G).sum().backward()
    assert batch_calls == {"voxelize_cf_batch": 1, "voxelize_backward_cf_batch": 1}
    assert grids.shape == (3, *shape) and grids.dtype == dtype
    for i, (v, s, leaf) in enumerate(zip(vs, ss, leaves)):
        single = v.clone().requires_grad_(True)
        out = kt.voxelize(single, s, shape)
        (out * G[i]).sum().backward()
        np.testing.assert_array_equal(grids[i].detach().numpy(), out.detach().numpy())
        if i < 2:
            np.testing.assert_array_equal(leaf.grad.numpy(), single.grad.numpy())
        else:
            assert leaf.grad is None
    import torch.autograd.forward_ad as fwAD

    tangents = [torch.randn(v.shape, dtype=dtype, generator=gen) for v in vs]
    with fwAD.dual_level():
        dual = kt.voxelize([fwAD.make_dual(v, t) for v, t in zip(vs, tangents)], simplices, shape)
        got = fwAD.unpack_dual(dual).tangent
        expected = [fwAD.unpack_dual(kt.voxelize(fwAD.make_dual(v, t), s, shape)).tangent
                    for v, t, s in zip(vs, tangents, ss)]
    np.testing.assert_array_equal(got.numpy(), torch.stack(expected).numpy())
    # The same through torch.func, which lets tensors be read only inside an operation.
    f = lambda vs: kt.voxelize(vs, simplices, shape)  # noqa: E731
    grads = torch.func.grad(lambda vs: (f(vs) * G).sum())(vs)
    for grad, leaf in zip(grads[:2], leaves):
        np.testing.assert_array_equal(grad.numpy(), leaf.grad.numpy())
    np.testing.assert_array_equal(torch.func.jvp(f, (vs,), (tangents,))[1].numpy(), got.numpy())


def test_ragged_monte_carlo_equals_kel_batches():
    """A seeded list of meshes draws each shape's stream as kel.voxelize's batch
    does, whatever the workers; its gradient comes from one backward batch."""
    vs, ss, _ = ragged(2, torch.float64, "tensors")
    mc = {"method": "mc", "seed": 4, "num_samples_per_voxel": 4, "num_samples_per_simplex": 8}
    leaves = [v.clone().requires_grad_(True) for v in vs]
    grids = kt.voxelize(leaves, ss, (9, 7), workers=1, **mc)
    as_arrays = ([v.numpy() for v in vs], [s.numpy() for s in ss])
    np.testing.assert_array_equal(grids.detach().numpy(), kel.voxelize(*as_arrays, (9, 7), **mc))
    np.testing.assert_array_equal(kt.voxelize(vs, ss, (9, 7), workers=2, **mc).numpy(), grids.detach().numpy())
    G = torch.ones_like(grids)
    grids.backward(G)
    for leaf, expected in zip(leaves, kel.voxelize_vjp(*as_arrays, G.numpy(), **mc)):
        np.testing.assert_array_equal(leaf.grad.numpy(), expected)


RAGGED_ERRORS = [
    pytest.param(lambda vs, ss: ([], ss), "vertices: a batch needs at least one shape", id="empty"),
    pytest.param(lambda vs, ss: (vs, ss[:2]), "simplices: 2 index arrays for a batch of 3", id="list-lengths"),
    pytest.param(lambda vs, ss: ([vs[0], vs[1].float(), vs[2]], ss), "vertices: the shapes of a batch need one dtype",
                 id="mixed-dtypes"),
    pytest.param(lambda vs, ss: ([vs[0], torch.zeros(4, 3, dtype=torch.float64), vs[2]], ss),
                 r"vertices: shape 1 of the batch has \(4, 3\), expected \(n, 2\)", id="mixed-dims"),
    pytest.param(lambda vs, ss: (vs, [ss[0], ss[1][:, :1], ss[2]]), "simplices: shape 1 of the batch: .* do not match",
                 id="simplex-width"),
    pytest.param(lambda vs, ss: (vs, [ss[0], ss[2], ss[1]]), "simplices: shape 1 of the batch refers to vertex 12",
                 id="simplices-swapped"),
    pytest.param(lambda vs, ss: (vs, ss[2]), "simplices: shape 0 of the batch refers to vertex 12",
                 id="shared-too-large"),
    pytest.param(lambda vs, ss: (vs, torch.stack([ss[0]] * 2)), "simplices: 2 index arrays for a batch of 3",
                 id="stacked-count"),
    pytest.param(lambda vs, ss: ([vs[0], vs[1].to("meta"), vs[2]], ss), "vertices\\[1\\] is on device 'meta'",
                 id="device"),
]


@pytest.mark.parametrize("make, match", RAGGED_ERRORS)
def test_bad_ragged_lists(make, match, batch_calls):
    vs, ss, _ = ragged(2, torch.float64, "tensors")
    with pytest.raises(ValueError, match=match):
        kt.voxelize(*make(vs, ss), (9, 7))
    assert batch_calls == {}


def test_ragged_second_derivatives_raise():
    vs, ss, _ = ragged(2, torch.float64, "tensors")
    leaves = [v.clone().requires_grad_(True) for v in vs]
    grads = torch.autograd.grad(kt.voxelize(leaves, ss, (9, 7)).sum(), leaves, create_graph=True)
    with pytest.raises(NotImplementedError, match="first derivatives only"):
        sum(g.sum() for g in grads).backward()
