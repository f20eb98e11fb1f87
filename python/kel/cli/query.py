"""``kel query``: winding numbers of a mesh or polygon at the points of a .npy
file, or whether each point is inside."""

from __future__ import annotations

import argparse
import logging
import sys
import warnings
from pathlib import Path

import numpy as np

from .. import files
from .arguments import thread_count
from .errors import PROG, CliError

HELP = "winding numbers (or inside / outside) of a mesh or polygon at points from a .npy file"


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (np.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a number greater than 0, got {text!r}")
    return value


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = sub.add_parser(
        "query", help=HELP, description=HELP + ". The points are in the file's own coordinates, one per row "
        "((k, 3) for a mesh, (k, 2) for a polygon); the result is a (k,) array in the same order.",
        epilog="example: kel query bunny.obj points.npy -o inside.npy --contains")
    parser.add_argument("mesh", metavar="MESH", help="a mesh (OBJ, STL, PLY, OFF) or polygon file")
    parser.add_argument("points", metavar="POINTS.npy", type=Path, help="(k, 3) or (k, 2) float array")
    parser.add_argument("-o", "--output", metavar="OUT.npy", type=Path, required=True,
                        help="where to write the (k,) result")
    parser.add_argument("--contains", action="store_true",
                        help="write booleans: |winding number| >= --threshold")
    parser.add_argument("--threshold", type=_threshold, default=0.5, metavar="T",
                        help="inside from this |winding number| on (default 0.5; with --contains)")
    parser.add_argument("--float32", action="store_true",
                        help="compute in float32 (default float64) and write float32 winding numbers")
    parser.add_argument("--workers", type=thread_count, metavar="N",
                        help="threads that share the points (default: every core)")
    parser.add_argument("--force", action="store_true", help="overwrite OUT.npy if it exists")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import kel

    out: Path = args.output
    if out.suffix.lower() != ".npy":
        raise CliError(f"{out}: the output must be a .npy file", status=2)
    if out.exists() and not args.force:
        raise CliError(f"{out} exists; pass --force to overwrite it")
    try:
        points = np.load(args.points, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise CliError(f"{args.points}: not a readable .npy array ({' '.join(str(e).split())})") from None
    logging.getLogger("trimesh").setLevel(logging.ERROR)  # it logs what it skips on stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vertices, simplices = files.load(args.mesh)
    for note in caught:  # an orientation warning matters: reversed loops give negative winding numbers
        print(f"{PROG}: warning: {note.message}", file=sys.stderr)
    if args.float32:
        vertices = vertices.astype(np.float32)
    dim = vertices.shape[1]
    if points.ndim != 2 or points.shape[1] != dim:
        raise CliError(f"{args.points}: points must be (k, {dim}) for this {'mesh' if dim == 3 else 'polygon'}, "
                       f"got shape {points.shape}")
    w = kel.winding_number(vertices, simplices, points, workers=args.workers)
    inside = np.abs(w) >= args.threshold
    result = inside if args.contains else w
    np.save(out, result)
    print(f"{args.mesh}: {len(w)} points, {int(inside.sum())} inside (|w| >= {args.threshold:g}), "
          f"winding numbers {w.min(initial=0):.6g} to {w.max(initial=0):.6g} -> {out}")
    return 0
