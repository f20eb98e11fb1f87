"""Closed-form kernels of two builds of kel_ext, side by side in one run.

Each build is a folder holding a kel_ext extension (for example a copy of the
installed one taken before a change, and the current build). For every case the
two builds run in turn, A B A B ..., each round in a fresh child process that
imports its own kel_ext, so both see the same machine state over the run. A case
is one function on one shape at one resolution, with arrays allocated and
touched before timing; a round reports the best of --inner calls. The table
gives per build the best and the median over rounds, the ratio B/A of the
medians (below 1: B is faster), B's median per simplex, and B against the
floor: allocating a zero grid of the same size and writing it once.

Shapes: boot.obj (39906 triangles) in 3D and the Australia outline (9461
segments) in 2D, fitted into [-0.9, 0.9]^d.

Usage: python bench/bench_builds.py --a DIR_BEFORE --b DIR_AFTER
           [--dtype f32] [--sizes3 64 128 256] [--sizes2 1024 4096] [--rounds 5]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
FUNCTIONS = {"cf": "voxelize_cf", "forward": "voxelize_forward_cf", "backward": "voxelize_backward_cf"}

CHILD = r"""
import json, sys, time
sys.path.insert(0, {build!r})
sys.path.insert(0, {tests!r})
sys.path.insert(0, {bench!r})
import numpy as np
import kel_ext
from meshdata import fit_into_grid, load_obj, load_polygon
from timing import best_time

kind, n, dim, sfx, inner = {kind!r}, {n}, {dim}, {sfx!r}, {inner}
dtype = np.float32 if sfx == "f32" else np.float64
V, F = load_obj("boot") if dim == 3 else load_polygon("aus_10m_mainland")
V = np.ascontiguousarray(fit_into_grid(V), dtype)
shape = (n,) * dim
fn = getattr(kel_ext, {fname!r} + "_" + sfx)
grid = np.zeros(shape, dtype); grid += 0
rng = np.random.default_rng(0)
if kind == "cf":
    call = lambda: fn(V, F, grid)
elif kind == "forward":
    dV = rng.normal(size=V.shape).astype(dtype)
    out = np.zeros(shape, dtype); out += 0
    call = lambda: fn(V, F, grid, dV, out)
else:
    adj = rng.normal(size=shape).astype(dtype)
    dV = np.zeros(V.shape, dtype)
    call = lambda: fn(V, F, grid, dV, adj)
floor = best_time(lambda: np.zeros(shape, dtype).fill(1), repeat=inner)
print(json.dumps([best_time(call, repeat=inner), floor, len(F)]))
"""


def run_child(build: str, kind: str, n: int, dim: int, sfx: str, inner: int) -> tuple[float, float, int]:
    """(kernel time, floor time, simplex count) of one round in a fresh process."""
    code = CHILD.format(build=build, tests=str(HERE.parent / "tests"), bench=str(HERE), kind=kind, n=n,
                        dim=dim, sfx=sfx, inner=inner, fname=FUNCTIONS[kind])
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    t, floor, m = json.loads(out.stdout.strip().splitlines()[-1])
    return float(t), float(floor), int(m)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required=True, help="folder of build A (before)")
    ap.add_argument("--b", required=True, help="folder of build B (after)")
    ap.add_argument("--dtype", default="f32", choices=["f32", "f64"])
    ap.add_argument("--sizes3", type=int, nargs="*", default=[64, 128, 256])
    ap.add_argument("--sizes2", type=int, nargs="*", default=[1024, 4096])
    ap.add_argument("--kinds", nargs="*", default=list(FUNCTIONS), choices=list(FUNCTIONS))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--inner", type=int, default=3)
    args = ap.parse_args()

    cases = [(k, n, 3) for n in args.sizes3 for k in args.kinds] + [(k, n, 2) for n in args.sizes2 for k in args.kinds]
    print(f"A = {args.a}\nB = {args.b}\n{args.dtype}, {args.rounds} rounds of best-of-{args.inner}, ms")
    print(f"{'case':<22}{'A best':>9}{'A median':>10}{'B best':>9}{'B median':>10}{'B/A':>7}"
          f"{'B ns/simplex':>14}{'B/floor':>9}")
    for kind, n, dim in cases:
        times: dict[str, list[float]] = {"a": [], "b": []}
        floors, m = [], 1
        for _ in range(args.rounds):
            for key in ("a", "b"):
                t, floor, m = run_child(getattr(args, key), kind, n, dim, args.dtype, args.inner)
                times[key].append(t)
                floors.append(floor)
        a, b = times["a"], times["b"]
        mb = statistics.median(b)
        label = f"{kind} {n}^{dim}"
        print(f"{label:<22}{min(a) * 1e3:9.2f}{statistics.median(a) * 1e3:10.2f}"
              f"{min(b) * 1e3:9.2f}{mb * 1e3:10.2f}{mb / statistics.median(a):7.2f}"
              f"{mb / m * 1e9:14.0f}{mb / statistics.median(floors):9.1f}", flush=True)


if __name__ == "__main__":
    main()
