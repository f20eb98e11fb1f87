"""The ``kel`` command: occupancy grids of mesh and polygon files.

    kel voxelize MESH... [options]      triangle meshes -> (x, y, z) volumes
    kel rasterize POLYGON... [options]  polygons -> (x, y) coverage images
    kel info FILE...                    what a file holds, and its orientation
    kel query MESH POINTS.npy -o OUT    winding numbers (or inside / outside) at points
    kel zonal RASTER SHAPES [options]   statistics of a raster per feature, as a table

Each command has ``add_parser`` and ``run`` (`command.Command`): voxelize and
rasterize are classes of `command.GridCommand`, which makes a grid of each
file (`job`); `batch` runs their files in worker processes and `arguments`
holds the options they share. info, query and zonal are modules. Errors are reported as one line on stderr and a non-zero
exit status.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from . import info, query, zonal
from .command import Command
from .rasterize import Rasterize
from .voxelize import Voxelize
from .errors import PROG, CliError, describe

__all__ = ["CliError", "main"]

_DESCRIPTION = """\
Turns mesh and polygon files into occupancy grids: each cell of a regular grid
gets the fraction of it that lies inside the shape (closed form, exact) or a
Monte-Carlo estimate of it. The shape is scaled uniformly to fit the grid
(keeping its aspect ratio, with a small margin); the transform is stored with
the grid so that results can be mapped back to the file's coordinates. With
--bounds or --pitch the grid lies over the file's own coordinates instead."""

_EPILOG = """\
examples:
  kel voxelize bunny.obj                      writes ./bunny.npz (64^3 grid)
  kel voxelize bunny.obj -r 128 --png         also bunny_slices.png, bunny_mip.png
  kel voxelize meshes/ -o grids/              every mesh in a folder, on all cores
  kel voxelize "scans/*.stl" -o grids/ -j 2   a glob pattern (quoted), two processes
  kel rasterize country.geojson -r 512 --png  a 512^2 coverage image
  kel rasterize zaf.json --bounds=16,33,-35,-22 --pitch 0.01
                                              a box in degrees, 0.01 degree cells
  kel info bunny.obj                          counts, size and orientation
  kel query bunny.obj points.npy -o w.npy     winding numbers at points (--contains: inside?)

Output: a .npz file per input holding `occupancy` (the grid; array axis k is
coordinate k of the file, x y z, unless --axes mc), `scale` and `shift` (grid
coordinates = scale * file coordinates + shift; the grid spans [-1, 1] on every
axis), `method` and `axes`; or with --format npy the grid alone. Existing files
are never overwritten without --force.
"""


def _parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = argparse.ArgumentParser(prog=PROG, description=_DESCRIPTION, epilog=_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    commands: tuple[Command, ...] = (Voxelize(), Rasterize(), info, query, zonal)
    for command in commands:
        command.add_parser(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``kel`` console script; returns the exit status."""
    from ..files import MissingDependencyError, geojson

    geojson.FREEZE_PARSED = True  # a command is a short-lived process
    try:
        args = _parser().parse_args(argv)
        status: int = args.run(args)
        return status
    except CliError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return e.status
    except MissingDependencyError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # the promise is one line, never a traceback
        print(f"{PROG}: error: {describe(e)}", file=sys.stderr)
        return 1
