"""``kel voxelize``: triangle meshes into (x, y, z) volumes, with slices and
maximum-intensity projections as pictures."""

from __future__ import annotations

import argparse
import logging
from pathlib import Path
from typing import Any

import numpy as np

from .. import files, geometry, images
from .arguments import add_batch_options, add_grid_options
from .command import GridCommand
from .errors import PROG
from .job import Job

HELP = "voxelize triangle meshes (OBJ, STL, PLY, OFF) into 3D grids"


class Voxelize(GridCommand):
    name = "voxelize"
    dim = 3
    suffixes = files.MESH_SUFFIXES
    foreign = (files.POLYGON_SUFFIXES, f"polygons: use {PROG} rasterize")
    elements, measure = "triangles", "volume"
    pictures = ("_slices.png", "_mip.png")

    def add_parser(self, sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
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
        parser.set_defaults(run=self.run)

    def settings(self, args: argparse.Namespace) -> dict[str, Any]:
        return {"slice_axis": None if args.slice_axis is None else "xyz".index(args.slice_axis)}

    def require(self, sources: list[Path]) -> None:
        if any(source.suffix.lower() != ".off" for source in sources):
            files.meshes.require_trimesh()

    def load(self, job: Job) -> tuple[np.ndarray, np.ndarray]:
        # trimesh logs what it skips (materials, unknown records) on stderr.
        logging.getLogger("trimesh").setLevel(logging.ERROR)
        return files.load_mesh(job.source, fix_orientation=job.fix_orientation)

    def signed_measure(self, vertices: np.ndarray, simplices: np.ndarray) -> float:
        return geometry.signed_volume(vertices, simplices)

    def picture(self, job: Job, ending: str, grid: np.ndarray) -> np.ndarray:
        if ending == "_slices.png":
            return images.slices_picture(grid, job.settings["slice_axis"])
        return images.projections_picture(grid)
