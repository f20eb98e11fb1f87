"""Running voxelize or rasterize over many files: inputs expanded from files,
folders and glob patterns, one `Job` per input, worker processes, a progress
bar, and a summary of what failed. The `GridCommand` that each job carries
says what is made of its file."""

from __future__ import annotations

import argparse
import glob
import importlib.util
import sys
from collections.abc import Iterable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .arguments import MC_FLAGS
from .errors import PROG, CliError
from .job import Job, Outcome, run_job

if TYPE_CHECKING:
    from .command import GridCommand

__all__ = ["expand", "run"]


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


def _jobs(args: argparse.Namespace, command: GridCommand, sources: list[Path],
          settings: dict[str, Any]) -> list[Job]:
    resolution, bounds, pitch = _box(args, command.dim)
    options = _options(args)
    output: Path | None = args.output
    single_file = _names_one_file(output, command.formats)
    if single_file and len(sources) != 1:
        raise CliError(f"-o {output} names one file, but there are {len(sources)} inputs; "
                       "give a folder instead", 2)
    fmt = args.format or (output.suffix.lower()[1:] if single_file and output else "npz")
    if single_file and output is not None and output.suffix.lower() != "." + fmt:
        raise CliError(f"-o {output} does not match --format {fmt}", 2)
    if "." + fmt not in (".npz", ".npy", *command.formats):
        raise CliError(f"{command.name} writes no .{fmt} files", 2)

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
        pictures = {ending: stem.with_name(stem.name + ending) for ending in command.pictures} if args.png else {}
        jobs.append(Job(
            source=source, command=command, data=data, pictures=pictures, resolution=resolution or (),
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


def run(args: argparse.Namespace, command: GridCommand, settings: dict[str, Any]) -> int:
    """Runs a command over its inputs; returns the exit status."""
    jobs = _jobs(args, command, expand(args.inputs, command.suffixes), settings)
    # A missing optional package is one error, not one per file; imported
    # here, it is also imported once for all forked workers.
    command.require([job.source for job in jobs])
    if args.png:
        from ..images import require_pillow

        require_pillow()
    from .._checks import available_cores

    outcomes = _run_all(jobs, args.jobs or available_cores(), args.quiet, _bars(args))
    return _summary(outcomes, args.quiet)
