"""What every loader checks: the path before reading, the shape after."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from .. import geometry

__all__ = ["MAX_COORDINATE", "LoadError", "ReadWarning", "checked_path", "checked_soup", "coordinates_in_range",
           "one_line"]

#: Largest coordinate a file may hold: beyond it, areas, orientations and
#: the fit into the grid overflow.
MAX_COORDINATE = 1e300


class LoadError(ValueError):
    """A file that cannot be read as a shape; the message names the file."""


class ReadWarning(UserWarning):
    """A file read, but not wholly as its author meant: lines of a truncated
    file dropped, shapes that overlap left overlapping."""


def one_line(e: BaseException) -> str:
    """An exception's message on one line of reasonable length, for a LoadError."""
    text = " ".join(str(e).split()) or type(e).__name__
    return text if len(text) <= 200 else text[:197] + "..."


def checked_path(path: str | os.PathLike[str], kind: str, suffixes: tuple[str, ...]) -> tuple[Path, str]:
    """The path and its lower-case suffix, once it names a readable file of ``suffixes``."""
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in suffixes:
        raise LoadError(f"{path}: not a {kind} format (expected one of {', '.join(suffixes)})")
    if not path.exists():
        raise LoadError(f"{path}: no such file")
    if path.is_dir():
        raise LoadError(f"{path}: is a folder, not a file")
    if not os.access(path, os.R_OK):
        raise LoadError(f"{path}: not readable (permission denied)")
    return path, suffix


def checked_soup(
    path: Path, vertices: np.ndarray, simplices: np.ndarray, fix_orientation: bool, check: bool = True
) -> tuple[np.ndarray, np.ndarray]:
    """Finite vertices and uint32 simplices whose orientation was checked (and
    repaired with ``fix_orientation``); ``check=False`` for shapes oriented
    already by what the file says of their parts."""
    if not np.isfinite(vertices).all():
        raise LoadError(f"{path}: vertices hold non-finite coordinates")
    coordinates_in_range(path, vertices)
    if check:
        simplices = geometry.check_orientation(vertices, simplices, fix=fix_orientation, name=str(path))
    return vertices, np.ascontiguousarray(simplices, dtype=np.uint32)


def coordinates_in_range(path: Path | str, points: np.ndarray) -> None:
    """Rejects coordinates beyond `MAX_COORDINATE` (non-finite ones are the caller's to report)."""
    largest = float(np.max(np.abs(points), initial=0.0, where=np.isfinite(points)))
    if largest > MAX_COORDINATE:
        raise LoadError(f"{path}: coordinates of size {largest:g} are out of range; they must lie within "
                        f"+-{MAX_COORDINATE:g}")
