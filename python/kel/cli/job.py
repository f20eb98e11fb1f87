"""One input of `kel voxelize` or `kel rasterize` and what came of it: a
`Job` is sent to a worker process, which runs it (`run_job`) through its
command's `GridCommand.make` and sends back an `Outcome`."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import describe

if TYPE_CHECKING:
    from .command import GridCommand

__all__ = ["Job", "Outcome", "run_job"]


@dataclass
class Job:
    """One input and what to make of it; sent to a worker process."""

    source: Path
    #: The command that makes the grid (sent by its class to the worker).
    command: GridCommand
    data: Path | None
    #: Picture files by their ending in `GridCommand.pictures`.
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
        return self.resolution if len(self.resolution) == self.command.dim else self.resolution * self.command.dim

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

        identity = geometry.Transform(1.0, np.zeros(self.command.dim))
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


def run_job(job: Job) -> Outcome:
    """Loads, voxelizes and writes one input; never raises."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            message = job.command.make(job)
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
