"""``kel info``: what files hold (counts, extent, signed area or volume,
whether a mesh is closed) and their orientation problems."""

from __future__ import annotations

import argparse
import sys
import warnings

from .. import files, geometry
from .batch import expand
from .errors import PROG, describe


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = sub.add_parser("info", help="describe mesh or polygon files: counts, extent, orientation",
                            description="Describes mesh or polygon files: counts, extent, signed "
                                        "area or volume, whether a mesh is closed, and orientation "
                                        "problems.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="files, folders or glob patterns")
    parser.set_defaults(run=run)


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
    return status
