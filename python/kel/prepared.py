"""Meshes prepared once for many calls: `prepare`."""

from __future__ import annotations

import threading
from collections import OrderedDict
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks, _native  # type: ignore[attr-defined]
from .grid import Grid

__all__ = ["Prepared", "prepare"]


class Prepared:
    """A mesh frozen for reuse: read-only copies of its vertices and uint32
    simplices, and per grid frame the vertices mapped into it with, for Monte
    Carlo, the kernels' winding-number tree built once on them.

    Pass it in place of ``vertices, simplices``: ``kel.voxelize(prepared,
    grid)``, ``kel.voxelize_jvp(prepared, grid, d_vertices)``,
    ``kel.voxelize_vjp(prepared, d_occupancy)``. Loops that change only the
    grid's shape, the adjoint or the seed then map the vertices and build the
    tree once. Grids over another box (a different frame) get their own copy;
    the last few are kept.
    """

    #: Frames remembered: windows of one grid share its frame, so a few suffice.
    FRAMES = 4

    __slots__ = ("vertices", "simplices", "_frames", "_lock", "_query_tree")

    def __init__(self, vertices: npt.ArrayLike, simplices: npt.ArrayLike) -> None:
        v, s = _checks.mesh(vertices, simplices, None)
        v, s = np.array(v, order="C", copy=True), np.array(s, order="C", copy=True)
        # Frozen: the frames and trees below were made from these values.
        v.flags.writeable = False
        s.flags.writeable = False
        self.vertices: np.ndarray = v
        self.simplices: np.ndarray = s
        self._frames: OrderedDict[tuple[Any, ...], list[Any]] = OrderedDict()
        self._lock = threading.Lock()
        self._query_tree: Any = None

    def __repr__(self) -> str:
        kind = "segments" if self.vertices.shape[1] == 2 else "triangles"
        return f"kel.Prepared({len(self.vertices)} vertices, {len(self.simplices)} {kind}, {self.vertices.dtype})"

    def in_frame(self, window: Grid, tree: bool) -> tuple[np.ndarray, Any]:
        """The vertices in the [-1, 1] frame of ``window`` (a window of a
        frame the kernels number), and the tree on them when ``tree`` asks
        (None where the kernels build none)."""
        frame = window.frame
        if frame.ndim != self.vertices.shape[1]:
            raise ValueError(f"a {self.vertices.shape[1]}D mesh on a {frame.ndim}D grid")
        key = frame.bounds  # the mapping depends on the box alone
        with self._lock:
            entry = self._frames.get(key)
            if entry is None:
                if window.is_unit:
                    mapped = self.vertices
                else:
                    mapped = window.frame_coordinates(self.vertices).astype(self.vertices.dtype)
                    mapped.flags.writeable = False
                entry = self._frames[key] = [mapped, None]
                while len(self._frames) > self.FRAMES:
                    self._frames.popitem(last=False)
            self._frames.move_to_end(key)
            if tree and entry[1] is None:
                entry[1] = _native.build_tree(entry[0], self.simplices)
            return entry[0], entry[1] if tree else None

    def query_tree(self) -> Any:
        """The winding-number tree on the vertices as given, for queries at
        points (`kel.winding_number`); built on first use."""
        with self._lock:
            if self._query_tree is None:
                self._query_tree = _native.build_tree(self.vertices, self.simplices)
            return self._query_tree


def prepare(vertices: npt.ArrayLike, simplices: npt.ArrayLike) -> Prepared:
    """A mesh prepared for repeated calls (see `Prepared`); the arrays are
    copied, so later changes to them do not reach it."""
    return Prepared(vertices, simplices)
