"""Property-based fuzzing of every module function: random shapes, dtypes, memory
orders, extents, adversarial coordinates and indices. Every call must either return
with finite values added (when its inputs are finite) or raise ValueError, TypeError
or MemoryError with nothing written."""

import os

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from kernels import MODES, kernel  # noqa: E402

# CI runs a bounded number of cases; KEL_FUZZ_EXAMPLES raises it for long local runs.
EXAMPLES = int(os.environ.get("KEL_FUZZ_EXAMPLES", "150"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, derandomize=False,
                suppress_health_check=list(HealthCheck), print_blob=True)

SPECIAL = [np.nan, np.inf, -np.inf, 1e30, -1e30, 1e15, -0.0, 0.0, 1.0, -1.0, 1e-30,
           0.5, -0.5, 1.0000001, -1.0000001, 3.0, -3.0]


@st.composite
def coordinates(draw, n, dim, finite_only):
    values = draw(st.lists(
        st.one_of(
            st.floats(-1.5, 1.5, allow_nan=False, width=32),
            st.sampled_from([v for v in SPECIAL if np.isfinite(v) or not finite_only]),
            # Exactly on the planes between cells of small grids.
            st.integers(0, 12).map(lambda k: -1.0 + k / 6.0),
        ),
        min_size=n * dim, max_size=n * dim))
    return np.asarray(values, dtype=np.float64).reshape(n, dim)


@st.composite
def calls(draw):
    dim = draw(st.sampled_from([2, 3]))
    family = draw(st.sampled_from(["cf", "mc"]))
    mode = draw(st.sampled_from(MODES))
    dtype = draw(st.sampled_from([np.float32, np.float64]))
    n = draw(st.integers(0, 9))
    m = draw(st.integers(0, 9))
    finite_only = draw(st.booleans())
    V = draw(coordinates(n, dim, finite_only))
    hi = n + 2 if draw(st.booleans()) else max(n, 1)
    S = np.asarray(draw(st.lists(
        st.one_of(st.integers(0, hi - 1), st.just(2**32 - 1)) if draw(st.booleans())
        else st.integers(0, hi - 1),
        min_size=m * dim, max_size=m * dim)), dtype=np.uint32).reshape(m, dim)
    grid = tuple(draw(st.lists(st.sampled_from([1, 1, 2, 3, 4, 5, 8, 0]),
                               min_size=dim, max_size=dim)))
    if draw(st.integers(0, 9)) == 0:  # a wrong grid rank now and then
        grid = grid[:-1] if draw(st.booleans()) else grid + (2,)
    out_order = draw(st.sampled_from(["C", "C", "C", "F", "wrong-dtype", "read-only"]))
    in_order = draw(st.sampled_from(["C", "F", "as-float32", "as-float64", "as-int"]))
    tangent = draw(coordinates(n, dim, True)) if mode == "forward" else None
    adjoint_scale = draw(st.sampled_from([1.0, -2.0, 0.0, 1e30]))
    mc = None
    if family == "mc":
        mc = dict(count=draw(st.integers(0, 6)), flags=draw(st.integers(0, 255)),
                  radius=draw(st.sampled_from([0.05, 0.25, 0.5, 1.0, 2.5, 1e-6, 0.0, -0.5,
                                               np.nan, np.inf])))
    return dict(dim=dim, family=family, mode=mode, dtype=dtype, V=V, S=S,
                grid=grid, out_order=out_order, in_order=in_order, tangent=tangent,
                adjoint_scale=adjoint_scale, mc=mc)


def arrange_output(a, how):
    if how == "F":
        return np.asfortranarray(a)
    if how == "wrong-dtype":
        return a.astype(np.float32 if a.dtype == np.float64 else np.float64)
    if how == "read-only":
        a = a.copy()
        a.flags.writeable = False
    return a


def arrange_input(a, how):
    if how == "F":
        return np.asfortranarray(a)
    if how == "as-float32":
        return a.astype(np.float32)
    if how == "as-float64":
        return a.astype(np.float64)
    if how == "as-int":
        return np.clip(a, -1e9, 1e9).astype(np.int64) if np.all(np.isfinite(a)) else a
    return a


@FUZZ
@given(calls())
def test_every_call_returns_or_refuses_cleanly(c):
    dtype, dim = c["dtype"], c["dim"]
    f = kernel(c["mode"], c["family"], dtype)
    V = c["V"].astype(dtype)
    rng = np.random.default_rng(0)
    O = np.zeros(c["grid"], dtype=dtype)
    dV = (c["tangent"].astype(dtype) if c["tangent"] is not None
          else np.zeros(V.shape, dtype=dtype))
    dO = (rng.standard_normal(c["grid"]) * c["adjoint_scale"]).astype(dtype)
    if c["mode"] == "occupancy":
        args, out_index = [V, c["S"], O], 2
    elif c["mode"] == "forward":
        dO = np.zeros(c["grid"], dtype=dtype)
        args, out_index = [V, c["S"], O, dV, dO], 4
    else:
        args, out_index = [V, c["S"], O, dV, dO], 3
    args[out_index] = arrange_output(args[out_index], c["out_order"])
    args[0] = arrange_input(args[0], c["in_order"])
    if c["family"] == "mc":
        args += [c["mc"]["count"], c["mc"]["flags"], c["mc"]["radius"]]
    output = args[out_index]
    before = output.copy()
    inputs_finite = np.all(np.isfinite(dV)) and np.all(np.isfinite(dO))

    try:
        result = f(*args)
    except (ValueError, TypeError, MemoryError):
        assert np.array_equal(output, before, equal_nan=True), "written although refused"
        return

    assert result is None
    # Accepted calls must have had valid input.
    assert np.all(np.isfinite(V)), "non-finite vertices accepted"
    assert len(c["S"]) == 0 or c["S"].max() < len(V), "out-of-range index accepted"
    # Only the caller's own memory may receive results.
    assert output.flags.c_contiguous and output.flags.writeable and output.dtype == dtype
    if inputs_finite:
        assert np.all(np.isfinite(output)), f"non-finite values written: {output}"
