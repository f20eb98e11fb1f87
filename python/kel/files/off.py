"""OFF meshes. trimesh (4.12) and meshio (5.3) both fail on files whose faces
have different corner counts, which OFF allows and which this reader takes."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ._checks import LoadError, one_line

__all__ = ["read_off"]


def read_off(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """OFF (and COFF/NOFF headers): ``n_vertices n_faces n_edges``, the
    vertices, then faces as a corner count and corner indices (colours after
    them are ignored). Polygons become triangle fans."""
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        raise LoadError(f"{path}: cannot read it as OFF (not a text file)") from None
    lines = [line.split("#", 1)[0].split() for line in text.splitlines()]
    tokens = [line for line in lines if line]
    if not tokens or not tokens[0][0].upper().endswith("OFF"):
        raise LoadError(f"{path}: cannot read it as OFF (no OFF header)")
    rows = tokens[1:] if len(tokens[0]) == 1 else [tokens[0][1:]] + tokens[1:]
    try:
        nv, nf = int(rows[0][0]), int(rows[0][1])
        if len(rows) < 1 + nv + nf:
            raise ValueError(f"the header announces {nv} vertices and {nf} faces, the file ends early")
        vertices = np.array([[float(x) for x in row[:3]] for row in rows[1:1 + nv]], dtype=np.float64)
        if vertices.shape != (nv, 3) and nv > 0:
            raise ValueError("vertex rows need three coordinates")
        faces: list[list[int]] = []
        for row in rows[1 + nv:1 + nv + nf]:
            k = int(row[0])
            corners = [int(i) for i in row[1:1 + k]]
            if k < 3 or len(corners) != k:
                raise ValueError(f"a face lists {len(corners)} of its {k} corners")
            faces.extend([corners[0], corners[j], corners[j + 1]] for j in range(1, k - 1))
    except (ValueError, IndexError) as e:
        raise LoadError(f"{path}: cannot read it as OFF ({one_line(e)})") from None
    return vertices.reshape(-1, 3), np.asarray(faces, dtype=np.int64).reshape(-1, 3)
