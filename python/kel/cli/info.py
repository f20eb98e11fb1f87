"""``kel info``: what files hold (counts, extent, signed area or volume,
whether a mesh is closed) and their orientation problems."""

from __future__ import annotations

import argparse
import sys
import time
import warnings

import numpy as np

from .. import files, geometry
from .arguments import positive_int, sample_count, thread_count
from .batch import expand
from .errors import PROG, describe

#: Samples of the calibration run behind a Monte-Carlo time estimate: enough
#: to time, few enough to take well under a second with the tree.
CALIBRATION_SAMPLES = 1 << 13


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = sub.add_parser("info", help="describe mesh or polygon files: counts, extent, orientation",
                            description="Describes mesh or polygon files: counts, extent, signed "
                                        "area or volume, whether a mesh is closed, and orientation "
                                        "problems.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="files, folders or glob patterns")
    estimate = parser.add_argument_group("time estimate (with --method mc)")
    estimate.add_argument("--method", choices=("cf", "mc"), default="cf",
                          help="mc: also estimate how long a Monte-Carlo grid of the file takes, "
                               "from a short run on a few of its cells")
    estimate.add_argument("-r", "--resolution", type=positive_int, metavar="N",
                          help="cells per axis of that grid (default: 64 for meshes, 256 for polygons)")
    estimate.add_argument("--samples-per-voxel", type=sample_count, default=16, metavar="N",
                          help="random samples per cell (default 16)")
    estimate.add_argument("--workers", type=thread_count, metavar="N",
                          help="threads that compute the grid (default: every core)")
    parser.set_defaults(run=run)


def _calibration_window(shape: tuple[int, ...], samples: int) -> tuple[slice, ...]:
    """A block of cells through the middle of the grid, one row thick, holding
    about `CALIBRATION_SAMPLES` samples: cells of the real size, across the shape."""
    side = max(1, int((CALIBRATION_SAMPLES / samples) ** (1 / (len(shape) - 1))))
    return (slice(shape[0] // 2, shape[0] // 2 + 1),
            *(slice(max(0, (n - side) // 2), max(0, (n - side) // 2) + min(side, n)) for n in shape[1:]))


def estimate_mc(vertices: np.ndarray, simplices: np.ndarray, resolution: int, samples: int,
                workers: int | None) -> str:
    """How long the command's Monte-Carlo grid of this shape would take: a
    window of that grid timed (after a first run that builds what a call
    builds once), scaled to all its cells and the threads that share them."""
    import kel
    from kel import _core, _native  # type: ignore[attr-defined]

    fitted, _ = geometry.normalize(vertices, 0.05)
    grid = kel.Grid.unit((resolution,) * vertices.shape[1])
    window = grid.window(_calibration_window(grid.shape, samples))
    mesh = kel.prepare(fitted.astype(np.float32), simplices)
    options = {"method": "mc", "num_samples_per_voxel": samples, "workers": 1, "seed": 0}
    kel.voxelize(mesh, window, **options)
    start = time.perf_counter()
    kel.voxelize(mesh, window, **options)
    per_cell = (time.perf_counter() - start) / window.size
    plan = _core.make_plan(grid, {"method": "mc", "num_samples_per_voxel": samples, "workers": workers})
    assert plan.filter_radius is not None
    threads = min(plan.workers, _native.mc_band_count(grid.shape, samples, plan.filter_radius))
    seconds = per_cell * grid.size / threads
    size = "x".join(str(n) for n in grid.shape)
    return (f"Monte Carlo at {size}, {samples} samples per cell on {threads} thread{'s' * (threads > 1)}: "
            f"about {seconds:.2g} s (timed on {window.size} cells)")


def run(args: argparse.Namespace) -> int:
    status = 0
    for path in expand(args.inputs, files.MESH_SUFFIXES + files.POLYGON_SUFFIXES):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                v, s = files.load(path)
            except Exception as e:
                print(f"{PROG}: error: {describe(e)}", file=sys.stderr)
                status = 1
                continue
        lo, hi = v.min(axis=0), v.max(axis=0)
        extent = " x ".join(f"{x:.6g}" for x in hi - lo)
        if v.shape[1] == 3:
            enclosed = (f"closed, signed volume {geometry.signed_volume(v, s):.6g}"
                        if geometry.is_closed(v, s) else "open (encloses no volume)")
            print(f"{path}: mesh, {len(v)} vertices, {len(s)} triangles, extent {extent}, {enclosed}")
        else:
            print(f"{path}: polygon, {len(s)} segments, extent {extent}, "
                  f"signed area {geometry.signed_area(v, s):.6g}")
        for w in caught:
            label = "note" if issubclass(w.category, geometry.RepairNote) else "warning"
            print(f"{PROG}: {label}: {w.message}", file=sys.stderr)
        if args.method == "mc":
            resolution = args.resolution or (64 if v.shape[1] == 3 else 256)
            print(f"  {estimate_mc(v, s, resolution, args.samples_per_voxel, args.workers)}")
    return status
