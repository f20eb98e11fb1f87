"""Loaders for the polygons and meshes under tests/data, shared by tests and benchmarks."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parent / "data"

POLYGONS = ["che_110m", "lso_10m", "jpn_50m", "zaf_10m_mainland_hole", "aus_10m_mainland"]
CLOSED_MESHES = ["cube", "spot", "boot"]
OPEN_MESHES = ["cube_no_bottom", "mountain"]


def load_polygon(name: str) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 2, float64, raw lon/lat) and segments (#S by 2, uint32) of all loops."""
    loops = json.loads((DATA / "polygons" / f"{name}.json").read_text())["loops"]
    vertices, segments, offset = [], [], 0
    for loop in loops:
        k = len(loop)
        vertices.extend(loop)
        idx = np.arange(k, dtype=np.uint32) + offset
        segments.append(np.stack([idx, np.roll(idx, -1)], axis=1))
        offset += k
    return np.asarray(vertices, dtype=np.float64), np.concatenate(segments).astype(np.uint32)


def load_obj(name: str) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (#V by 3, float64) and triangles (#F by 3, uint32) of an OBJ file (fans for polygons)."""
    vertices, faces = [], []
    for line in (DATA / "meshes" / f"{name}.obj").read_text().splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "v":
            vertices.append([float(x) for x in parts[1:4]])
        elif parts[0] == "f":
            idx = []
            for token in parts[1:]:
                i = int(token.split("/")[0])
                idx.append(i - 1 if i > 0 else len(vertices) + i)
            for j in range(1, len(idx) - 1):
                faces.append([idx[0], idx[j], idx[j + 1]])
    return np.asarray(vertices, dtype=np.float64), np.asarray(faces, dtype=np.uint32)


def fit_into_grid(vertices: np.ndarray, margin: float = 0.1, shift=0.0) -> np.ndarray:
    """Scales and centres `vertices` uniformly into [-1+margin, 1-margin]^dim, then adds `shift`."""
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    scale = (2.0 - 2.0 * margin) / float((hi - lo).max())
    return (vertices - (lo + hi) / 2) * scale + np.asarray(shift, dtype=np.float64)
