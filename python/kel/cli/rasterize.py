"""``kel rasterize``: polygons (GeoJSON, JSON loops, SVG) into (x, y) coverage images."""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from .. import files, geometry, images
from . import batch
from .arguments import add_batch_options, add_grid_options, positive_float
from .errors import PROG

HELP = "rasterize polygons (GeoJSON, JSON loops, SVG) into 2D coverage images"


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = sub.add_parser("rasterize", help=HELP, description=HELP + ".",
                            epilog="INPUT may be a file, a folder (its polygon files) or a quoted glob "
                                   "pattern. SVG: filled shapes by their fill rules, overlapping shapes "
                                   "united, y turned up; GeoJSON: Polygon and MultiPolygon geometries "
                                   "with their holes, exteriors counted positive whichever way their "
                                   "rings run.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="polygon files, folders or glob patterns")
    output = add_grid_options(parser, 2, 256)
    output.add_argument("--png", action="store_true",
                        help="also write NAME.png, the coverage image (x right, y up)")
    add_batch_options(parser, output)
    parser.add_argument("--tolerance", type=positive_float, default=0.1, metavar="CELLS",
                        help="largest distance between an SVG curve and its segments, in cells "
                             "(default 0.1)")
    add_features_option(parser)
    parser.set_defaults(run=run)


def add_features_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--features", choices=files.FEATURES, default="merge",
                        help="a GeoJSON file's features go into one grid: merge adds them up, so "
                             "where features overlap a cell counts twice (default); union unites "
                             "them first")


def _load(job: batch.Job) -> tuple[np.ndarray, np.ndarray]:
    # The SVG flattening tolerance: a fraction of a cell, in the drawing's
    # units (its extent fills 2 - 2 * margin grid units unless the grid lies
    # over the drawing's own coordinates).
    tolerance = job.settings["tolerance_cells"] * job.cell
    if job.in_file_units or job.margin is None:
        return files.load_polygon(job.source, fix_orientation=job.fix_orientation, tolerance=tolerance,
                                  features=job.settings["features"])
    return files.load_polygon(job.source, fix_orientation=job.fix_orientation,
                              relative_tolerance=tolerance / (2.0 - 2.0 * job.margin),
                              features=job.settings["features"])


def _coverage(job: batch.Job, grid: np.ndarray) -> np.ndarray:
    return images.coverage_picture(grid)


def _require(sources: list[Path]) -> None:
    """Polygons need no optional package."""


KIND = batch.Kind(
    command="rasterize", dim=2, suffixes=files.POLYGON_SUFFIXES,
    foreign=(files.MESH_SUFFIXES, f"meshes: use {PROG} voxelize"),
    elements="segments", measure="area", load=_load, signed_measure=geometry.signed_area,
    pictures={".png": _coverage}, require=_require)


def run(args: argparse.Namespace) -> int:
    return batch.run(args, KIND, {"tolerance_cells": args.tolerance, "features": args.features})
