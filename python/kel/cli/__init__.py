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
import importlib
import sys
from collections.abc import Sequence
from typing import Any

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


class _Version(argparse.Action):
    """--version, the version read only when asked."""

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from .. import __version__

        print(f"{parser.prog} {__version__}")
        parser.exit()


#: Each command's module and, for the grid commands, its class.
_COMMANDS = {"voxelize": ("voxelize", "Voxelize"), "rasterize": ("rasterize", "Rasterize"), "info": ("info", None),
             "query": ("query", None), "zonal": ("zonal", None)}


def _parser(argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The command line's parser; a command named first brings only its own
    module (a short command does not pay for importing the others)."""
    parser = argparse.ArgumentParser(prog=PROG, description=_DESCRIPTION, epilog=_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=_Version, nargs=0, help="show the program's version number and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    args = sys.argv[1:] if argv is None else list(argv)
    names = [args[0]] if args and args[0] in _COMMANDS else list(_COMMANDS)
    for name in names:
        module, kind = _COMMANDS[name]
        command = importlib.import_module(f".{module}", __name__)
        (command if kind is None else getattr(command, kind)()).add_parser(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``kel`` console script; returns the exit status."""
    from ..files import MissingDependencyError, geojson

    geojson.FREEZE_PARSED = True  # a command is a short-lived process
    try:
        args = _parser(argv).parse_args(argv)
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
