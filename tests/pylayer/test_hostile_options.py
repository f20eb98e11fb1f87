"""Options and inputs a careless caller gives: each is refused before any work
with a ValueError or TypeError naming the argument (and, for counts, its
limit), never the binding's generic TypeError or a kernel run without end."""

import numpy as np
import pytest

import kel
from kel import _core

V = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])


def occupancy(**options):
    return kel.voxelize(V, S, (8, 8), method="mc", **options)


def jvp(**options):
    return kel.voxelize_jvp(V, S, (8, 8), np.ones_like(V), method="mc", **options)


def vjp(**options):
    return kel.voxelize_vjp(V, S, np.ones((8, 8)), method="mc", **options)


LIMIT = str(_core.MAX_SAMPLES)


@pytest.mark.parametrize("call,options,error,words", [
    (occupancy, {"num_samples_per_voxel": 2**31}, ValueError, ["num_samples_per_voxel", LIMIT]),
    (occupancy, {"num_samples_per_voxel": 2**32}, ValueError, ["num_samples_per_voxel", LIMIT]),
    (occupancy, {"num_samples_per_voxel": 0}, ValueError, ["num_samples_per_voxel", LIMIT]),
    (occupancy, {"num_samples_per_voxel": -3}, ValueError, ["num_samples_per_voxel"]),
    (occupancy, {"num_samples_per_voxel": 16.0}, TypeError, ["num_samples_per_voxel", "whole number"]),
    (occupancy, {"num_samples_per_voxel": "16"}, TypeError, ["num_samples_per_voxel"]),
    (occupancy, {"num_samples_per_voxel": True}, TypeError, ["num_samples_per_voxel"]),
    (jvp, {"num_samples_per_simplex": 0}, ValueError, ["num_samples_per_simplex", LIMIT]),
    (vjp, {"num_samples_per_simplex": 2**31}, ValueError, ["num_samples_per_simplex", LIMIT]),
    (vjp, {"num_samples_per_simplex": [16]}, TypeError, ["num_samples_per_simplex"]),
    (occupancy, {"sampling_flags": 255}, ValueError, ["sampling_flags", "Adaptive", "Stratified"]),
    (occupancy, {"sampling_flags": -1}, ValueError, ["sampling_flags"]),
    (occupancy, {"sampling_flags": 1.0}, TypeError, ["sampling_flags"]),
    (occupancy, {"sampling_flags": "adaptive"}, TypeError, ["sampling_flags"]),
    (occupancy, {"filter_radius": "0.1"}, TypeError, ["filter_radius"]),
    (occupancy, {"filter_radius": 0.0}, ValueError, ["filter_radius"]),
    (occupancy, {"filter_radius": 1e308}, ValueError, ["filter_radius", "too large", "2^31 cells"]),
    (occupancy, {"workers": 2**63}, ValueError, ["workers", "4096"]),
    (occupancy, {"workers": 0}, ValueError, ["workers"]),
    (occupancy, {"seed": -1}, ValueError, ["seed"]),
])
def test_bad_option_names_itself(call, options, error, words):
    with pytest.raises(error) as caught:
        call(**options)
    for word in words:
        assert word in str(caught.value)
    assert "incompatible function arguments" not in str(caught.value)


def test_work_beyond_the_limit_is_refused_up_front():
    """2^24 samples in each of 2^17 cells passes each count's limit but not the grid's."""
    with pytest.raises(ValueError, match="num_samples_per_voxel=16777216 on 131072 cells"):
        kel.voxelize(V, S, (512, 256), method="mc", num_samples_per_voxel=2**24)


@pytest.mark.parametrize("flags", [0, 1, 2, 3, np.int64(3)])
def test_every_flag_combination_is_accepted(flags):
    assert occupancy(sampling_flags=flags, seed=1).sum() > 0


def test_torch_tensor_that_requires_grad_points_to_kel_torch():
    torch = pytest.importorskip("torch")
    V_t = torch.tensor(V, requires_grad=True)
    for call in (lambda: kel.voxelize(V_t, S, (8, 8)),
                 lambda: kel.voxelize_jvp(V, S, (8, 8), torch.ones(4, 2, dtype=torch.float64, requires_grad=True)),
                 lambda: kel.voxelize_vjp(V_t, S, np.ones((8, 8)))):
        with pytest.raises(TypeError, match="requires grad.*kel.torch"):
            call()
    # Without grad, a tensor is an array like any other.
    assert kel.voxelize(V_t.detach(), S, (8, 8)).sum() == pytest.approx(16)
