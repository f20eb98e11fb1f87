"""Closed-form 3D coverage of the largest shared mesh against trimesh's voxelization.

Times voxelize_cf_f32, voxelize_forward_cf_f32 and voxelize_backward_cf_f32 on
boot.obj (39906 triangles; spot.obj has 23062), fitted into [-0.9, 0.9]^3, next
to trimesh's `mesh.voxelized(pitch)` of the same mesh at the same voxel size
(pitch 2/n), and that result filled (`.fill()`), at 64^3, 128^3 and 256^3 in one
run. trimesh subdivides the mesh until its edges are shorter than the pitch and
marks the voxels of the vertices: a binary surface shell, made solid by the fill;
kel_ext gives exact volume fractions of every voxel in the n^3 grid over [-1,1]^3.

Times are the best of --repeat runs (trimesh: --peer-repeat) with the output
arrays allocated and touched beforehand. Peak memory is measured per case in a
fresh child process, from before the case's arrays are created to the end of one
run: the growth of the peak resident set size (VmHWM, reset through
/proc/self/clear_refs; getrusage elsewhere) and the peak of Python-tracked
allocations (tracemalloc, which sees NumPy arrays but not the kernels' C++
lists). For kel_ext the arrays passed in (the grid, and for the derivatives the
unused occupancy grid and the tangent or adjoint grid) make up the figure: the
kernels allocate only a few reused point lists themselves.

Usage: PYTHONPATH=build/dev python bench/bench_cf3d.py [--sizes 64 128 256] [--repeat 3]
"""

from __future__ import annotations

import argparse
import gc
import json
import resource
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np

import kel_ext
from timing import best_time

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj  # noqa: E402

try:
    import trimesh
except ImportError:  # the table then shows only kel_ext
    trimesh = None

MESH = "boot"
CASES = ["cf", "forward", "backward", "trimesh", "trimesh+fill"]


def load():
    vertices, triangles = load_obj(MESH)
    return fit_into_grid(vertices).astype(np.float32), triangles


def make_case(case, n, vertices, triangles):
    """(reset, run) for one case at resolution n; arrays are created here."""
    shape = (n, n, n)
    rng = np.random.default_rng(0)
    if case == "cf":
        occ = np.zeros(shape, np.float32)
        return (lambda: occ.fill(0)), (lambda: kel_ext.voxelize_cf_f32(vertices, triangles, occ))
    if case == "forward":
        occ = np.zeros(shape, np.float32)
        d_vertices = rng.standard_normal(vertices.shape, dtype=np.float32)
        d_occ = np.zeros(shape, np.float32)
        return (lambda: d_occ.fill(0)), (
            lambda: kel_ext.voxelize_forward_cf_f32(vertices, triangles, occ, d_vertices, d_occ))
    if case == "backward":
        occ = np.zeros(shape, np.float32)
        d_occ = rng.standard_normal(shape, dtype=np.float32)
        d_vertices = np.zeros(vertices.shape, np.float32)
        return (lambda: d_vertices.fill(0)), (
            lambda: kel_ext.voxelize_backward_cf_f32(vertices, triangles, occ, d_vertices, d_occ))
    mesh = trimesh.Trimesh(vertices.astype(np.float64), triangles, process=False)
    if case == "trimesh":
        return (lambda: None), (lambda: mesh.voxelized(2.0 / n))
    return (lambda: None), (lambda: mesh.voxelized(2.0 / n).fill())


def peak_rss_kib(reset=False):
    """Peak resident set size of this process (KiB); Linux can reset it to the current size."""
    status = Path("/proc/self/status")
    if status.exists():
        if reset:
            Path("/proc/self/clear_refs").write_text("5")
        for line in status.read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def memory_probe(case, n):
    """Child process: peak RSS growth (KiB) and tracemalloc peak (bytes) of one case,
    from before its arrays are created to the end of one run."""
    vertices, triangles = load()
    if case.startswith("trimesh"):
        # Warm trimesh's lazy imports outside the measurement.
        trimesh.creation.box().voxelized(0.5).fill()
    gc.collect()
    base = peak_rss_kib(reset=True)
    tracemalloc.start()
    reset, run = make_case(case, n, vertices, triangles)
    reset()
    run()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(json.dumps({"rss_kib": peak_rss_kib() - base, "traced": peak}))


def probe(case, n):
    out = subprocess.run([sys.executable, __file__, "--probe", case, str(n)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[64, 128, 256])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-repeat", type=int, default=1)
    ap.add_argument("--probe", nargs=2, metavar=("CASE", "N"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.probe:
        memory_probe(args.probe[0], int(args.probe[1]))
        return

    vertices, triangles = load()
    cases = CASES if trimesh is not None else CASES[:3]
    print(f"mesh {MESH}: {len(vertices)} vertices, {len(triangles)} triangles, float32; "
          f"best of {args.repeat} (trimesh {args.peer_repeat}) runs")

    times = {}
    for n in args.sizes:
        for case in cases:
            reset, run = make_case(case, n, vertices, triangles)
            repeat = args.peer_repeat if case.startswith("trimesh") else args.repeat
            times[case, n] = best_time(run, reset, repeat)
        occ = np.zeros((n, n, n), np.float32)
        kel_ext.voxelize_cf_f32(vertices, triangles, occ)
        volume = float(occ.sum(dtype=np.float64)) * (2.0 / n) ** 3
        print(f"  n={n}: sum of fractions x voxel volume = {volume:.6f}")

    mesh_volume = trimesh.Trimesh(vertices.astype(np.float64), triangles, process=False).volume \
        if trimesh is not None else float("nan")
    print(f"  mesh volume = {mesh_volume:.6f}")

    print()
    print("time [ms]        " + "".join(f"{n:>12}^3" for n in args.sizes) + "   growth per doubling")
    for case in cases:
        cells = "".join(f"{times[case, n] * 1e3:14.1f}" for n in args.sizes)
        growth = " ".join(f"x{times[case, b] / times[case, a]:.1f}"
                          for a, b in zip(args.sizes, args.sizes[1:]))
        print(f"{case:<17}{cells}   {growth}")
    if trimesh is not None:
        print()
        print("ratio (trimesh / kel_ext)")
        for peer in ("trimesh", "trimesh+fill"):
            for case in ("cf", "forward", "backward"):
                cells = "".join(f"{times[peer, n] / times[case, n]:14.1f}" for n in args.sizes)
                print(f"{peer + ' / ' + case:<28}{cells}")

    print()
    print("peak memory per case (child process): RSS growth MiB / tracemalloc peak MiB")
    for case in cases:
        cells = []
        for n in args.sizes:
            m = probe(case, n)
            cells.append(f"{m['rss_kib'] / 1024:8.1f} / {m['traced'] / 2**20:7.1f}")
        print(f"{case:<14}" + "".join(f"{c:>22}" for c in cells))
    print("  (grid of n^3 float32: " + ", ".join(f"{n}^3 = {n**3 * 4 / 2**20:.1f} MiB"
                                              for n in args.sizes) + ")")


if __name__ == "__main__":
    main()
