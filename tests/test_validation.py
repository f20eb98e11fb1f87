"""Argument checks of the twelve voxelization functions: messages, order, and that
nothing is written when a call is rejected."""

import re

import numpy as np
import pytest

import kel_ext
from kernels import FAMILIES, MODES, kernel

SENTINEL = 7.0


def call(mode, family, dtype, V, S, O, dV=None, dO=None, radius=0.25):
    """Calls one module function with valid MC options; derivative arrays default to
    zeros shaped like V and O."""
    f = kernel(mode, family, dtype)
    args = [V, S, O]
    if mode != "occupancy":
        args += [np.zeros_like(V) if dV is None else dV, np.zeros_like(O) if dO is None else dO]
    if family == "mc":
        return f(*args, 4, filter_radius=radius)
    return f(*args)


def square(dtype, dim=2):
    if dim == 2:
        V = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]], dtype=dtype)
        S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.uint32)
        return V, S
    V = np.array([[-0.5, -0.5, -0.5], [0.5, -0.5, -0.5], [0.0, 0.5, -0.5], [0.0, 0.0, 0.5]],
                 dtype=dtype)
    S = np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [2, 0, 3]], dtype=np.uint32)
    return V, S


def outputs(mode, O, dV, dO):
    return {"occupancy": [O], "forward": [dO], "backward": [dV]}[mode]


def filled(shape, dtype):
    return np.full(shape, SENTINEL, dtype=dtype)


def zeros(shape, dtype=np.float64):
    return np.zeros(shape, dtype=dtype)


def idx(shape):
    return np.zeros(shape, dtype=np.uint32)


# (id, vertices shape, simplices shape, occupancy shape, message)
MESH_AND_GRID_CASES = [
    ("grid-1d", (4, 2), (4, 2), (4,),
     "Expected occupancy grid with shape (h,w) or (d,h,w) but array has 1 dimensions"),
    ("grid-4d", (4, 2), (4, 2), (2, 2, 2, 2),
     "Expected occupancy grid with shape (h,w) or (d,h,w) but array has 4 dimensions"),
    ("grid-zero-extent-checked-first", (4,), (4, 2), (4, 0),
     "All dimensions of the ccupancy grid must be > 0"),
    ("grid-zero-depth", (4, 3), (4, 3), (0, 4, 4),
     "All dimensions of the ccupancy grid must be > 0"),
    ("vertices-1d", (5,), (4, 2), (4, 4),
     "Expected vertices with shape (n,2) but array has 1 dimensions"),
    ("vertices-3-columns-2d-grid", (5, 3), (4, 2), (4, 4),
     "Expected vertices with shape (n,2) but array has shape (n,3)"),
    ("vertices-2-columns-3d-grid", (5, 2), (4, 3), (4, 4, 4),
     "Expected vertices with shape (n,3) but array has shape (n,2)"),
    ("simplices-1d-3d-grid", (5, 3), (6,), (2, 2, 2),
     "Expected simplices with shape (n,3) but array has 1 dimensions"),
    ("simplices-3-columns-2d-grid", (5, 2), (4, 3), (4, 4),
     "Expected simplices with shape (n,2) but array has shape (n,3)"),
]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("vshape,sshape,gshape,message",
                         [c[1:] for c in MESH_AND_GRID_CASES],
                         ids=[c[0] for c in MESH_AND_GRID_CASES])
def test_mesh_and_grid_messages(dtype, mode, family, vshape, sshape, gshape, message):
    V, S, O = zeros(vshape, dtype), idx(sshape), filled(gshape, dtype)
    dV, dO = filled(vshape, dtype), filled(gshape, dtype)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(mode, family, dtype, V, S, O, dV, dO)
    for out in outputs(mode, O, dV, dO):
        assert np.all(out == SENTINEL)


# (id, V, S, O, dV, dO shapes, message)
DERIVATIVE_CASES = [
    ("d-vertices-3d-with-2d-grids", (5, 2), (4, 2), (8, 8), (5, 3), (2, 8, 8),
     "Expected simplices with shape (n,3) but array has shape (n,2)"),
    ("d-vertices-3-columns", (5, 2), (4, 2), (8, 8), (5, 3), (8, 8),
     "Expected vertices with shape (n,2) but array has shape (n,3)"),
    ("d-occupancy-1d", (5, 2), (4, 2), (8, 8), (5, 2), (64,),
     "Expected occupancy grid with shape (h,w) or (d,h,w) but array has 1 dimensions"),
    ("shape-mismatch-axis-1", (5, 2), (4, 2), (8, 8), (5, 2), (8, 9),
     "Shape mismatch in dimension `1` between `occupancy` (=8) and `d_occupancy` (=9)"),
    ("shape-mismatch-axis-0-3d", (5, 3), (4, 3), (2, 4, 4), (5, 3), (3, 4, 4),
     "Shape mismatch in dimension `0` between `occupancy` (=2) and `d_occupancy` (=3)"),
    ("occupancy-checked-before-derivatives", (5, 2), (4, 2), (8, 0), (5, 3), (8,),
     "All dimensions of the ccupancy grid must be > 0"),
]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", ["forward", "backward"])
@pytest.mark.parametrize("vshape,sshape,oshape,dvshape,doshape,message",
                         [c[1:] for c in DERIVATIVE_CASES], ids=[c[0] for c in DERIVATIVE_CASES])
def test_derivative_messages(dtype, mode, family, vshape, sshape, oshape, dvshape, doshape,
                             message):
    V, S, O = zeros(vshape, dtype), idx(sshape), zeros(oshape, dtype)
    dV, dO = filled(dvshape, dtype), filled(doshape, dtype)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(mode, family, dtype, V, S, O, dV, dO)
    assert np.all(dV == SENTINEL) and np.all(dO == SENTINEL)


def bad_index(dtype, dim):
    V, S = square(dtype, dim)
    S = S.copy()
    S[2, 1] = len(V)
    return V, S, "Simplex 2 refers to vertex 4 but there are only 4 vertices"


def huge_index(dtype, dim):
    V, S = square(dtype, dim)
    S = S.copy()
    S[3, 0] = 2**32 - 1
    return V, S, f"Simplex 3 refers to vertex {2**32 - 1} but there are only 4 vertices"


def no_vertices(dtype, dim):
    _, S = square(dtype, dim)
    return zeros((0, dim), dtype), S, "Simplex 0 refers to vertex 0 but there are only 0 vertices"


def non_finite(value):
    def make(dtype, dim):
        V, S = square(dtype, dim)
        V = V.copy()
        V[3, dim - 1] = value
        V[2, 0] = value  # the first bad vertex is named
        return V, S, "Vertex 2 has a non-finite coordinate"
    return make


CONTENT_CASES = [
    pytest.param(bad_index, id="index-equal-to-count"),
    pytest.param(huge_index, id="index-max-uint32"),
    pytest.param(no_vertices, id="indices-without-vertices"),
    pytest.param(non_finite(np.nan), id="nan-vertex"),
    pytest.param(non_finite(np.inf), id="inf-vertex"),
    pytest.param(non_finite(-np.inf), id="minus-inf-vertex"),
]


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("make", CONTENT_CASES)
def test_bad_contents_rejected_before_any_write(dtype, mode, family, dim, make):
    V, S, message = make(dtype, dim)
    grid = (4,) * dim
    O, dV, dO = filled(grid, dtype), filled(V.shape, dtype), filled(grid, dtype)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(mode, family, dtype, V, S, O, dV, dO)
    for out in outputs(mode, O, dV, dO):
        assert np.all(out == SENTINEL)


@pytest.mark.parametrize("rows", [3, 5, 0])
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", ["forward", "backward"])
def test_d_vertices_rows_must_match(dtype, mode, family, rows):
    V, S = square(dtype)
    O, dV, dO = zeros((4, 4), dtype), filled((rows, 2), dtype), filled((4, 4), dtype)
    with pytest.raises(ValueError, match=r"^Expected d_vertices with 4 rows \(one per vertex\) "
                                         rf"but array has {rows} rows$"):
        call(mode, family, dtype, V, S, O, dV, dO)
    assert np.all(dV == SENTINEL) and np.all(dO == SENTINEL)


def as_f32_if_f64(dtype):
    return np.float32 if np.dtype(dtype) == np.float64 else np.float64


def bad_outputs():
    """Output arrays that must be refused rather than converted into a lost temporary."""
    def wrong_dtype(shape, dtype):
        return np.zeros(shape, dtype=as_f32_if_f64(dtype))

    def integer_dtype(shape, dtype):
        return np.zeros(shape, dtype=np.int64)

    def fortran_order(shape, dtype):
        return np.asfortranarray(np.zeros(shape, dtype=dtype))

    def strided(shape, dtype):
        return np.zeros((shape[0], 2 * shape[1]) + shape[2:], dtype=dtype)[:, ::2]

    def read_only(shape, dtype):
        a = np.zeros(shape, dtype=dtype)
        a.flags.writeable = False
        return a

    return [pytest.param(f, id=f.__name__)
            for f in (wrong_dtype, integer_dtype, fortran_order, strided, read_only)]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("make_output", bad_outputs())
def test_outputs_are_never_converted(dtype, mode, family, make_output):
    V, S = square(dtype)
    O = zeros((4, 4), dtype)
    dV, dO = zeros((4, 2), dtype), zeros((4, 4), dtype)
    if mode == "occupancy":
        O = make_output((4, 4), dtype)
    elif mode == "forward":
        dO = make_output((4, 4), dtype)
    else:
        dV = make_output((4, 2), dtype)
    before = [a.copy() for a in outputs(mode, O, dV, dO)]
    with pytest.raises(TypeError):
        call(mode, family, dtype, V, S, O, dV, dO)
    for out, old in zip(outputs(mode, O, dV, dO), before):
        assert np.array_equal(out, old)


@pytest.mark.parametrize("radius", [0.0, -0.25, np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("mode", MODES)
def test_mc_filter_radius_must_be_positive_and_finite(dtype, mode, radius):
    V, S = square(dtype)
    O, dV, dO = filled((4, 4), dtype), filled((4, 2), dtype), filled((4, 4), dtype)
    with pytest.raises(ValueError, match="^filter_radius must be finite and greater than 0"):
        call(mode, "mc", dtype, V, S, O, dV, dO, radius=radius)
    for out in outputs(mode, O, dV, dO):
        assert np.all(out == SENTINEL)


def test_mc_f32_radius_overflowing_single_precision_is_rejected():
    V, S = square(np.float32)
    O = filled((4, 4), np.float32)
    with pytest.raises(ValueError, match="^filter_radius must be finite"):
        kel_ext.voxelize_mc_f32(V, S, O, 4, filter_radius=1e300)
    assert np.all(O == SENTINEL)


@pytest.mark.parametrize("count,flags", [(2**32 - 1, 2), (4294836226, 3), (4294836226, 2 | 4)])
def test_mc_stratified_count_must_square_within_32_bits(dtype, count, flags):
    V, S = square(dtype)
    O = filled((4, 4), dtype)
    f = kernel("occupancy", "mc", dtype)
    with pytest.raises(ValueError, match="largest usable count is 4294836225"):
        f(V, S, O, count, flags, 0.25)
    assert np.all(O == SENTINEL)


@pytest.mark.parametrize("args,kwargs", [
    pytest.param((4, 256, 0.25), {}, id="flags-256"),
    pytest.param((4, -1, 0.25), {}, id="flags-negative"),
    pytest.param((-1,), {"filter_radius": 0.25}, id="count-negative"),
    pytest.param((2**32,), {"filter_radius": 0.25}, id="count-2^32"),
    pytest.param((2.0,), {"filter_radius": 0.25}, id="count-float"),
    pytest.param((4, 3), {}, id="fifth-positional-without-radius"),
    pytest.param((4,), {}, id="radius-missing"),
    pytest.param((4, 1.0, 0.25), {}, id="flags-float"),
    pytest.param((4, 3, None), {}, id="radius-none"),
    pytest.param((None,), {"filter_radius": 0.25}, id="count-none"),
])
def test_mc_argument_conversion(dtype, args, kwargs):
    V, S = square(dtype)
    O = filled((4, 4), dtype)
    with pytest.raises(TypeError):
        kernel("occupancy", "mc", dtype)(V, S, O, *args, **kwargs)
    assert np.all(O == SENTINEL)


@pytest.mark.parametrize("mode", MODES)
def test_none_arrays_rejected(dtype, mode):
    V, S = square(dtype)
    with pytest.raises(TypeError):
        call(mode, "cf", dtype, V, None, zeros((4, 4), dtype))


def lazy_zeros(shape, dtype):
    """A huge zero array whose pages are never touched (calloc), or None."""
    try:
        return np.zeros(shape, dtype=dtype)
    except MemoryError:
        return None


@pytest.mark.parametrize("case", ["grid-cells", "grid-extent", "simplices-values"])
def test_sizes_beyond_32_bits_rejected(case):
    dtype = np.float32
    V, S = square(dtype)
    O = np.zeros((4, 4), dtype)
    if case == "grid-cells":
        O = lazy_zeros((65536, 65536), dtype)
        message = "^The occupancy grid must have fewer than 2\\^32 cells$"
    elif case == "grid-extent":
        O = lazy_zeros((2**32, 1), dtype)
        message = "^Grid extents must be below 2\\^32"
    else:
        S = lazy_zeros((2**31, 2), np.uint32)
        message = "^`simplices` must hold fewer than 2\\^32 values"
    if O is None or S is None:
        pytest.skip("cannot reserve the address space for the array")
    with pytest.raises(ValueError, match=message):
        kel_ext.voxelize_cf_f32(V, S, O)


@pytest.mark.parametrize("mode", MODES)
def test_arrays_on_another_device_are_rejected(dtype, mode):
    from dlpack_util import device_capsule

    n, grid = 4, (4, 4)
    V = device_capsule((n, 2), dtype)
    S = device_capsule((4, 2), np.uint32)
    O = device_capsule(grid, dtype)
    dV = device_capsule((n, 2), dtype)
    dO = device_capsule(grid, dtype)
    with pytest.raises(ValueError, match="^Arrays must be in CPU memory"):
        call(mode, "cf", dtype, V, S, O, dV, dO)


@pytest.mark.parametrize("which", ["simplices", "occupancy"])
def test_arrays_on_mixed_devices_are_rejected(dtype, which):
    from dlpack_util import device_capsule

    V, S = square(dtype)
    O = filled((4, 4), dtype)
    if which == "simplices":
        S = device_capsule((4, 2), np.uint32)
    else:
        O = device_capsule((4, 4), dtype)
    with pytest.raises(ValueError, match="^Input arrays must be on the same device$"):
        kernel("occupancy", "cf", dtype)(V, S, O)


@pytest.mark.parametrize("mode", ["forward", "backward"])
def test_derivative_arrays_on_another_device_are_rejected(dtype, mode):
    from dlpack_util import device_capsule

    V, S = square(dtype)
    O = zeros((4, 4), dtype)
    dV, dO = filled((4, 2), dtype), device_capsule((4, 4), dtype)
    with pytest.raises(ValueError, match="^Input arrays must be on the same device$"):
        call(mode, "cf", dtype, V, S, O, dV, dO)
    assert np.all(dV == SENTINEL)


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


INPUT_VARIANTS = [
    pytest.param(read_only, id="read-only"),
    pytest.param(np.asfortranarray, id="fortran-order"),
    pytest.param(lambda a: a.astype(np.float32 if a.dtype == np.float64 else a.dtype),
                 id="other-float-dtype"),
    pytest.param(lambda a: a.astype(np.int64) if a.dtype == np.uint32 else a, id="int64-indices"),
    pytest.param(lambda a: np.repeat(a, 2, axis=0)[::2], id="strided"),
]


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("variant", INPUT_VARIANTS)
def test_inputs_are_converted_and_read_only_inputs_accepted(dtype, mode, dim, variant):
    V, S = square(dtype, dim)
    V = V * 0.9 + 0.03  # off the grid lines: float32 and float64 agree closely
    grid = (4,) * dim
    rng = np.random.default_rng(3)
    dV_in = rng.standard_normal(V.shape).astype(dtype)
    dO_in = rng.standard_normal(grid).astype(dtype)

    def run(convert):
        O = np.zeros(grid, dtype)
        dV = np.zeros_like(V) if mode == "backward" else convert(dV_in)
        dO = np.zeros(grid, dtype) if mode == "forward" else convert(dO_in)
        args = [convert(V), convert(S), O if mode == "occupancy" else convert(O)]
        if mode != "occupancy":
            args += [dV, dO]
        kernel(mode, "cf", dtype)(*args)
        return {"occupancy": O, "forward": dO, "backward": dV}[mode]

    want = run(lambda a: a)
    got = run(variant)
    tol = 1e-5 if np.dtype(dtype) == np.float64 else 1e-6
    np.testing.assert_allclose(got, want, rtol=0, atol=tol)
    assert np.any(want != 0)
