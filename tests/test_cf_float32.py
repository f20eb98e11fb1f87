"""The float32 closed-form functions hold their accuracy at every resolution.

Coordinates are of size 1 while cells are 2/n wide: geometry computed in float
loses log2(n) of float's 24 bits (a coverage error of 1e-3 at 256^3 and 4096^2,
and fractions outside [0, 1]). The reference is the float64 result of the same
float32-rounded geometry."""

from functools import lru_cache

import numpy as np
import pytest

import kel_ext
from meshdata import fit_into_grid, load_obj, load_polygon


@lru_cache(maxsize=None)
def outward_shape(name):
    """A shared polygon or mesh fitted into the grid, rounded to float32, oriented
    so that its interior counts positive."""
    if name.endswith("_2d"):
        vertices, simplices = load_polygon(name[:-3])
        v = fit_into_grid(vertices)
        area = 0.5 * np.sum(v[simplices[:, 0], 0] * v[simplices[:, 1], 1]
                            - v[simplices[:, 1], 0] * v[simplices[:, 0], 1])
    else:
        vertices, simplices = load_obj(name)
        v = fit_into_grid(vertices)
        a, b, c = (v[simplices[:, k]] for k in range(3))
        area = np.einsum("ij,ij->", a, np.cross(b, c))
    if area < 0:
        simplices = np.ascontiguousarray(simplices[:, ::-1])
    return v.astype(np.float32), simplices


def run(kind, vertices, simplices, shape, dtype, seed=1):
    """Occupancy, forward result for a random tangent, or backward result for a random adjoint."""
    sfx = "f32" if dtype == np.float32 else "f64"
    v = np.ascontiguousarray(vertices, dtype)
    grid = np.zeros(shape, dtype)
    rng = np.random.default_rng(seed)
    if kind == "occupancy":
        getattr(kel_ext, f"voxelize_cf_{sfx}")(v, simplices, grid)
        return grid
    if kind == "forward":
        tangent = rng.standard_normal(v.shape).astype(np.float32).astype(dtype)
        getattr(kel_ext, f"voxelize_forward_cf_{sfx}")(v, simplices, grid, tangent, out := np.zeros(shape, dtype))
        return out
    adjoint = rng.standard_normal(shape).astype(np.float32).astype(dtype)
    getattr(kel_ext, f"voxelize_backward_cf_{sfx}")(v, simplices, grid, out := np.zeros(v.shape, dtype), adjoint)
    return out


# Measured before the geometry moved to double: 6e-5 (1024^2), 3.7e-4 (4096^2),
# 1.7e-4 (64^3), 2.5e-3 (256^3); after: below 8e-7 in every case.
@pytest.mark.parametrize("name, n", [
    pytest.param("aus_10m_mainland_2d", 1024, id="aus-1024^2"),
    pytest.param("aus_10m_mainland_2d", 4096, id="aus-4096^2"),
    pytest.param("boot", 64, id="boot-64^3"),
    pytest.param("boot", 256, id="boot-256^3"),
    pytest.param("spot", 128, id="spot-128^3"),
])
def test_float32_occupancy_matches_float64(name, n):
    vertices, simplices = outward_shape(name)
    shape = (n,) * vertices.shape[1]
    f32 = run("occupancy", vertices, simplices, shape, np.float32)
    f64 = run("occupancy", vertices, simplices, shape, np.float64)
    assert np.abs(f32 - f64).max() <= 1e-5
    assert f32.min() >= -1e-5 and f32.max() <= 1 + 1e-5


# Relative to the largest magnitude: the tangents and adjoints are float32 in both.
@pytest.mark.parametrize("kind", ["forward", "backward"])
@pytest.mark.parametrize("name, n", [
    pytest.param("aus_10m_mainland_2d", 4096, id="aus-4096^2"),
    pytest.param("boot", 256, id="boot-256^3"),
])
def test_float32_derivatives_match_float64(kind, name, n):
    vertices, simplices = outward_shape(name)
    shape = (n,) * vertices.shape[1]
    f32 = run(kind, vertices, simplices, shape, np.float32)
    f64 = run(kind, vertices, simplices, shape, np.float64)
    assert np.abs(f32 - f64).max() <= 1e-5 * np.abs(f64).max()
