"""The extension's twelve voxelization functions looked up by what they do, and
calls of them into new zero-filled outputs: the one place the tests spell the
names ``voxelize[_forward|_backward]_{cf|mc}_{f32|f64}``."""

import numpy as np

import kel_ext

FAMILIES = ("cf", "mc")
MODES = ("occupancy", "forward", "backward")
_PREFIX = {"occupancy": "voxelize_", "forward": "voxelize_forward_", "backward": "voxelize_backward_"}


def precision(dtype):
    """The functions' suffix for a working precision: "f32" for float32, else "f64"."""
    return "f32" if np.dtype(dtype) == np.float32 else "f64"


def kernel(mode, family, dtype):
    """The function computing ``mode`` (one of MODES) of ``family`` in ``dtype``."""
    return getattr(kel_ext, f"{_PREFIX[mode]}{family}_{precision(dtype)}")


# The wrappers below convert their inputs, so tests may pass lists and float64
# data to the float32 functions. `mc` holds the Monte-Carlo options
# (samples, flags, filter radius) for family="mc".


def _mesh(V, S, dtype):
    return np.ascontiguousarray(V, dtype), np.ascontiguousarray(S, np.uint32)


def occupancy(V, S, shape, dtype=np.float64, out=None, family="cf", mc=()):
    """The grid of a mesh: a new one, or added into ``out``."""
    out = np.zeros(shape, dtype) if out is None else out
    kernel("occupancy", family, dtype)(*_mesh(V, S, dtype), out, *mc)
    return out


def forward(V, S, shape, d_vertices, dtype=np.float64, family="cf", mc=()):
    """A new grid tangent for a vertex tangent (the occupancy input is read for its shape only)."""
    out = np.zeros(shape, dtype)
    kernel("forward", family, dtype)(*_mesh(V, S, dtype), np.zeros(shape, dtype),
                                     np.ascontiguousarray(d_vertices, dtype), out, *mc)
    return out


def backward(V, S, shape, d_occupancy, dtype=np.float64, family="cf", mc=()):
    """A new vertex adjoint for a grid adjoint of ``shape``."""
    out = np.zeros(np.shape(V), dtype)
    kernel("backward", family, dtype)(*_mesh(V, S, dtype), np.zeros(shape, dtype), out,
                                      np.ascontiguousarray(d_occupancy, dtype), *mc)
    return out
