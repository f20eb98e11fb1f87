"""One mistake reads the same through every front door: the mesh checks are
written once, and the numpy and torch doors' index message is the native one."""

import numpy as np
import pytest

import kel

V = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.uint32)


def _numpy(v, s, shape):
    return kel.voxelize(v, s, shape)


def _prepared(v, s, shape):
    return kel.voxelize(kel.prepare(v, s), shape)


def _dask(v, s, shape):
    kd = pytest.importorskip("kel.dask")
    return kd.voxelize(v, s, shape)


def _jax(v, s, shape):
    pytest.importorskip("jax")
    import jax.numpy as jnp

    import kel.jax as kj

    return kj.voxelize(jnp.asarray(v), jnp.asarray(s.astype(np.int32)), shape)


def _torch(v, s, shape):
    torch = pytest.importorskip("torch")
    import kel.torch as kt

    return kt.voxelize(torch.tensor(v), torch.tensor(s.astype(np.int64)), shape)


DOORS = [_numpy, _prepared, _dask, _jax, _torch]
INDEX = np.array([[0, 1], [1, 2], [2, 9], [3, 0]], dtype=np.uint32)


@pytest.mark.parametrize("door", DOORS, ids=lambda f: f.__name__[1:])
@pytest.mark.parametrize("vertices, simplices, shape, message", [
    pytest.param(V, S, (4, 4, 4), "vertices must have shape (n, 3) for a 3D grid, got (4, 2)", id="grid-dim"),
    pytest.param(V, INDEX, (4, 4), "Simplex 2 refers to vertex 9 but there are only 4 vertices", id="index"),
])
def test_one_wording_per_mistake(door, vertices, simplices, shape, message):
    with pytest.raises(ValueError) as caught:
        door(vertices, simplices, shape)
    assert str(caught.value) == message


@pytest.mark.parametrize("door", [_numpy, _dask, _jax, _torch], ids=lambda f: f.__name__[1:])
def test_simplex_width_named_for_the_grid(door):
    with pytest.raises(ValueError, match=r"^simplices must have shape \(m, 2\) for a 2D grid, got \(2, 3\)$"):
        door(V, np.zeros((2, 3), np.uint32), (4, 4))
