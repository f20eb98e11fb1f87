"""The cost of kel's cell arithmetic: exact integers where no boundary piece
crosses, thresholds relative to the cell.

kel_ext's closed form adds every whole-cell fill piece by piece with absolute
thresholds; kel._native (the kernels behind kel) gathers the fills per line of
cells and adds their sums, rounded to the integer in cells that no piece
touches. Both run the same walk and kernels, switched by the call's arithmetic,
so kel_ext's function is the "before" and kel._native's the "after" of one
build. Outputs are zero-filled beforehand (untimed); the variants alternate
within every round. Times are the calling thread's CPU time (the kernels run
in it): on a shared machine, time spent waiting for a core is not counted. Australia (9461 segments) at 4096^2 and boot (39906
triangles) at 256^3, float64 and float32.

Usage: python bench/bench_exact_cells.py [--rounds 7]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import kel_ext
from kel import _native

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj, load_polygon  # noqa: E402


def case(name: str, shape: tuple[int, ...], dtype) -> tuple[dict, str]:
    if len(shape) == 2:
        v, s = load_polygon(name)
    else:
        v, s = load_obj(name)
    v = fit_into_grid(v, 0.1).astype(dtype)
    out = np.zeros(shape, dtype)
    suffix = "f32" if dtype == np.float32 else "f64"
    fixed = getattr(kel_ext, f"voxelize_cf_{suffix}")
    origin = (0,) * len(shape)

    def before():
        fixed(v, s, out)

    def after():
        _native.voxelize_cf(v, s, out, shape, origin)

    label = f"{name} {'x'.join(map(str, shape))} {suffix}"
    return {"before (kel_ext)": before, "after (kel._native)": after}, out, label


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--wall", action="store_true", help="wall-clock time instead of CPU time")
    args = parser.parse_args()
    cases = [("aus_10m_mainland", (4096, 4096), dt) for dt in (np.float64, np.float32)]
    cases += [("boot", (256, 256, 256), dt) for dt in (np.float64, np.float32)]
    clock = time.perf_counter if args.wall else time.thread_time
    print(f"{'case':<28} {'variant':<20} {'best ms':>8} {'median ms':>10}")
    for name, shape, dtype in cases:
        variants, out, label = case(name, shape, dtype)
        times = {k: [] for k in variants}
        for fn in variants.values():  # warm-up
            out[...] = 0
            fn()
        for _ in range(args.rounds):
            for k, fn in variants.items():
                out[...] = 0
                t0 = clock()
                fn()
                times[k].append(clock() - t0)
        rows = {k: (min(t) * 1e3, statistics.median(t) * 1e3) for k, t in times.items()}
        for k, (best, med) in rows.items():
            print(f"{label:<28} {k:<20} {best:8.1f} {med:10.1f}")
        (b0, m0), (b1, m1) = rows.values()
        print(f"{label:<28} {'after / before':<20} {b1 / b0:8.3f} {m1 / m0:10.3f}")


if __name__ == "__main__":
    main()
