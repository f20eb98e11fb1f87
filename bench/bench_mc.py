"""Monte-Carlo benchmarks: winding-number throughput of voxelize_mc_f32/_f64 in 3D
beside libigl's exact winding number, adaptive vs non-adaptive sample counts, and
the derivative kernels' samples per second.

Run from the repository root with the extension importable, e.g.
    PYTHONPATH=build/dev python bench/bench_mc.py [--quick]

Everything runs on one thread: libigl is limited to one (IGL_NUM_THREADS=1) so the
per-pair numbers compare like with like. Times are process CPU times (best of a few
runs), which keeps other load on a shared machine out of the numbers.
"""

import argparse
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("IGL_NUM_THREADS", "1")

import igl  # noqa: E402
import numpy as np  # noqa: E402

import kel_ext  # noqa: E402
from timing import best_time  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import CLOSED_MESHES, OPEN_MESHES, fit_into_grid, load_obj, load_polygon  # noqa: E402

MESHES = CLOSED_MESHES + OPEN_MESHES


def cpu_time(run, repeats):
    """Smallest process CPU time of `repeats` calls of run."""
    return best_time(run, repeat=repeats, clock=time.process_time)


def mesh(name):
    V, F = load_obj(name)
    return fit_into_grid(V, margin=0.1), F


def winding_throughput(n, samples, igl_pairs, repeats):
    """Pairs (sample, triangle) per second: our kernels without adaptivity, so every
    cell takes `samples` samples, each summing over every triangle once."""
    print(f"\n## Winding-number throughput, 3D, grid {n}^3, {samples} samples per voxel, "
          "flags 0 (million sample-triangle pairs per second)")
    print(f"{'mesh':16}{'triangles':>10}{'mc_f32':>10}{'mc_f64':>10}"
          f"{'igl brute':>11}{'igl tree*':>11}")
    rng = np.random.default_rng(0)
    for name in MESHES:
        V, F = mesh(name)
        m = len(F)
        count = samples * n ** 3
        row = [f"{name:16}", f"{m:>10}"]
        for dtype, function in ((np.float32, kel_ext.voxelize_mc_f32),
                                (np.float64, kel_ext.voxelize_mc_f64)):
            Vt = V.astype(dtype)
            occupancy = np.zeros((n, n, n), dtype)
            seconds = cpu_time(lambda: function(Vt, F, occupancy, samples, 0, 2.0 / n), repeats)
            row.append(f"{count * m / seconds / 1e6:>10.1f}")
        # libigl on as many uniform points as our kernels take samples; the one-point
        # overload sums over every triangle (brute force), timed on about `igl_pairs`
        # pairs (one Python call per point: for tiny meshes the call dominates).
        points = rng.uniform(-1, 1, (count, 3))
        F64 = F.astype(np.int64)
        subset = points[: max(1, min(count, igl_pairs // m))]
        seconds = cpu_time(lambda: [igl.winding_number(V, F64, p) for p in subset], repeats)
        row.append(f"{len(subset) * m / seconds / 1e6:>11.1f}")
        # The many-point overload walks a bounding-volume hierarchy: not a per-pair cost,
        # reported as points times triangles over its time.
        seconds = cpu_time(lambda: igl.winding_number(V, F64, points), repeats)
        row.append(f"{count * m / seconds / 1e6:>11.1f}")
        print("".join(row))
    print("* igl tree: hierarchical evaluation; it skips most pairs, so its 'pairs per "
          "second' is not a per-pair cost.")


def marked_cells(V, F, n, radius):
    """The boundary mask's cell count: cells meeting a simplex's box widened by radius."""
    c = 2.0 / n
    mask = np.zeros((n,) * V.shape[1], bool)
    P = V[F]
    lo = np.floor((P.min(axis=1) - radius + 1) / c).astype(np.int64)
    hi = np.floor((P.max(axis=1) + radius + 1) / c).astype(np.int64)
    lo = np.clip(lo, 0, n)
    hi = np.clip(hi + 1, 0, n)
    for l, h in zip(lo, hi):
        mask[tuple(slice(a, b) for a, b in zip(l[::-1], h[::-1]))] = True
    return int(mask.sum())


def adaptive_counts(n, samples, timed_mesh, timed_n, timed_samples, repeats):
    print(f"\n## Adaptive vs non-adaptive, 3D, grid {n}^3, {samples} samples per voxel, "
          "radius = 1 cell")
    print(f"{'mesh':16}{'marked':>10}{'samples':>14}{'adaptive':>14}{'ratio':>8}")
    for name in MESHES:
        V, F = mesh(name)
        marked = marked_cells(V, F, n, 2.0 / n)
        full = samples * n ** 3
        adaptive = samples * marked + (n ** 3 - marked)
        print(f"{name:16}{marked:>10}{full:>14}{adaptive:>14}{adaptive / full:>8.3f}")
    V, F = mesh(timed_mesh)
    V = V.astype(np.float32)
    occupancy = np.zeros((timed_n,) * 3, np.float32)
    times = {}
    for flags in (0, 1):
        times[flags] = cpu_time(
            lambda: kel_ext.voxelize_mc_f32(V, F, occupancy, timed_samples, flags,
                                            2.0 / timed_n),
            repeats)
    marked = marked_cells(V.astype(float), F, timed_n, 2.0 / timed_n)
    print(f"timed: {timed_mesh}, grid {timed_n}^3, {timed_samples} samples, {marked} of "
          f"{timed_n ** 3} voxels marked, f32: non-adaptive {times[0]:.3f} s, "
          f"adaptive {times[1]:.3f} s (x{times[0] / times[1]:.1f})")


def derivative_rates(repeats):
    print("\n## Derivative kernels (million samples per second; radius = 1 cell)")
    print(f"{'case':44}{'samples':>10}{'forward':>10}{'backward':>10}")
    V2, S2 = load_polygon("aus_10m_mainland")
    V2 = fit_into_grid(V2)
    V3, F3 = mesh("spot")
    cases = [("2d aus_10m_mainland, 256^2, N=64, stratified", V2, S2, (256, 256), 64, 2),
             ("3d spot, 64^3, N=16", V3, F3, (64, 64, 64), 16, 0)]
    for label, V, S, shape, N, flags in cases:
        for dtype, suffix in ((np.float32, "f32"), (np.float64, "f64")):
            Vt = V.astype(dtype)
            occupancy = np.zeros(shape, dtype)
            d_vertices = np.ones_like(Vt)
            d_occupancy = np.ones(shape, dtype)
            radius = 2.0 / shape[-1]
            forward = getattr(kel_ext, f"voxelize_forward_mc_{suffix}")
            backward = getattr(kel_ext, f"voxelize_backward_mc_{suffix}")
            count = len(S) * N
            t_f = cpu_time(lambda: forward(Vt, S, occupancy, d_vertices, d_occupancy, N, flags,
                                            radius), repeats)
            t_b = cpu_time(lambda: backward(Vt, S, occupancy, d_vertices, d_occupancy, N, flags,
                                             radius), repeats)
            print(f"{label + ' ' + suffix:44}{count:>10}{count / t_f / 1e6:>10.2f}"
                  f"{count / t_b / 1e6:>10.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller grids, one repeat")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    print(f"kel_ext {kel_ext.__version__} ({kel_ext.build_type()}), "
          f"IGL_NUM_THREADS={os.environ['IGL_NUM_THREADS']}")
    winding_throughput(n=4 if args.quick else 8, samples=2, igl_pairs=5_000_000,
                       repeats=repeats)
    adaptive_counts(n=64, samples=16, timed_mesh="spot", timed_n=8 if args.quick else 16,
                    timed_samples=4, repeats=1)
    derivative_rates(repeats)


if __name__ == "__main__":
    main()
