"""Running voxelize or rasterize over many files: inputs expanded from files,
folders and glob patterns, one job per input, worker processes, a progress
bar, and a summary of what failed. A `Kind` is what tells the two commands
apart: how their files are read and their grids drawn."""

from __future__ import annotations

import argparse
import glob
import importlib.util
import sys
import warnings
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .._atomic import atomic_write
from .._progress import reporter as progress_reporter
from .arguments import MC_FLAGS
from .errors import PROG, CliError, describe

__all__ = ["Job", "Kind", "Outcome", "expand", "run"]


@dataclass(frozen=True)
class Kind:
    """What one command makes of its files. Its functions run in the worker
    processes, so they are module-level functions (sent by name)."""

    command: str
    dim: int
    #: Suffixes of the files it reads (a folder contributes those files).
    suffixes: tuple[str, ...]
    #: Suffixes of the other command's files, and what to tell whoever gives one.
    foreign: tuple[tuple[str, ...], str]
    #: What the shape is made of and what it measures ("triangles", "volume").
    elements: str
    measure: str
    load: Callable[[Job], tuple[np.ndarray, np.ndarray]]
    signed_measure: Callable[[np.ndarray, np.ndarray], float]
    #: With --png, a picture per file-name ending ("_mip.png") and how to draw it.
    pictures: dict[str, Callable[[Job, np.ndarray], np.ndarray]]
    #: Imports the optional packages that the given files need, once for the batch.
    require: Callable[[list[Path]], None]
    #: Computes the job another way than the kernels' one grid, given the grid's
    #: box in the file's coordinates, its shape (x, y) and what `place` said:
    #: a grid to write in place of the kernels', a report of a file it wrote
    #: itself, or None.
    compute: Callable[[Job, np.ndarray, tuple[int, ...], Any], np.ndarray | str | None] | None = None
    #: Looks at the loaded shape's parts before the grid is laid (warning of
    #: those that fall outside it or stretch it) and may move them: returns
    #: the vertices to lay the grid over and what `compute` needs to know of it.
    place: Callable[[Job, np.ndarray, np.ndarray], tuple[np.ndarray, Any]] | None = None
    #: Lays the grid in place of `Job.grid`, given the vertices and simplices
    #: `place` returned and what it said: the grid in the file's coordinates
    #: and the vertices and simplices to compute it from. The summary's
    #: measures are then the file's.
    lay: Callable[[Job, np.ndarray, np.ndarray, Any], tuple[Any, np.ndarray, np.ndarray]] | None = None
    #: Writes a grid to a file of an own format (by suffix), given its box in the file's coordinates.
    writers: dict[str, Callable[[Job, np.ndarray, np.ndarray], None]] = field(default_factory=dict)


@dataclass
class Job:
    """One input and what to make of it; sent to a worker process."""

    source: Path
    kind: Kind
    data: Path | None
    #: Picture files by their ending in `Kind.pictures`.
    pictures: dict[str, Path]
    resolution: tuple[int, ...]
    #: The `kel.Options` of the grid.
    options: dict[str, Any]
    dtype: str
    margin: float | None
    fix_orientation: bool
    #: The array layout written out ("cf" or "mc").
    axes: str
    #: The command's own settings (slice axis, SVG tolerance).
    settings: dict[str, Any] = field(default_factory=dict)
    force: bool = False
    #: --bounds, one (lo, hi) pair per axis, and --pitch, in the file's coordinates.
    bounds: tuple[tuple[float, float], ...] | None = None
    pitch: tuple[float, ...] | None = None
    #: A bar over the bands of this grid (a single input, on stderr).
    progress: bool = False

    @property
    def shape(self) -> tuple[int, ...]:
        """The grid shape in x, y(, z) order."""
        return self.resolution if len(self.resolution) == self.kind.dim else self.resolution * self.kind.dim

    @property
    def in_file_units(self) -> bool:
        """True when the grid is laid over the file's own coordinates."""
        return self.margin is None or self.bounds is not None or self.pitch is not None

    @property
    def fitted(self) -> bool:
        """True when the grid is laid around the shape (no --bounds, no --no-normalize without --pitch)."""
        return self.bounds is None and (self.margin is not None or self.pitch is not None)

    @property
    def cell(self) -> float:
        """The smallest cell side, in the file's units where the grid is in
        them, else in grid units."""
        if self.pitch is not None:
            return min(self.pitch)
        if self.bounds is not None:
            return min((hi - lo) / n for (lo, hi), n in zip(self.bounds, self.shape))
        return 2.0 / max(self.shape)

    def grid(self, vertices: np.ndarray) -> tuple[Any, np.ndarray, Any]:
        """The grid of this input, with the vertices in its coordinates and the
        transform that took them there from the file's."""
        from .. import geometry
        from ..grid import Grid

        identity = geometry.Transform(1.0, np.zeros(self.kind.dim))
        if self.bounds is not None and self.pitch is not None:
            return Grid.from_pitch(self.bounds, self.pitch), vertices, identity
        if self.bounds is not None:
            return Grid(self.shape, self.bounds), vertices, identity
        if self.pitch is not None:
            return Grid.around(vertices, pitch=self.pitch, margin=self.margin or 0.0), vertices, identity
        if self.margin is None:
            return Grid.unit(self.shape), vertices, identity
        fitted, transform = geometry.normalize(vertices, self.margin)
        return Grid.unit(self.shape), fitted, transform


@dataclass
class Outcome:
    source: Path
    ok: bool
    message: str
    warnings: list[str] = field(default_factory=list)
    #: What was repaired on the way (`kel.geometry.RepairNote`); quiet runs leave them out.
    notes: list[str] = field(default_factory=list)


# -------------------------------------------------------------- one input


def _save(job: Job, grid: np.ndarray, transform: Any, box: Any) -> None:
    out = np.ascontiguousarray(grid.T) if job.axes == "mc" else grid
    assert job.data is not None
    # The box in the file's coordinates, whichever way the grid was laid.
    bounds = transform.invert(np.array(box.bounds).T).T
    writer = job.kind.writers.get(job.data.suffix.lower())
    if writer is not None:  # its own layout: --axes does not apply
        writer(job, grid, bounds)
        return
    with atomic_write(job.data) as tmp, open(tmp, "wb") as f:
        if job.data.suffix == ".npy":
            np.save(f, out)
        else:
            np.savez_compressed(f, occupancy=out, scale=np.float64(transform.scale),
                                shift=transform.shift, bounds=bounds, method=np.str_(job.options["method"]),
                                axes=np.str_(job.axes))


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
            ok, message = False, describe(e)
    # Loader messages start with the file's name, which the report puts first anyway.
    prefix = f"{job.source}: "
    message = message[len(prefix):] if message.startswith(prefix) else message
    return Outcome(job.source, ok, message, *_warnings_and_notes(caught))


def _warnings_and_notes(caught: list[warnings.WarningMessage]) -> tuple[list[str], list[str]]:
    from ..geometry import RepairNote

    notes = [issubclass(w.category, RepairNote) for w in caught]
    return ([str(w.message) for w, note in zip(caught, notes) if not note],
            [str(w.message) for w, note in zip(caught, notes) if note])


def _check_fit(job: Job, vertices: np.ndarray) -> None:
    """Warns when a shape taken with its own coordinates (--no-normalize)
    leaves the grid's [-1, 1]: what lies outside is not counted."""
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    if np.all(lo >= -1.0) and np.all(hi <= 1.0):
        return
    extent = ", ".join(f"{a:.4g} to {b:.4g}" for a, b in zip(lo, hi))
    if np.any(hi <= -1.0) or np.any(lo >= 1.0):
        problem = "lies wholly outside the grid, which spans [-1, 1] on every axis: the grid is empty"
    else:
        problem = "reaches outside the grid, which spans [-1, 1] on every axis: the part outside is cut off"
    warnings.warn(f"{job.source}: with --no-normalize the shape ({extent}) {problem}; "
                  "without --no-normalize it is fitted into the grid", UserWarning, stacklevel=1)


def _check_closed(job: Job, closed: bool) -> None:
    """Warns when the closed form meets a shape that encloses nothing."""
    if closed or job.options["method"] != "cf":
        return
    what = "mesh is open (some edges belong to one triangle only)" if job.kind.dim == 3 else \
        "outline is open (some segments end where none starts)"
    warnings.warn(f"{job.source}: the {what}, so it encloses no volume and its exact grid depends "
                  "on where it is open; --method mc (winding numbers) suits open shapes",
                  UserWarning, stacklevel=1)


def _run(job: Job) -> str:
    import kel

    from .. import geometry, images

    kind = job.kind
    suffix = job.source.suffix.lower()
    if suffix in kind.foreign[0]:
        raise CliError(f"{suffix[1:]} files hold {kind.foreign[1]}")
    existing = [] if job.force else _existing(job)
    if existing:
        raise CliError(f"{existing[0]} exists (--force overwrites it)")
    vertices, simplices = kind.load(job)
    placed = None
    if kind.place is not None:
        vertices, placed = kind.place(job, vertices, simplices)
    own = None
    if kind.lay is not None:
        own = kind.signed_measure(vertices, simplices)  # before the grid adds or drops copies
        box, vertices, simplices = kind.lay(job, vertices, simplices, placed)
        transform = geometry.Transform(1.0, np.zeros(kind.dim))
    else:
        box, vertices, transform = job.grid(vertices)
    if job.margin is None and job.bounds is None and job.pitch is None:
        _check_fit(job, vertices)
    shape = box.shape
    computed = None
    if kind.compute is not None:
        computed = kind.compute(job, transform.invert(np.array(box.bounds).T).T, shape, placed)
        if isinstance(computed, str):  # it wrote its own file
            return computed
    if computed is None:
        bar = progress_reporter(True, file=sys.stderr, desc=job.source.name, dynamic_ncols=True) \
            if job.progress else None
        grid = kel.voxelize(vertices.astype(job.dtype), simplices, box, progress=bar, **job.options)
    else:
        grid = computed
    closed = geometry.is_closed(vertices, simplices)
    _check_closed(job, closed)
    # A computed grid (weighted by values) has no [0, 1] range to check.
    if job.options["method"] == "cf" and closed and computed is None:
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
        _save(job, grid, transform, box)
    for ending, path in job.pictures.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        images.write_png(path, kind.pictures[ending](job, grid))
    cell = float(np.prod(box.pitch))
    measured = grid.sum(dtype=np.float64) * cell
    # An open shape encloses nothing: its signed measure depends on the origin.
    if own is None:
        own = kind.signed_measure(vertices, simplices)
    reference = f"shape's {own:.6g}" if closed else "open shape"
    if computed is not None:
        reference = f"weighted by {job.settings.get('burn')}"
    written = [p for p in [job.data, *job.pictures.values()] if p is not None]
    size = "x".join(str(n) for n in shape)
    return (f"{size} {job.dtype} grid, {len(simplices)} {kind.elements}, "
            f"{kind.measure} {measured:.6g} ({reference}) -> {', '.join(str(p) for p in written)}")


# ------------------------------------------------------------- the inputs


def expand(patterns: Sequence[str], suffixes: Iterable[str]) -> list[Path]:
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


def _options(args: argparse.Namespace) -> dict[str, Any]:
    """The `kel.Options` of the command's grid options."""
    from .._core import mc_only

    given = {name: getattr(args, name) for name in MC_FLAGS}
    extra = mc_only(args.method, given)
    if extra:
        flags = [MC_FLAGS[name] for name in extra]
        raise CliError(f"{', '.join(flags)} only appl{'ies' if len(flags) == 1 else 'y'} to --method mc", 2)
    # The grid is computed in the closed form's order; --axes only lays out the file.
    return {"method": args.method, "axes": "cf", "workers": args.workers, **given}


def _box(args: argparse.Namespace, dim: int) -> tuple[tuple[int, ...] | None, Any, Any]:
    """--resolution, --bounds and --pitch checked together: the resolution
    (None with --pitch), the bounds as pairs and the pitch."""
    from ..grid import Grid

    if args.pitch is not None and args.resolution is not None:
        raise CliError("--pitch and --resolution both set the number of cells; give one of them", 2)
    resolution = None if args.pitch is not None else (args.resolution or args.default_resolution)
    if resolution is not None and len(resolution) not in (1, dim):
        raise CliError(f"--resolution takes 1 or {dim} numbers, got {len(resolution)}", 2)
    if args.pitch is not None and len(args.pitch) not in (1, dim):
        raise CliError(f"--pitch takes 1 or {dim} numbers, got {len(args.pitch)}", 2)
    bounds = None
    if args.bounds is not None:
        if len(args.bounds) != 2 * dim:
            raise CliError(f"--bounds takes {2 * dim} numbers (min and max per axis), got {len(args.bounds)}", 2)
        bounds = tuple(zip(args.bounds[::2], args.bounds[1::2]))
        try:  # bad boxes are usage errors, found before any file is read
            if resolution is None:
                Grid.from_pitch(bounds, args.pitch)
            else:
                Grid(resolution * (dim // len(resolution)), bounds)
        except ValueError as e:
            raise CliError(f"--bounds/--pitch: {e}", 2) from None
    return resolution, bounds, args.pitch


def _names_one_file(output: Path | None, own: Sequence[str] = ()) -> bool:
    """Whether -o names the one file to write (.npz, .npy) rather than a
    folder; any other suffix is taken for a mistaken file name."""
    if output is None:
        return False
    suffix = output.suffix.lower()
    if suffix in (".npz", ".npy", *own):
        return True
    if suffix and not output.is_dir():
        endings = " or ".join((".npz", ".npy", *own))
        raise CliError(f"-o {output}: a file to write must end in {endings}; a folder is named "
                       f"without a suffix (or exists already)", 2)
    return False


def _jobs(args: argparse.Namespace, kind: Kind, sources: list[Path], settings: dict[str, Any]) -> list[Job]:
    resolution, bounds, pitch = _box(args, kind.dim)
    options = _options(args)
    output: Path | None = args.output
    single_file = _names_one_file(output, tuple(kind.writers))
    if single_file and len(sources) != 1:
        raise CliError(f"-o {output} names one file, but there are {len(sources)} inputs; "
                       "give a folder instead", 2)
    fmt = args.format or (output.suffix.lower()[1:] if single_file and output else "npz")
    if single_file and output is not None and output.suffix.lower() != "." + fmt:
        raise CliError(f"-o {output} does not match --format {fmt}", 2)
    if "." + fmt not in (".npz", ".npy", *kind.writers):
        raise CliError(f"{kind.command} writes no .{fmt} files", 2)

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
        pictures = {ending: stem.with_name(stem.name + ending) for ending in kind.pictures} if args.png else {}
        jobs.append(Job(
            source=source, kind=kind, data=data, pictures=pictures, resolution=resolution or (),
            options=options, dtype=args.dtype, margin=None if args.no_normalize else args.margin,
            fix_orientation=args.fix_orientation, axes=args.axes, settings=settings, force=args.force,
            bounds=bounds, pitch=pitch, progress=len(sources) == 1 and _bars(args)))
    return jobs


def _bars(args: argparse.Namespace) -> bool:
    """Whether to draw progress bars: as asked (--progress without tqdm is an
    error), else on a terminal unless quiet, where tqdm is installed."""
    if args.progress is not None:
        return bool(args.progress)
    return not args.quiet and sys.stderr.isatty() and importlib.util.find_spec("tqdm") is not None


# -------------------------------------------------------------- running


class _Reporter:
    """Progress bar (when stderr is a terminal and tqdm is installed) and
    per-file lines, kept from tearing each other."""

    def __init__(self, total: int, quiet: bool, bars: bool) -> None:
        self.quiet = quiet
        self.bar = None
        if total > 1 and bars:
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
        for note in [] if self.quiet else outcome.notes:
            self.line(f"{PROG}: note: {note}", sys.stderr)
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


def _run_all(jobs: list[Job], workers: int, quiet: bool, bars: bool) -> list[Outcome]:
    outcomes: list[Outcome] = []
    if workers <= 1 or len(jobs) == 1:
        reporter = _Reporter(len(jobs), quiet, bars)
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
        reporter = _Reporter(len(jobs), quiet, bars)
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
        # Each error was reported as it happened; the summary only names the files.
        for o in sorted(failed, key=lambda o: str(o.source)):
            print(f"  {o.source}", file=sys.stderr)
    return 1 if failed else 0


def run(args: argparse.Namespace, kind: Kind, settings: dict[str, Any]) -> int:
    """Runs a command over its inputs; returns the exit status."""
    jobs = _jobs(args, kind, expand(args.inputs, kind.suffixes), settings)
    # A missing optional package is one error, not one per file; imported
    # here, it is also imported once for all forked workers.
    kind.require([job.source for job in jobs])
    if args.png:
        from ..images import require_pillow

        require_pillow()
    from .._core import available_cores

    outcomes = _run_all(jobs, args.jobs or available_cores(), args.quiet, _bars(args))
    return _summary(outcomes, args.quiet)
