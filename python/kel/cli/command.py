"""What a subcommand is (`Command`), and the commands that turn files into
grids (`GridCommand`): `kel voxelize` and `kel rasterize` are its subclasses,
which say how their files are read, laid on a grid and drawn. One input runs
through `GridCommand.make`, step by step."""

from __future__ import annotations

import argparse
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, ClassVar, Protocol

import numpy as np

from .errors import CliError
from .job import Job

__all__ = ["Command", "GridCommand", "Laid"]


class Command(Protocol):
    """A subcommand: a class (or a module) that adds its parser, whose
    defaults hold its ``run``, and runs it; ``run`` returns the exit status."""

    def add_parser(self, sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None: ...

    def run(self, args: argparse.Namespace) -> int: ...


@dataclass(frozen=True)
class Laid:
    """A grid laid over a shape: the grid (a `kel.Grid`), the vertices and
    simplices to compute it from, the transform that took them there from the
    file's coordinates, and the shape's own measure where laying changed the
    shape (copies at each turn of the globe), else None."""

    box: Any
    vertices: np.ndarray
    simplices: np.ndarray
    transform: Any
    own: float | None = None


class GridCommand:
    """A command that makes a grid of each of its files. A subclass says how:
    the class attributes, `add_parser`, `load`, `signed_measure` and
    `picture`, and where it needs them the steps `place`, `lay` and
    `compute` and its own file formats. Instances hold no state: a `Job`
    carries its command to a worker process by its class."""

    name: ClassVar[str]
    dim: ClassVar[int]
    #: Suffixes of the files it reads (a folder contributes those files).
    suffixes: ClassVar[tuple[str, ...]]
    #: Suffixes of the other command's files, and what to tell whoever gives one.
    foreign: ClassVar[tuple[tuple[str, ...], str]]
    #: What the shape is made of and what it measures ("triangles", "volume").
    elements: ClassVar[str]
    measure: ClassVar[str]
    #: With --png, the pictures' file-name endings ("_mip.png"), drawn by `picture`.
    pictures: ClassVar[tuple[str, ...]]
    #: Suffixes of the files it writes in formats of its own (`write_own`).
    formats: ClassVar[tuple[str, ...]] = ()

    # ------------------------------------------------ the command line

    def add_parser(self, sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
        raise NotImplementedError

    def check(self, args: argparse.Namespace) -> None:
        """Checks the options that only this command has, before any file is read."""

    def settings(self, args: argparse.Namespace) -> dict[str, Any]:
        """The command's own settings that each `Job` carries."""
        return {}

    def require(self, sources: list[Path]) -> None:
        """Imports the optional packages that the given files need, once for the batch."""

    def run(self, args: argparse.Namespace) -> int:
        """Runs the command over its inputs; returns the exit status."""
        from . import batch

        self.check(args)
        return batch.run(args, self, self.settings(args))

    # ------------------------------------------------ one input, step by step

    def load(self, job: Job) -> tuple[np.ndarray, np.ndarray]:
        raise NotImplementedError

    def signed_measure(self, vertices: np.ndarray, simplices: np.ndarray) -> float:
        raise NotImplementedError

    def picture(self, job: Job, ending: str, grid: np.ndarray) -> np.ndarray:
        """The picture of ``grid`` written to the file of ``ending``."""
        raise NotImplementedError

    def place(self, job: Job, vertices: np.ndarray, simplices: np.ndarray) -> tuple[np.ndarray, Any]:
        """Looks at the loaded shape's parts before the grid is laid (warning of
        those that fall outside it or stretch it) and may move them: returns
        the vertices to lay the grid over and what `lay` and `compute` need
        to know of it."""
        return vertices, None

    def lay(self, job: Job, vertices: np.ndarray, simplices: np.ndarray, placed: Any) -> Laid:
        """The grid of the job (`Job.grid`)."""
        box, vertices, transform = job.grid(vertices)
        return Laid(box, vertices, simplices, transform)

    def compute(self, job: Job, bounds: np.ndarray, shape: tuple[int, ...], placed: Any) -> np.ndarray | str | None:
        """Computes the job another way than the kernels' one grid, given the
        grid's box in the file's coordinates, its shape (x, y) and what
        `place` said: a grid to write in place of the kernels', a report of a
        file it wrote itself, or None (the kernels' grid)."""
        return None

    def write_own(self, job: Job, grid: np.ndarray, bounds: np.ndarray) -> None:
        """Writes a grid to a file of one of `formats`, given its box in the file's coordinates."""
        raise NotImplementedError

    def make(self, job: Job) -> str:
        """Loads, grids and writes one input; returns its report line."""
        import kel

        from .. import geometry
        from .._progress import reporter

        suffix = job.source.suffix.lower()
        if suffix in self.foreign[0]:
            raise CliError(f"{suffix[1:]} files hold {self.foreign[1]}")
        existing = [] if job.force else _existing(job)
        if existing:
            raise CliError(f"{existing[0]} exists (--force overwrites it)")
        vertices, simplices = self.load(job)
        vertices, placed = self.place(job, vertices, simplices)
        laid = self.lay(job, vertices, simplices, placed)
        box, vertices, simplices = laid.box, laid.vertices, laid.simplices
        if job.margin is None and job.bounds is None and job.pitch is None:
            _check_fit(job, vertices)
        computed = self.compute(job, laid.transform.invert(np.array(box.bounds).T).T, box.shape, placed)
        if isinstance(computed, str):  # it wrote its own file
            return computed
        if computed is None:
            bar = reporter(True, file=sys.stderr, desc=job.source.name, dynamic_ncols=True) \
                if job.progress else None
            grid = kel.voxelize(vertices.astype(job.dtype), simplices, box, progress=bar, **job.options)
        else:
            grid = computed
        closed = geometry.is_closed(vertices, simplices)
        _check_closed(job, closed)
        # A computed grid (weighted by values) has no [0, 1] range to check.
        if job.options["method"] == "cf" and closed and computed is None:
            _check_range(job, grid)
        self._write(job, grid, laid)
        return self._report(job, grid, laid, closed, computed is not None)

    def _write(self, job: Job, grid: np.ndarray, laid: Laid) -> None:
        from .. import images
        from ..files import grids

        if job.data is not None:
            job.data.parent.mkdir(parents=True, exist_ok=True)
            # The box in the file's coordinates, whichever way the grid was laid.
            bounds = laid.transform.invert(np.array(laid.box.bounds).T).T
            if job.data.suffix.lower() in self.formats:  # its own layout: --axes does not apply
                self.write_own(job, grid, bounds)
            elif job.data.suffix == ".npy":
                grids.write_npy(job.data, _laid_out(job, grid))
            else:
                grids.write_npz(job.data, occupancy=_laid_out(job, grid), scale=np.float64(laid.transform.scale),
                                shift=laid.transform.shift, bounds=bounds, method=np.str_(job.options["method"]),
                                axes=np.str_(job.axes))
        for ending, path in job.pictures.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            images.write_png(path, self.picture(job, ending, grid))

    def _report(self, job: Job, grid: np.ndarray, laid: Laid, closed: bool, computed: bool) -> str:
        cell = float(np.prod(laid.box.pitch))
        measured = grid.sum(dtype=np.float64) * cell
        # An open shape encloses nothing: its signed measure depends on the origin.
        own = laid.own if laid.own is not None else self.signed_measure(laid.vertices, laid.simplices)
        reference = f"shape's {own:.6g}" if closed else "open shape"
        if computed:
            reference = f"weighted by {job.settings.get('burn')}"
        written = [p for p in [job.data, *job.pictures.values()] if p is not None]
        size = "x".join(str(n) for n in laid.box.shape)
        return (f"{size} {job.dtype} grid, {len(laid.simplices)} {self.elements}, "
                f"{self.measure} {measured:.6g} ({reference}) -> {', '.join(str(p) for p in written)}")


def _laid_out(job: Job, grid: np.ndarray) -> np.ndarray:
    """The grid in the array layout --axes asks for."""
    return np.ascontiguousarray(grid.T) if job.axes == "mc" else grid


def _existing(job: Job) -> list[Path]:
    targets = ([job.data] if job.data else []) + list(job.pictures.values())
    return [p for p in targets if p.exists()]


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
    what = "mesh is open (some edges belong to one triangle only)" if job.command.dim == 3 else \
        "outline is open (some segments end where none starts)"
    warnings.warn(f"{job.source}: the {what}, so it encloses no volume and its exact grid depends "
                  "on where it is open; --method mc (winding numbers) suits open shapes",
                  UserWarning, stacklevel=1)


def _check_range(job: Job, grid: np.ndarray) -> None:
    """Exact coverage of a well-formed shape lies in [0, 1] (or [-1, 0] when
    reversed, which the loader has reported). Anything else means parts that
    overlap or disagree in orientation, which edge checks can miss (for one,
    a cavity's shell facing outward)."""
    from ..geometry import OrientationWarning

    lo, hi = float(grid.min()), float(grid.max())
    if hi > 1.0 + 1e-4 or (lo < -1e-4 and hi > 1e-4):
        warnings.warn(f"{job.source}: the grid holds values from {lo:.3g} to {hi:.3g}, outside [0, 1]: "
                      "parts of the shape overlap or disagree in orientation", OrientationWarning, stacklevel=1)
