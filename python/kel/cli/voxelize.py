"""``kel voxelize``: triangle meshes into (x, y, z) volumes, with slices and
maximum-intensity projections as pictures."""

from __future__ import annotations

import argparse
import logging
from pathlib import Path

import numpy as np

from .. import files, geometry, images
from . import batch
from .arguments import add_batch_options, add_grid_options
from .errors import PROG

HELP = "voxelize triangle meshes (OBJ, STL, PLY, OFF) into 3D grids"


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = sub.add_parser("voxelize", help=HELP, description=HELP + ".",
                            epilog="INPUT may be a file, a folder (its mesh files) or a quoted glob "
                                   "pattern such as \"meshes/**/*.obj\".")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="mesh files, folders or glob patterns")
    output = add_grid_options(parser, 3, 64)
    output.add_argument("--png", action="store_true",
                        help="also write NAME_slices.png (a sheet of slices) and NAME_mip.png "
                             "(maximum-intensity projections: front, side, top)")
    output.add_argument("--slice-axis", choices=("x", "y", "z"),
                        help="axis the slices cut across (default: the one along which the "
                             "shape is thinnest)")
    add_batch_options(parser, output)
    parser.set_defaults(run=run)


def _load(job: batch.Job) -> tuple[np.ndarray, np.ndarray]:
    # trimesh logs what it skips (materials, unknown records) on stderr.
    logging.getLogger("trimesh").setLevel(logging.ERROR)
    return files.load_mesh(job.source, fix_orientation=job.fix_orientation)


def _slices(job: batch.Job, grid: np.ndarray) -> np.ndarray:
    return images.slices_picture(grid, job.settings["slice_axis"])


def _projections(job: batch.Job, grid: np.ndarray) -> np.ndarray:
    return images.projections_picture(grid)


def _require(sources: list[Path]) -> None:
    if any(source.suffix.lower() != ".off" for source in sources):
        files.meshes.require_trimesh()


KIND = batch.Kind(
    command="voxelize", dim=3, suffixes=files.MESH_SUFFIXES,
    foreign=(files.POLYGON_SUFFIXES, f"polygons: use {PROG} rasterize"),
    elements="triangles", measure="volume", load=_load, signed_measure=geometry.signed_volume,
    pictures={"_slices.png": _slices, "_mip.png": _projections}, require=_require)


def run(args: argparse.Namespace) -> int:
    slice_axis = None if args.slice_axis is None else "xyz".index(args.slice_axis)
    return batch.run(args, KIND, {"slice_axis": slice_axis})
