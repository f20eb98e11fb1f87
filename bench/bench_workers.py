"""Threads per grid: kel.voxelize (and its vjp) with workers=1 against workers=2.

Large grids are cut into bands along axis 0, one kernel call per band on a
thread pool; small grids stay one call. Cases (shared meshes in tests/data):
- the Australia outline (9461 segments) at 4096^2, float64;
- the boot mesh (39906 triangles) at 256^3, float32;
- small grids (a 100-segment loop at 64^2, spot at 32^3), where the default
  (every core) must cost no more than one call: its rows compare it with
  workers=1.

Each row reports the best and the median of its rounds (rounds alternate the
variants) and the ratio of workers=1 to the other, best to best and median.

Usage: python bench/bench_workers.py [--rounds 5] [--workers 2]
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

import numpy as np

import kel
from kel import _core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from meshdata import fit_into_grid, load_obj, load_polygon  # noqa: E402
from timing import alternate  # noqa: E402


def cases() -> dict[str, tuple[np.ndarray, np.ndarray, tuple[int, ...]]]:
    t = np.linspace(0, 2 * np.pi, 100, endpoint=False)
    loop = np.stack([0.7 * np.cos(t), 0.7 * np.sin(t)], axis=1)
    idx = np.arange(100, dtype=np.uint32)
    aus, aus_s = load_polygon("aus_10m_mainland")
    boot, boot_f = load_obj("boot")
    spot, spot_f = load_obj("spot")
    return {
        "aus 4096^2 f64": (fit_into_grid(aus), aus_s, (4096, 4096)),
        "boot 256^3 f32": (fit_into_grid(boot).astype(np.float32), boot_f, (256, 256, 256)),
        "loop 64^2 f64": (loop, np.stack([idx, np.roll(idx, -1)], axis=1), (64, 64)),
        "spot 32^3 f32": (fit_into_grid(spot).astype(np.float32), spot_f, (32, 32, 32)),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    print(f"cores: {_core.available_cores()}")
    print(f"{'case':<16} {'call':<5} {'workers=1 best/median':>22} {f'workers={args.workers}':>20} "
          f"{'bands':>5} {'ratio best/median':>18}")
    for name, (V, S, shape) in cases().items():
        G = np.random.default_rng(0).normal(size=shape).astype(V.dtype)
        bands = len(_core.make_plan(shape, {"workers": args.workers}).bands)
        for call, fn in (("grid", lambda w: kel.voxelize(V, S, shape, workers=w)),
                         ("vjp", lambda w: kel.voxelize_vjp(V, S, G, workers=w))):
            times = alternate({"1": lambda: fn(1), "n": lambda: fn(args.workers)}, args.rounds)
            best = {k: min(v) for k, v in times.items()}
            median = {k: statistics.median(v) for k, v in times.items()}
            print(f"{name:<16} {call:<5} {best['1'] * 1e3:>10.2f} /{median['1'] * 1e3:>8.2f} ms "
                  f"{best['n'] * 1e3:>8.2f} /{median['n'] * 1e3:>8.2f} ms {bands:>5} "
                  f"{best['1'] / best['n']:>8.2f}x /{median['1'] / median['n']:>6.2f}x")


if __name__ == "__main__":
    main()
