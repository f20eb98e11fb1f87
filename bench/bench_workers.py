"""Threads per call, before and after: kel.voxelize (and its vjp) with one
worker and with the default (every core), from two installations in one run.

Each side runs in a process of its own (``--before PYTHON``: an interpreter
with another build of kel, e.g. main's; ``--after``: this one by default) and
times its own calls; rounds visit every (side, workers) variant of a case in
turn, so a busy spell of the shared machine does not fall on one alone.

Cases (shared meshes and polygons in tests/data):
- boot (39 906 triangles) and spot (23 062) at 64^3, 128^3, 256^3, float32:
  held-out-sized meshes, where each band of the old split re-walked every
  triangle;
- the boot mesh's vjp at 128^3;
- Monte Carlo on spot and boot at 32^3 (16 samples per cell, seeded), and
  on boot prepared (`kel.prepare`: its tree built once); boot's Monte-Carlo
  vjp and jvp at 64^3 (seeded);
- the Australia outline (9461 segments) at 4096^2, float64;
- the memory floor for reference: a new 4096^2 float64 grid written by one
  thread or by two (on this side and that the same work);
- small grids (a 100-segment loop at 64^2, spot at 32^3), where the default
  must cost no more than one worker.

Each row gives best / median (ms) of each variant and the ratios (best /
median): one worker over the default on each side, and before over after
with the default; then the processor time of all threads with the default
over that with one worker (medians), before and after: what splitting costs
in work, whatever the machine's load.

Usage: python bench/bench_workers.py --before /path/to/other/python [--rounds 7]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"

# The server each side runs: it builds the cases once, then times the call
# each request names ("case workers"; workers 0 = the default).
SERVER = r"""
import json, resource, sys, threading, time
sys.path.insert(0, TESTS)
import numpy as np
import kel
from meshdata import fit_into_grid, load_obj, load_polygon

def cases():
    t = np.linspace(0, 2 * np.pi, 100, endpoint=False)
    loop = np.stack([0.7 * np.cos(t), 0.7 * np.sin(t)], axis=1)
    idx = np.arange(100, dtype=np.uint32)
    aus, aus_s = load_polygon("aus_10m_mainland")
    meshes = {name: load_obj(name) for name in ("boot", "spot")}
    f32 = {name: (fit_into_grid(v).astype(np.float32), f) for name, (v, f) in meshes.items()}
    out = {}
    for name, (V, S) in f32.items():
        for n in (64, 128, 256):
            out[f"{name} {n}^3 f32"] = (lambda V=V, S=S, n=n: lambda w: kel.voxelize(V, S, (n,) * 3, workers=w))()
    V, S = f32["boot"]
    G = np.random.default_rng(0).normal(size=(128,) * 3).astype(np.float32)
    out["boot 128^3 vjp"] = lambda w: kel.voxelize_vjp(V, S, G, workers=w)
    Vs, Ss = f32["spot"]
    out["spot mc 32^3"] = lambda w: kel.voxelize(Vs, Ss, (32,) * 3, method="mc", num_samples_per_voxel=16,
                                                 seed=1, workers=w)
    Vb, Sb = f32["boot"]
    prepared = kel.prepare(Vb, Sb)
    out["boot mc 32^3"] = lambda w: kel.voxelize(Vb, Sb, (32,) * 3, method="mc", seed=1, workers=w)
    out["boot mc 32^3 prep"] = lambda w: kel.voxelize(prepared, (32,) * 3, method="mc", seed=1, workers=w)
    G64 = np.random.default_rng(1).normal(size=(64,) * 3).astype(np.float32)
    T = np.random.default_rng(2).normal(size=Vb.shape).astype(np.float32)
    out["boot mc 64^3 vjp"] = lambda w: kel.voxelize_vjp(Vb, Sb, G64, method="mc", seed=1, workers=w)
    out["boot mc 64^3 jvp"] = lambda w: kel.voxelize_jvp(Vb, Sb, (64,) * 3, T, method="mc", seed=1, workers=w)
    A = fit_into_grid(aus)
    out["aus 4096^2 f64"] = lambda w: kel.voxelize(A, aus_s, (4096, 4096), workers=w)
    L = np.stack([idx, np.roll(idx, -1)], axis=1)
    out["loop 64^2 f64"] = lambda w: kel.voxelize(loop, L, (64, 64), workers=w)
    out["spot 32^3 f32"] = lambda w: kel.voxelize(Vs, Ss, (32,) * 3, workers=w)
    # The memory floor: a new 4096^2 float64 grid written once, by one thread
    # or by two threads on halves (numpy releases the interpreter lock).
    def floor(w):
        grid = np.empty((4096, 4096))
        parts = np.array_split(grid, 1 if w == 1 else 2)
        threads = [threading.Thread(target=np.copyto, args=(p, 0.5)) for p in parts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    out["floor 4096^2 write"] = floor
    return out

CASES = cases()
print(json.dumps(sorted(CASES)), flush=True)
for line in sys.stdin:
    name, workers = line.rsplit(" ", 1)
    fn, w = CASES[name], int(workers) or None
    c0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    fn(w)
    wall = time.perf_counter() - t0
    c1 = resource.getrusage(resource.RUSAGE_SELF)
    print(wall, (c1.ru_utime + c1.ru_stime) - (c0.ru_utime + c0.ru_stime), flush=True)
"""

ORDER = ["boot 64^3 f32", "boot 128^3 f32", "boot 256^3 f32", "spot 64^3 f32", "spot 128^3 f32",
         "spot 256^3 f32", "boot 128^3 vjp", "spot mc 32^3", "boot mc 32^3",
         "boot mc 32^3 prep", "boot mc 64^3 vjp", "boot mc 64^3 jvp", "aus 4096^2 f64",
         "floor 4096^2 write", "loop 64^2 f64", "spot 32^3 f32"]


class Side:
    def __init__(self, python: str) -> None:
        code = SERVER.replace("TESTS", repr(str(TESTS)))
        self.proc = subprocess.Popen([python, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.cases = json.loads(self.proc.stdout.readline())

    def time(self, case: str, workers: int) -> tuple[float, float]:
        """Wall and processor time (all threads) of one call."""
        self.proc.stdin.write(f"{case} {workers}\n")
        self.proc.stdin.flush()
        wall, cpu = self.proc.stdout.readline().split()
        return float(wall), float(cpu)

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="python of the other build")
    parser.add_argument("--after", default=sys.executable, help="python of this build (default: this one)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cases", nargs="*", default=ORDER)
    args = parser.parse_args()
    sides = {"before": Side(args.before), "after": Side(args.after)}
    print(f"cores: {len(os.sched_getaffinity(0))}; load average at start: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'case':<18} {'before w=1':>17} {'before default':>17} {'after w=1':>17} {'after default':>17}"
          f"  {'default/1 before':>16} {'default/1 after':>16} {'after/before default':>21}"
          f"  {'cpu default/1 before after':>26}")
    variants = [(side, w) for side in ("before", "after") for w in (1, 0)]
    for case in args.cases:
        times: dict[tuple[str, int], list[float]] = {v: [] for v in variants}
        cpu: dict[tuple[str, int], list[float]] = {v: [] for v in variants}
        for side, w in variants:  # warm-up
            sides[side].time(case, w)
        for _ in range(args.rounds):
            for side, w in variants:
                wall, used = sides[side].time(case, w)
                times[side, w].append(wall)
                cpu[side, w].append(used)
        best = {v: min(t) for v, t in times.items()}
        med = {v: statistics.median(t) for v, t in times.items()}

        def ratio(a: tuple[str, int], b: tuple[str, int]) -> str:
            return f"{best[a] / best[b]:.2f}/{med[a] / med[b]:.2f}x"

        cells = " ".join(f"{best[v] * 1e3:>7.1f}/{med[v] * 1e3:>7.1f}ms" for v in variants)
        # Processor time of all threads, default over one worker: what the split
        # costs in work (on idle cores the speedup is at most workers / this).
        work = " ".join(f"{statistics.median(cpu[s, 0]) / statistics.median(cpu[s, 1]):.2f}" for s in ("before", "after"))
        print(f"{case:<18} {cells}  {ratio(('before', 1), ('before', 0)):>16} "
              f"{ratio(('after', 1), ('after', 0)):>16} {ratio(('before', 0), ('after', 0)):>21}  {work}", flush=True)
    print(f"load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    for s in sides.values():
        s.close()


if __name__ == "__main__":
    main()
