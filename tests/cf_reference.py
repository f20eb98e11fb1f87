"""Closed-form outputs for geometry inside the closed grid, stored bit for bit.

The kernels treat geometry outside [-1,1]^d on a separate path; changes there
must leave every bit of the results for inside geometry as it was. The stored
arrays were written by this script before that path last changed; rewrite them
(`python tests/cf_reference.py` with kel_ext importable) only for an intended
change of the inside results.
"""

import hashlib
from pathlib import Path

import numpy as np

from kernels import backward, forward, occupancy, precision
from meshdata import fit_into_grid, load_obj

REFERENCE = Path(__file__).resolve().parent / "data" / "reference" / "cf_inside.npz"


def inside_cases():
    """(name, vertices, simplices, shape): real meshes fitted into the grid and random
    simplices with some vertices on the border."""
    V, F = load_obj("spot")
    yield "spot", fit_into_grid(V, 0.0), F, (11, 13, 17)
    rng = np.random.default_rng(5)
    for i in range(3):
        V = rng.uniform(-1, 1, (60, 3))
        V[:5] = np.sign(V[:5])
        yield f"rand{i}", V, rng.integers(0, 60, (80, 3)).astype(np.uint32), (7, 9, 6)
    rng = np.random.default_rng(6)
    for i in range(2):
        V = rng.uniform(-1, 1, (40, 2))
        V[:4] = np.sign(V[:4])
        yield f"rand2d{i}", V, rng.integers(0, 40, (60, 2)).astype(np.uint32), (13, 11)


def outputs(V, F, shape, dtype):
    """Occupancy, forward and backward results for fixed random tangents and adjoints."""
    rng = np.random.default_rng(1)
    dV = rng.normal(size=V.shape).astype(dtype)
    g = rng.normal(size=shape).astype(dtype)
    return {"occ": occupancy(V, F, shape, dtype), "fwd": forward(V, F, shape, dV, dtype),
            "bwd": backward(V, F, shape, g, dtype)}


def digest(array):
    """SHA-256 of the array's bytes, dtype and shape: stands in for large arrays."""
    h = hashlib.sha256(f"{array.dtype.str}{array.shape}".encode())
    h.update(np.ascontiguousarray(array).tobytes())
    return np.frombuffer(h.digest(), np.uint8)


def all_outputs():
    """Every output by name; arrays above 16 kB (vertex gradients of real meshes)
    as their digest, under a name ending in _sha256."""
    res = {}
    for name, V, F, shape in inside_cases():
        for dtype in (np.float32, np.float64):
            for kind, array in outputs(V, F, shape, dtype).items():
                key = f"{name}_{precision(dtype)}_{kind}"
                if array.nbytes > 16384 and kind == "bwd":
                    res[key + "_sha256"] = digest(array)
                else:
                    res[key] = array
    return res


if __name__ == "__main__":
    REFERENCE.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(REFERENCE, **all_outputs())
