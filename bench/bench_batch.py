"""Batch voxelization with the kel command: worker processes against one.

A folder holds N copies (default 20) of the largest example mesh (spot.obj,
23062 triangles; any mesh with --mesh); `kel voxelize FOLDER -r 64` runs on it
with -j 1 and with -j J (default: every core), each as a fresh command as a
user runs it, start-up included. Rounds alternate the two; each row reports
its best and median wall time, and the speed-up of the best rounds.

It also times the two parts of one file's work in this process (reading the
file with its orientation check, and the closed-form grid), and the start-up
of the command (its run on a 48-triangle file), which no worker can share.

Usage: python bench/bench_batch.py [--copies 20] [--resolution 64] [--jobs J]
                                   [--rounds 3] [--mesh PATH]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import kel
from kel import files, geometry

ROOT = Path(__file__).resolve().parents[1]


def run_batch(folder: Path, out: Path, resolution: int, jobs: int) -> float:
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "kel", "voxelize", str(folder), "-o", str(out),
                             "-r", str(resolution), "-j", str(jobs), "-q"],
                            capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"kel failed: {result.stderr.strip()}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=20)
    parser.add_argument("--resolution", type=int, default=64)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mesh", type=Path, default=ROOT / "tests" / "data" / "meshes" / "spot.obj")
    args = parser.parse_args()

    # One file's work, in parts (after a first read that imports trimesh).
    files.load_mesh(args.mesh)
    t = time.perf_counter()
    v, f = files.load_mesh(args.mesh)
    t_load = time.perf_counter() - t
    t = time.perf_counter()
    fitted, _ = geometry.normalize(v)
    grid = kel.voxelize(fitted.astype(np.float32), f, (args.resolution,) * 3)
    t_grid = time.perf_counter() - t
    print(f"{args.mesh.name}: {len(f)} triangles; one file: read {t_load * 1e3:.0f} ms, "
          f"grid {args.resolution}^3 {t_grid * 1e3:.0f} ms (volume {grid.sum() * (2 / args.resolution) ** 3:.4f})")

    with tempfile.TemporaryDirectory() as tmp:
        folder, out = Path(tmp) / "meshes", Path(tmp) / "grids"
        folder.mkdir()
        for i in range(args.copies):
            shutil.copy(args.mesh, folder / f"{args.mesh.stem}_{i:02d}{args.mesh.suffix}")
        times: dict[int, list[float]] = {1: [], args.jobs: []}
        for _ in range(args.rounds):
            for jobs in times:
                times[jobs].append(run_batch(folder, out, args.resolution, jobs))
        print(f"{args.copies} files at {args.resolution}^3, {args.rounds} rounds, wall time of the whole command:")
        for jobs, values in times.items():
            print(f"  -j {jobs}: best {min(values):.2f} s, median {statistics.median(values):.2f} s")
        print(f"  speed-up of -j {args.jobs} (best rounds): {min(times[1]) / min(times[args.jobs]):.2f}x")
        # What no worker can share: the interpreter starting, the imports, one tiny file.
        tiny = Path(tmp) / "tiny"
        tiny.mkdir()
        shutil.copy(ROOT / "tests" / "data" / "meshes" / "cube.obj", tiny)
        startup = min(run_batch(tiny, out, args.resolution, 1) for _ in range(args.rounds))
        ideal = startup + (min(times[1]) - startup) / args.jobs
        print(f"  start-up (the command on one 48-triangle file): {startup:.2f} s; "
              f"-j {args.jobs} with the rest shared out perfectly: {ideal:.2f} s")


if __name__ == "__main__":
    main()
