"""Resident memory over repeated calls of every module function (leak check).

    python bench/memory_check.py [calls-per-function]   (default 10000)

Prints the resident set size after a warm-up and after the calls, per function, for a
2D and a 3D mesh; exits with status 1 if any function grows memory by more than 1 MiB.
"""

import os
import sys

import numpy as np

import kel_ext


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def meshes():
    t = np.linspace(0, 2 * np.pi, 64, endpoint=False)
    V2 = 0.7 * np.stack([np.cos(t), np.sin(t)], axis=1)
    i = np.arange(64, dtype=np.uint32)
    S2 = np.stack([i, (i + 1) % 64], axis=1)
    V3 = 0.6 * np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1.0]])
    S3 = np.array([[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5],
                   [0, 3, 5]], dtype=np.uint32)
    return {2: (V2, S2, (32, 32)), 3: (V3, S3, (8, 8, 8))}


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    worst = 0.0
    print(f"{'function':28s} dim  before MiB  after MiB  growth KiB")
    for dim, (V, S, grid) in meshes().items():
        for p, dtype in (("f32", np.float32), ("f64", np.float64)):
            Vt = V.astype(dtype)
            occ, d_occ, d_v = np.zeros(grid, dtype), np.ones(grid, dtype), np.ones_like(Vt)
            for family in ("cf", "mc"):
                extra = (2, 3, 0.2) if family == "mc" else ()
                jobs = {
                    f"voxelize_{family}_{p}": (Vt, S, occ),
                    f"voxelize_forward_{family}_{p}": (Vt, S, occ, d_v, np.zeros(grid, dtype)),
                    f"voxelize_backward_{family}_{p}": (Vt, S, occ, np.zeros_like(Vt), d_occ),
                }
                for name, args in jobs.items():
                    f = getattr(kel_ext, name)
                    for _ in range(200):
                        f(*args, *extra)
                    before = rss_mib()
                    for _ in range(calls):
                        f(*args, *extra)
                    after = rss_mib()
                    worst = max(worst, after - before)
                    print(f"{name:28s} {dim:3d}  {before:10.1f}  {after:9.1f}  "
                          f"{(after - before) * 1024:10.0f}")
    print(f"largest growth: {worst * 1024:.0f} KiB over {calls} calls")
    sys.exit(1 if worst > 1.0 else 0)


if __name__ == "__main__":
    main()
