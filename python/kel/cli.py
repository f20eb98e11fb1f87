"""The ``kel`` command: occupancy grids of mesh and polygon files.

    kel voxelize MESH... [options]      triangle meshes -> (x, y, z) volumes
    kel rasterize POLYGON... [options]  polygons -> (x, y) coverage images
    kel info FILE...                    what a file holds, and its orientation

Errors are reported as one line on stderr and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import glob
import logging
import os
import sys
import warnings
from collections.abc import Iterable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

__all__ = ["main"]

PROG = "kel"

_DESCRIPTION = """\
Turns mesh and polygon files into occupancy grids: each cell of a regular grid
gets the fraction of it that lies inside the shape (closed form, exact) or a
Monte-Carlo estimate of it. The shape is scaled uniformly to fit the grid
(keeping its aspect ratio, with a small margin); the transform is stored with
the grid so that results can be mapped back to the file's coordinates."""

_EPILOG = """\
examples:
  kel voxelize bunny.obj                      writes ./bunny.npz (64^3 grid)
  kel voxelize bunny.obj -r 128 --png         also bunny_slices.png, bunny_mip.png
  kel voxelize meshes/ -o grids/              every mesh in a folder, on all cores
  kel voxelize "scans/*.stl" -o grids/ -j 2   a glob pattern (quoted), two processes
  kel rasterize country.geojson -r 512 --png  a 512^2 coverage image
  kel info bunny.obj                          counts, size and orientation

Output: a .npz file per input holding `occupancy` (the grid; array axis k is
coordinate k of the file, x y z, unless --axes mc), `scale` and `shift` (grid
coordinates = scale * file coordinates + shift; the grid spans [-1, 1] on every
axis), `method` and `axes`; or with --format npy the grid alone. Existing files
are never overwritten without --force.
"""

_VOXELIZE_HELP = "voxelize triangle meshes (OBJ, STL, PLY, OFF) into 3D grids"
_RASTERIZE_HELP = "rasterize polygons (GeoJSON, JSON loops, SVG) into 2D coverage images"


class CliError(Exception):
    """A problem reported as one line, with exit status 2 (usage) or 1."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


# -------------------------------------------------------------- arguments


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number of at least 1, got {value}")
    return value


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text}")
    return value


def _resolution(text: str) -> tuple[int, ...]:
    parts = text.replace("x", ",").split(",")
    return tuple(_positive_int(p.strip()) for p in parts)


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


def _common_options(parser: argparse.ArgumentParser, default_resolution: int, dim: int) -> None:
    axes = "x,y" if dim == 2 else "x,y,z"
    grid = parser.add_argument_group("grid")
    grid.add_argument("-r", "--resolution", type=_resolution, default=(default_resolution,),
                      metavar="N",
                      help=f"cells per axis: one number, or one per axis as {axes} "
                           f"(default {default_resolution})")
    grid.add_argument("--method", choices=("cf", "mc"), default="cf",
                      help="cf: exact coverage (closed form, default); mc: Monte-Carlo estimate")
    grid.add_argument("--dtype", choices=("float32", "float64"), default="float32",
                      help="precision of the computation and of the stored grid (default float32)")
    grid.add_argument("--margin", type=_margin, default=0.05, metavar="M",
                      help="empty border left around the shape, as a fraction of the grid's "
                           "half-width (default 0.05)")
    grid.add_argument("--no-normalize", action="store_true",
                      help="use the file's coordinates as they are (the grid spans [-1, 1])")
    grid.add_argument("--fix-orientation", action="store_true",
                      help="repair a reversed or inconsistent orientation instead of only warning "
                           "(reversed shapes give negative grids)")
    mc = parser.add_argument_group("Monte-Carlo options (with --method mc)")
    mc.add_argument("--samples-per-voxel", type=_positive_int, metavar="N",
                    help="random samples per cell (default 16)")
    mc.add_argument("--sampling-flags", type=_sampling_flags, metavar="FLAGS",
                    help="adaptive, stratified, adaptive,stratified (default) or none")
    mc.add_argument("--filter-radius", type=_positive_float, metavar="R",
                    help="half-width of the box filter in grid units (default: half a cell)")
    out = parser.add_argument_group("output")
    out.add_argument("-o", "--output", type=Path, metavar="PATH",
                     help="output folder (default: the current folder), or with a single input "
                          "a file name ending in .npz or .npy")
    out.add_argument("--format", choices=("npz", "npy"),
                     help="npz: grid with its transform (default); npy: the grid alone")
    out.add_argument("--axes", choices=("cf", "mc"), default="cf",
                     help="array layout: cf puts coordinate k on axis k (default); mc reverses "
                          "the axes (the Monte-Carlo kernels' own order)")
    if dim == 2:
        out.add_argument("--png", action="store_true",
                         help="also write NAME.png, the coverage image (x right, y up)")
    else:
        out.add_argument("--png", action="store_true",
                         help="also write NAME_slices.png (a sheet of slices) and NAME_mip.png "
                              "(maximum-intensity projections: front, side, top)")
        out.add_argument("--slice-axis", choices=("x", "y", "z"),
                         help="axis the slices cut across (default: the one along which the "
                              "shape is thinnest)")
    out.add_argument("-f", "--force", action="store_true", help="overwrite existing output files")
    run = parser.add_argument_group("running")
    run.add_argument("-j", "--jobs", type=_positive_int, metavar="N",
                     help="worker processes for several inputs (default: one per core)")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="print only warnings, errors and the failure summary")


def _parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(prog=PROG, description=_DESCRIPTION, epilog=_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    vox = sub.add_parser("voxelize", help=_VOXELIZE_HELP, description=_VOXELIZE_HELP + ".",
                         epilog="INPUT may be a file, a folder (its mesh files) or a quoted glob "
                                "pattern such as \"meshes/**/*.obj\".")
    vox.add_argument("inputs", nargs="+", metavar="INPUT", help="mesh files, folders or glob patterns")
    _common_options(vox, 64, 3)

    ras = sub.add_parser("rasterize", help=_RASTERIZE_HELP, description=_RASTERIZE_HELP + ".",
                         epilog="INPUT may be a file, a folder (its polygon files) or a quoted glob "
                                "pattern. SVG: filled shapes, y turned up; GeoJSON: Polygon and "
                                "MultiPolygon geometries with their holes.")
    ras.add_argument("inputs", nargs="+", metavar="INPUT", help="polygon files, folders or glob patterns")
    _common_options(ras, 256, 2)
    ras.add_argument("--tolerance", type=_positive_float, default=0.1, metavar="CELLS",
                     help="largest distance between an SVG curve and its segments, in cells "
                          "(default 0.1)")

    info = sub.add_parser("info", help="describe mesh or polygon files: counts, extent, orientation",
                          description="Describes mesh or polygon files: counts, extent, signed "
                                      "area or volume, whether a mesh is closed, and orientation "
                                      "problems.")
    info.add_argument("inputs", nargs="+", metavar="INPUT", help="files, folders or glob patterns")
    return parser


# -------------------------------------------------------------- the work


@dataclass
class Job:
    """One input and what to make of it; sent to a worker process."""

    source: Path
    dim: int
    data: Path | None
    pictures: dict[str, Path]
    resolution: tuple[int, ...]
    method: str
    dtype: str
    margin: float | None
    fix_orientation: bool
    mc: dict[str, Any]
    axes: str
    slice_axis: int | None = None
    tolerance_cells: float = 0.1
    force: bool = False


@dataclass
class Outcome:
    source: Path
    ok: bool
    message: str
    warnings: list[str] = field(default_factory=list)


def _svg_tolerance(job: Job) -> dict[str, float]:
    """The SVG flattening tolerance: ``tolerance_cells`` of a cell, in the
    drawing's units (its extent fills 2 - 2 * margin grid units)."""
    cell = 2.0 / max(job.resolution)
    if job.margin is None:
        return {"tolerance": job.tolerance_cells * cell}
    return {"relative_tolerance": job.tolerance_cells * cell / (2.0 - 2.0 * job.margin)}


def _save(job: Job, grid: np.ndarray, transform: Any) -> None:
    out = np.ascontiguousarray(grid.T) if job.axes == "mc" else grid
    assert job.data is not None
    tmp = job.data.with_name(job.data.name + ".part")
    with open(tmp, "wb") as f:
        if job.data.suffix == ".npy":
            np.save(f, out)
        else:
            np.savez_compressed(f, occupancy=out, scale=np.float64(transform.scale),
                                shift=transform.shift, method=np.str_(job.method),
                                axes=np.str_(job.axes))
    os.replace(tmp, job.data)


def _existing(job: Job) -> list[Path]:
    targets = ([job.data] if job.data else []) + list(job.pictures.values())
    return [p for p in targets if p.exists()]


def run_job(job: Job) -> Outcome:
    """Loads, voxelizes and writes one input; never raises."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            message = _run(job)
            ok = True
        except Exception as e:  # reported per file: one bad input never stops a batch
            ok, message = False, _describe(e)
    # Loader messages start with the file's name, which the report puts first anyway.
    prefix = f"{job.source}: "
    message = message[len(prefix):] if message.startswith(prefix) else message
    return Outcome(job.source, ok, message, [str(w.message) for w in caught])


def _describe(e: BaseException) -> str:
    from .files import LoadError, MissingDependencyError

    text = " ".join(str(e).split())
    if isinstance(e, (LoadError, MissingDependencyError, CliError)):
        return text
    if isinstance(e, MemoryError):
        return "out of memory (try a smaller --resolution)"
    if isinstance(e, (ValueError, TypeError, OSError)):
        return text or type(e).__name__
    return f"unexpected {type(e).__name__}: {text}"


def _run(job: Job) -> str:
    import kel

    from . import files, geometry, images

    suffix = job.source.suffix.lower()
    if job.dim == 3 and suffix in files.POLYGON_SUFFIXES:
        raise CliError(f"{suffix[1:]} files hold polygons: use {PROG} rasterize")
    if job.dim == 2 and suffix in files.MESH_SUFFIXES:
        raise CliError(f"{suffix[1:]} files hold meshes: use {PROG} voxelize")
    existing = [] if job.force else _existing(job)
    if existing:
        raise CliError(f"{existing[0]} exists (--force overwrites it)")
    if job.dim == 3:
        # trimesh logs what it skips (materials, unknown records) on stderr.
        logging.getLogger("trimesh").setLevel(logging.ERROR)
        vertices, simplices = files.load_mesh(job.source, fix_orientation=job.fix_orientation)
    else:
        vertices, simplices = files.load_polygon(job.source, fix_orientation=job.fix_orientation,
                                              **_svg_tolerance(job))
    if job.margin is None:
        transform = geometry.Transform(1.0, np.zeros(job.dim))
    else:
        vertices, transform = geometry.normalize(vertices, job.margin)
    shape = job.resolution if len(job.resolution) == job.dim else job.resolution * job.dim
    method: kel.Method = "mc" if job.method == "mc" else "cf"
    grid = kel.voxelize(vertices.astype(job.dtype), simplices, shape, method=method, axes="cf", **job.mc)
    closed = geometry.is_closed(vertices, simplices)
    if job.method == "cf" and closed:
        # Exact coverage of a well-formed shape lies in [0, 1] (or [-1, 0] when
        # reversed, which the loader has reported). Anything else means parts
        # that overlap or disagree in orientation, which edge checks can miss
        # (for one, a cavity's shell facing outward).
        lo, hi = float(grid.min()), float(grid.max())
        if hi > 1.0 + 1e-4 or (lo < -1e-4 and hi > 1e-4):
            warnings.warn(f"{job.source}: the grid holds values from {lo:.3g} to {hi:.3g}, outside [0, 1]: "
                          "parts of the shape overlap or disagree in orientation",
                          geometry.OrientationWarning, stacklevel=1)
    if job.data is not None:
        job.data.parent.mkdir(parents=True, exist_ok=True)
        _save(job, grid, transform)
    for kind, path in job.pictures.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "coverage":
            picture = images.coverage_picture(grid)
        elif kind == "slices":
            picture = images.slices_picture(grid, job.slice_axis)
        else:
            picture = images.projections_picture(grid)
        images.write_png(path, picture)
    cell = float(np.prod(2.0 / np.asarray(shape, dtype=np.float64)))
    measured = grid.sum(dtype=np.float64) * cell
    if job.dim == 3:
        exact, what = geometry.signed_volume(vertices, simplices), "volume"
    else:
        exact, what = geometry.signed_area(vertices, simplices), "area"
    # An open shape encloses nothing: its signed measure depends on the origin.
    reference = f"shape's {exact:.6g}" if closed else "open shape"
    written = [p for p in [job.data, *job.pictures.values()] if p is not None]
    size = "x".join(str(n) for n in shape)
    return (f"{size} {job.dtype} grid, {len(simplices)} {'triangles' if job.dim == 3 else 'segments'}, "
            f"{what} {measured:.6g} ({reference}) -> {', '.join(str(p) for p in written)}")


# ------------------------------------------------------------- the inputs


def _expand(patterns: Sequence[str], suffixes: Iterable[str]) -> list[Path]:
    """Files named by the arguments: files as given (whatever their suffix, so
    that a wrong one is reported), folders' files with a known suffix, and
    glob patterns' matches with a known suffix."""
    suffixes = tuple(suffixes)
    found: list[Path] = []
    for pattern in patterns:
        path = Path(pattern)
        if path.is_dir():
            matches = sorted(p for p in path.iterdir() if p.is_file() and p.suffix.lower() in suffixes)
            if not matches:
                raise CliError(f"{path}: the folder holds no {'/'.join(s[1:] for s in suffixes)} files")
            found.extend(matches)
        elif not path.exists() and glob.has_magic(pattern):
            matches = sorted(Path(p) for p in glob.glob(pattern, recursive=True)
                             if Path(p).is_file() and Path(p).suffix.lower() in suffixes)
            if not matches:
                raise CliError(f"{pattern}: no {'/'.join(s[1:] for s in suffixes)} file matches")
            found.extend(matches)
        else:
            found.append(path)  # a missing file is reported when it is read
    unique: dict[Path, None] = {}
    for p in found:
        unique.setdefault(p, None)
    return list(unique)


def _jobs(args: argparse.Namespace, dim: int, sources: list[Path]) -> list[Job]:
    if len(args.resolution) not in (1, dim):
        raise CliError(f"--resolution takes 1 or {dim} numbers, got {len(args.resolution)}", 2)
    mc: dict[str, Any] = {}
    given = {"--samples-per-voxel": args.samples_per_voxel, "--sampling-flags": args.sampling_flags,
             "--filter-radius": args.filter_radius}
    if args.method == "cf":
        extra = [name for name, value in given.items() if value is not None]
        if extra:
            raise CliError(f"{', '.join(extra)} only apply to --method mc", 2)
    else:
        mc = {"num_samples_per_voxel": args.samples_per_voxel, "sampling_flags": args.sampling_flags,
              "filter_radius": args.filter_radius}
        mc = {k: v for k, v in mc.items() if v is not None}

    output: Path | None = args.output
    single_file = output is not None and output.suffix.lower() in (".npz", ".npy")
    if single_file and len(sources) != 1:
        raise CliError(f"-o {output} names one file, but there are {len(sources)} inputs; "
                       "give a folder instead", 2)
    fmt = args.format or (output.suffix.lower()[1:] if single_file and output else "npz")
    if single_file and output is not None and output.suffix.lower() != "." + fmt:
        raise CliError(f"-o {output} does not match --format {fmt}", 2)

    jobs: list[Job] = []
    claimed: dict[Path, Path] = {}
    for source in sources:
        if single_file and output is not None:
            data, stem = output, output.with_suffix("")
        else:
            folder = output if output is not None else Path(".")
            data, stem = folder / f"{source.stem}.{fmt}", folder / source.stem
        if data in claimed:
            raise CliError(f"{claimed[data]} and {source} would both write {data}; "
                           "run them into different folders", 2)
        claimed[data] = source
        pictures: dict[str, Path] = {}
        if args.png:
            if dim == 2:
                pictures["coverage"] = stem.with_name(stem.name + ".png")
            else:
                pictures["slices"] = stem.with_name(stem.name + "_slices.png")
                pictures["mip"] = stem.with_name(stem.name + "_mip.png")
        jobs.append(Job(
            source=source, dim=dim, data=data, pictures=pictures, resolution=args.resolution,
            method=args.method, dtype=args.dtype, margin=None if args.no_normalize else args.margin,
            fix_orientation=args.fix_orientation, mc=mc, axes=args.axes,
            slice_axis=None if dim == 2 or args.slice_axis is None else "xyz".index(args.slice_axis),
            tolerance_cells=getattr(args, "tolerance", 0.1), force=args.force))
    return jobs


# -------------------------------------------------------------- running


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


class _Reporter:
    """Progress bar (when stderr is a terminal and tqdm is installed) and
    per-file lines, kept from tearing each other."""

    def __init__(self, total: int, quiet: bool) -> None:
        self.quiet = quiet
        self.bar = None
        if total > 1 and not quiet and sys.stderr.isatty():
            try:
                from tqdm import tqdm  # type: ignore[import-untyped]
            except ImportError:
                pass
            else:
                self.bar = tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True,
                                leave=False)

    def line(self, text: str, stream: Any) -> None:
        if self.bar is not None:
            self.bar.write(text, file=stream)
        else:
            print(text, file=stream, flush=True)

    def done(self, outcome: Outcome) -> None:
        for w in outcome.warnings:
            self.line(f"{PROG}: warning: {w}", sys.stderr)
        if outcome.ok:
            if not self.quiet:
                self.line(f"{outcome.source}: {outcome.message}", sys.stdout)
        else:
            self.line(f"{PROG}: error: {outcome.source}: {outcome.message}", sys.stderr)
        if self.bar is not None:
            self.bar.update(1)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _run_all(jobs: list[Job], workers: int, quiet: bool) -> list[Outcome]:
    outcomes: list[Outcome] = []
    if workers <= 1 or len(jobs) == 1:
        reporter = _Reporter(len(jobs), quiet)
        try:
            for job in jobs:
                outcomes.append(run_job(job))
                reporter.done(outcomes[-1])
        finally:
            reporter.close()
        return outcomes
    with ProcessPoolExecutor(max_workers=min(workers, len(jobs))) as pool:
        futures = {pool.submit(run_job, job): job for job in jobs}
        # The bar comes after the workers exist: its monitor thread must not
        # be running when they are forked.
        reporter = _Reporter(len(jobs), quiet)
        try:
            for future in as_completed(futures):
                try:
                    outcome = future.result()
                except BrokenProcessPool:
                    # A worker died (killed, or crashed in native code): its
                    # file and those queued behind it are lost.
                    outcome = Outcome(futures[future].source, False,
                                      "the worker process died while handling it")
                outcomes.append(outcome)
                reporter.done(outcome)
        finally:
            reporter.close()
    return outcomes


def _summary(outcomes: list[Outcome], quiet: bool) -> int:
    failed = [o for o in outcomes if not o.ok]
    if len(outcomes) > 1 and (failed or not quiet):
        print(f"{PROG}: {len(outcomes) - len(failed)} of {len(outcomes)} files done, "
              f"{len(failed)} failed", file=sys.stderr)
        for o in sorted(failed, key=lambda o: str(o.source)):
            print(f"  {o.source}: {o.message}", file=sys.stderr)
    return 1 if failed else 0


def _info(paths: list[Path]) -> int:
    from . import files, geometry

    status = 0
    for path in paths:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                v, s = files.load(path)
            except Exception as e:
                print(f"{PROG}: error: {_describe(e)}", file=sys.stderr)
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
            print(f"{PROG}: warning: {w.message}", file=sys.stderr)
    return status


def _main(argv: Sequence[str] | None) -> int:
    from .files import MESH_SUFFIXES, POLYGON_SUFFIXES

    args = _parser().parse_args(argv)
    if args.command == "info":
        return _info(_expand(args.inputs, MESH_SUFFIXES + POLYGON_SUFFIXES))
    dim = 3 if args.command == "voxelize" else 2
    sources = _expand(args.inputs, MESH_SUFFIXES if dim == 3 else POLYGON_SUFFIXES)
    jobs = _jobs(args, dim, sources)
    # A missing optional package is one error, not one per file; imported
    # here, it is also imported once for all forked workers.
    if dim == 3 and any(j.source.suffix.lower() != ".off" for j in jobs):
        from .files.meshes import require_trimesh

        require_trimesh()
    if args.png:
        from .images import require_pillow

        require_pillow()
    outcomes = _run_all(jobs, args.jobs or _cores(), args.quiet)
    return _summary(outcomes, args.quiet)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``kel`` console script; returns the exit status."""
    from .files import MissingDependencyError

    try:
        return _main(argv)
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
        print(f"{PROG}: error: {_describe(e)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
