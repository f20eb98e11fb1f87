"""Winding numbers at 10^6 points in the box of held-out-sized meshes: kel's
tree query against libigl's fast_winding_number (approximate) and its exact
winding_number.

    python bench/bench_query.py [--points 1000000] [--exact-points 2000] [--rounds 3]
                                [--before /path/to/other/venv/bin/python]
    python bench/bench_query.py --mc 32 64 [--rounds 3] [--meshes ...]

Sides, interleaved round by round (wall time, best and median): kel f64 and
f32 on one thread and on two, libigl with IGL_NUM_THREADS=1. The tree is
built inside kel's timed call (as fast_winding_number builds its own);
libigl's exact function runs on the first --exact-points points and its rate
is scaled to all of them. --before adds kel f64 on one thread as installed
for another interpreter (an earlier build), run in a child process between the
other sides. Then where kel's time goes: the build alone, the query alone on
the built tree, and per point the clusters visited, leaf terms (triangles
tested against the ray, or summed) and closure terms (of the boundary's cone,
or of closed-off clusters), and the largest difference of each side from
kel's direct sum on a sample. With --mc: Monte-Carlo occupancy grids
against fast_winding_number on as many points (monte_carlo below).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("IGL_NUM_THREADS", "1")

import igl  # noqa: E402
import numpy as np  # noqa: E402

import kel  # noqa: E402
from kel import _native  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj  # noqa: E402
from timing import alternate  # noqa: E402

MESHES = {"boot": "closed", "spot": "closed", "mountain": "open", "boot-cut": "open", "spot-cut": "open"}


def load(name: str) -> tuple[np.ndarray, np.ndarray]:
    """A mesh of tests/data; NAME-cut is NAME opened by removing the band of
    triangles whose centroids lie within 2% of the middle of its longest axis."""
    if not name.endswith("-cut"):
        return load_obj(name)
    V, F = load_obj(name[: -len("-cut")])
    extent = V.max(axis=0) - V.min(axis=0)
    axis = int(np.argmax(extent))
    c = V[F].mean(axis=1)[:, axis]
    middle = 0.5 * (V[:, axis].min() + V[:, axis].max())
    return V, F[np.abs(c - middle) > 0.02 * extent[axis]]


def serve(path: str) -> None:
    """Child side of --before: one f64 one-thread query per line read, its
    time printed."""
    data = np.load(path)
    V, F, P = data["V"], data["F"], data["P"]
    for _ in sys.stdin:
        t0 = time.perf_counter()
        out = kel.winding_number(V, F, P, workers=1)
        elapsed = time.perf_counter() - t0
        np.save(path + ".out.npy", out)
        print(elapsed, flush=True)


class Before:
    """kel f64 on one thread in another interpreter; the call returns its values."""

    def __init__(self, python: str, V: np.ndarray, F: np.ndarray, P: np.ndarray, workdir: str) -> None:
        self.path = os.path.join(workdir, "before.npz")
        np.savez(self.path, V=V, F=F, P=P)
        self.child = subprocess.Popen([python, __file__, "--serve", self.path], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)

    def __call__(self) -> np.ndarray:
        assert self.child.stdin is not None and self.child.stdout is not None
        self.child.stdin.write("run\n")
        self.child.stdin.flush()
        float(self.child.stdout.readline())
        return np.load(self.path + ".out.npy")

    def close(self) -> None:
        assert self.child.stdin is not None
        self.child.stdin.close()
        self.child.wait()


def monte_carlo(args) -> None:
    """Monte-Carlo occupancy (kel.voxelize, method "mc", 16 samples per cell, the
    tree of a fresh kel.prepare built inside the timed call) against
    fast_winding_number on as many uniform points of the grid's box."""
    samples = 16
    print(f"load average {os.getloadavg()[0]:.1f} at start; {samples} samples per cell, {args.rounds} rounds")
    print(f"{'mesh':9}{'grid':>6} {'side':26}{'best s':>8}{'med s':>8}{'Mpt/s':>8}{'fwn/side':>10}")
    rng = np.random.default_rng(0)
    for name in args.meshes:
        V, F = load(name)
        V = np.ascontiguousarray(fit_into_grid(V))
        Fi = F.astype(np.int64)
        for n in args.mc:
            P = rng.uniform(-1.0, 1.0, (samples * n**3, 3))

            def mc(workers):
                return lambda: kel.voxelize(kel.prepare(V, F), (n, n, n), method="mc", workers=workers,
                                            num_samples_per_voxel=samples, seed=0)

            sides = {"kel mc f64, 1 thread": mc(1), "kel mc f64, 2 threads": mc(2),
                     "igl fast_winding_number": lambda: igl.fast_winding_number(V, Fi, P)}
            times = alternate(sides, rounds=args.rounds)
            fwn_best = min(times["igl fast_winding_number"])
            for label, ts in times.items():
                best, med = min(ts), float(np.median(ts))
                print(f"{name:9}{n:>4}^3 {label:26}{best:8.2f}{med:8.2f}{len(P) / best / 1e6:8.2f}"
                      f"{fwn_best / best:10.2f}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at end")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--exact-points", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--meshes", nargs="*", default=list(MESHES))
    parser.add_argument("--before", help="another interpreter with an earlier kel installed")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    parser.add_argument("--mc", type=int, nargs="*", metavar="N",
                        help="instead: Monte-Carlo occupancy on N^3 grids against fast_winding_number")
    args = parser.parse_args()
    if args.mc:
        monte_carlo(args)
        return
    if args.serve:
        serve(args.serve)
        return
    workdir = tempfile.mkdtemp()
    rng = np.random.default_rng(0)
    print(f"load average {os.getloadavg()[0]:.1f} at start; {args.points} points, {args.rounds} rounds")
    print(f"{'mesh':9}{'side':26}{'best s':>8}{'med s':>8}{'Mpt/s':>8}{'fwn/side':>10}{'max err':>10}")
    for name in args.meshes:
        V, F = load(name)
        lo, hi = V.min(axis=0), V.max(axis=0)
        P = lo + (hi - lo) * rng.random((args.points, 3))
        V32, P32 = V.astype(np.float32), P.astype(np.float32)
        Fi = F.astype(np.int64)
        sample = P[: args.exact_points]
        results: dict[str, np.ndarray] = {}

        def run(label, fn):
            def call():
                results[label] = fn()
            return call

        sides = {
            "kel f64, 1 thread": run("f64-1", lambda: kel.winding_number(V, F, P, workers=1)),
            "kel f64, 2 threads": run("f64-2", lambda: kel.winding_number(V, F, P, workers=2)),
            "kel f32, 1 thread": run("f32-1", lambda: kel.winding_number(V32, F, P32, workers=1)),
            "kel f32, 2 threads": run("f32-2", lambda: kel.winding_number(V32, F, P32, workers=2)),
            "igl fast_winding_number": run("fwn", lambda: igl.fast_winding_number(V, Fi, P)),
        }
        before = Before(args.before, V, F, P, workdir) if args.before else None
        if before is not None:
            sides["kel f64, 1 thread, before"] = run("before", before)
        times = alternate(sides, rounds=args.rounds)
        if before is not None:
            before.close()
        t0 = time.perf_counter()
        exact_igl = igl.winding_number(V, Fi, sample)
        igl_exact_time = (time.perf_counter() - t0) * args.points / len(sample)
        reference = kel.winding_number(V, F, sample, method="sum")
        errors = {"f64-1": results["f64-1"][: len(sample)], "f64-2": results["f64-2"][: len(sample)],
                  "f32-1": results["f32-1"][: len(sample)], "f32-2": results["f32-2"][: len(sample)],
                  "fwn": results["fwn"][: len(sample)]}
        if before is not None:
            errors["before"] = results["before"][: len(sample)]
        fwn_best = min(times["igl fast_winding_number"])
        for (label, ts), key in zip(times.items(), errors):
            best, med = min(ts), float(np.median(ts))
            err = np.abs(errors[key] - reference).max()
            print(f"{name:9}{label:26}{best:8.2f}{med:8.2f}{args.points / best / 1e6:8.2f}{fwn_best / best:10.2f}"
                  f"{err:10.1e}")
        err = np.abs(exact_igl - reference).max()
        print(f"{name:9}{'igl winding_number (exact)':26}{igl_exact_time:8.1f}{'':8}{args.points / igl_exact_time / 1e6:8.3f}"
              f"{fwn_best / igl_exact_time:10.3f}{err:10.1e}")
        kel_best = min(times["kel f64, 1 thread"])
        print(f"{'':9}kel f64 1 thread against igl exact: {igl_exact_time / kel_best:.0f}x; "
              f"against fast_winding_number: {fwn_best / kel_best:.2f}x")
        if before is not None:
            print(f"{'':9}kel f64 1 thread against the before build: "
                  f"{min(times['kel f64, 1 thread, before']) / kel_best:.2f}x")
        # Where the time goes.
        t0 = time.perf_counter()
        tree = _native.build_tree(V, F)
        build = time.perf_counter() - t0
        out = np.empty(len(P))
        t0 = time.perf_counter()
        _native.winding_numbers(tree, P, out, 1)
        query = time.perf_counter() - t0
        costs = np.zeros((args.points, 3), dtype=np.uint32)
        _native.winding_query_costs(tree, P, costs, 2)
        nodes, leaf, closure = costs.mean(axis=0)
        print(f"{'':9}{len(F)} triangles ({MESHES.get(name, '?')}): tree build {build:.3f} s, "
              f"query alone {query:.2f} s (f64, 1 thread); per point "
              f"{nodes:.1f} clusters visited, {leaf:.1f} leaf terms, {closure:.0f} closure terms "
              f"(90th percentile {np.percentile(costs[:, 2], 90):.0f})")
    print(f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
