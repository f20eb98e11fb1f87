"""Options that voxelize and rasterize share, and the types that check their values."""

from __future__ import annotations

import argparse
from pathlib import Path

__all__ = ["MC_FLAGS", "add_batch_options", "add_grid_options", "positive_float", "positive_int", "sample_count",
           "seed", "thread_count"]

#: The Monte-Carlo options of `kel.Options` with the flags that set them
#: (each flag stores its value under the option's name).
MC_FLAGS = {
    "num_samples_per_voxel": "--samples-per-voxel",
    "sampling_flags": "--sampling-flags",
    "filter_radius": "--filter-radius",
    "seed": "--seed",
}


def _int_at_least(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"expected a number of at least {least}, got {value}")
    return value


def positive_int(text: str) -> int:
    return _int_at_least(text, 1)


def _int_within(text: str, least: int, most: int) -> int:
    value = _int_at_least(text, least)
    if value > most:
        raise argparse.ArgumentTypeError(f"expected a number of at most {most}, got {value}")
    return value


def sample_count(text: str) -> int:
    from .._core import MAX_SAMPLES

    return _int_within(text, 1, MAX_SAMPLES)


def thread_count(text: str) -> int:
    from .._checks import MAX_WORKERS

    return _int_within(text, 1, MAX_WORKERS)


def seed(text: str) -> int:
    return _int_at_least(text, 0)


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text}")
    return value


def _resolution(text: str) -> tuple[int, ...]:
    parts = text.replace("x", ",").split(",")
    return tuple(positive_int(p.strip()) for p in parts)


def _numbers(text: str) -> tuple[float, ...]:
    try:
        return tuple(float(p) for p in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected numbers separated by commas, got {text!r}") from None


def _pitch(text: str) -> tuple[float, ...]:
    return tuple(positive_float(p.strip()) for p in text.split(","))


def _margin(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"expected a margin in [0, 1), got {value}")
    return value


def _sampling_flags(text: str) -> int:
    import kel_ext

    names = {"adaptive": int(kel_ext.SamplingFlags.Adaptive),
             "stratified": int(kel_ext.SamplingFlags.Stratified), "none": 0}
    flags = 0
    for word in text.lower().replace("+", ",").split(","):
        word = word.strip()
        if word not in names:
            raise argparse.ArgumentTypeError(
                f"unknown sampling flag {word!r}; use adaptive, stratified, both joined by a comma, or none")
        flags |= names[word]
    return flags


def add_grid_options(parser: argparse.ArgumentParser, dim: int,
                     default_resolution: int) -> argparse._ArgumentGroup:
    """The grid, Monte-Carlo and output options; returns the output group, for
    the command to add its pictures to before `add_batch_options`."""
    axes = "x,y" if dim == 2 else "x,y,z"
    parser.set_defaults(default_resolution=(default_resolution,))
    grid = parser.add_argument_group("grid")
    grid.add_argument("-r", "--resolution", type=_resolution,
                      metavar="N",
                      help=f"cells per axis: one number, or one per axis as {axes} "
                           f"(default {default_resolution})")
    bounds = "xmin,xmax,ymin,ymax" + (",zmin,zmax" if dim == 3 else "")
    grid.add_argument("--bounds", type=_numbers, metavar=bounds,
                      help="the box the grid covers, in the file's coordinates (no normalization)")
    grid.add_argument("--pitch", type=_pitch, metavar="P",
                      help=f"cell size in the file's coordinates, one number or one per axis as {axes}; "
                           "the cells follow from --bounds (rounded out to whole cells), or without "
                           "it from the shape's box widened by --margin of its longest side")
    grid.add_argument("--method", choices=("cf", "mc"), default="cf",
                      help="cf: exact coverage (closed form, default); mc: Monte-Carlo estimate")
    grid.add_argument("--dtype", choices=("float32", "float64"), default="float32",
                      help="precision of the computation and of the stored grid (default float32)")
    grid.add_argument("--margin", type=_margin, default=0.05, metavar="M",
                      help="empty border left around the shape, as a fraction of the grid's "
                           "half-width, or with --pitch alone of the shape's longest side (default 0.05)")
    grid.add_argument("--no-normalize", action="store_true",
                      help="use the file's coordinates as they are (the grid spans [-1, 1])")
    grid.add_argument("--fix-orientation", action="store_true",
                      help="repair a reversed or inconsistent orientation instead of only warning "
                           "(reversed shapes give negative grids)")
    mc = parser.add_argument_group("Monte-Carlo options (with --method mc)")
    mc.add_argument(MC_FLAGS["num_samples_per_voxel"], dest="num_samples_per_voxel", type=sample_count,
                    metavar="N", help="random samples per cell (default 16)")
    mc.add_argument(MC_FLAGS["sampling_flags"], dest="sampling_flags", type=_sampling_flags,
                    metavar="FLAGS", help="adaptive, stratified, adaptive,stratified (default) or none")
    mc.add_argument(MC_FLAGS["filter_radius"], dest="filter_radius", type=positive_float, metavar="R",
                    help="half-width of the box filter in grid units (default: half a cell)")
    mc.add_argument(MC_FLAGS["seed"], dest="seed", type=seed, metavar="N",
                    help="fixes the random samples: the same seed gives the same grid, whatever "
                         "--workers (default: fresh samples)")
    out = parser.add_argument_group("output")
    out.add_argument("-o", "--output", type=Path, metavar="PATH",
                     help="output folder (default: the current folder), or with a single input "
                          "a file name ending in .npz or .npy"
                          + (" (or .tif)" if dim == 2 else ""))
    out.add_argument("--format", choices=("npz", "npy") + (("tif",) if dim == 2 else ()),
                     help="npz: grid with its transform (default); npy: the grid alone"
                          + ("; tif: a GeoTIFF (needs rasterio)" if dim == 2 else ""))
    out.add_argument("--axes", choices=("cf", "mc"), default="cf",
                     help="array layout: cf puts coordinate k on axis k (default); mc reverses "
                          "the axes (the Monte-Carlo kernels' own order)")
    return out


def add_batch_options(parser: argparse.ArgumentParser, output: argparse._ArgumentGroup) -> None:
    """Overwriting, worker processes and quiet runs."""
    output.add_argument("-f", "--force", action="store_true", help="overwrite existing output files")
    run = parser.add_argument_group("running")
    run.add_argument("-j", "--jobs", type=positive_int, metavar="N",
                     help="worker processes for several inputs (default: one per core)")
    run.add_argument("--workers", type=thread_count, metavar="N",
                     help="threads that compute one grid (default: every core; large grids only)")
    run.add_argument("--progress", action=argparse.BooleanOptionalAction,
                     help="progress bars on stderr: files of a batch, or the bands of a single long "
                          "grid (default: on a terminal, unless --quiet)")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="print only warnings, errors and the failure summary: no line per "
                          "file, no notes of repairs, no progress bar")
