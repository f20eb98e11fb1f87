"""Shapes of known size written in every supported file format, for the loader tests."""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np

# A non-convex hexagon (an L), counter-clockwise, area 3: its fan triangulation
# has a triangle of negative area, so it tests that the split keeps the sum.
L_SHAPE = np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 1.0], [1.0, 1.0], [1.0, 2.0], [0.0, 2.0]])
L_AREA = 3.0
# A non-convex quadrilateral (a dart), counter-clockwise, area 1.5; a prism
# over it has only quadrilateral faces, as binary PLY files need for trimesh.
DART = np.array([[0.0, 0.0], [2.0, 1.0], [0.0, 2.0], [0.5, 1.0]])
DART_AREA = 1.5


def prism(polygon: np.ndarray = L_SHAPE, height: float = 0.5, origin=(0.3, -0.2, 0.1)):
    """A closed, outward-oriented prism over a counter-clockwise polygon: its
    vertices and its faces (two n-gons and n quads). Volume: area * height."""
    n = len(polygon)
    bottom = np.column_stack([polygon, np.zeros(n)])
    top = bottom + [0.0, 0.0, height]
    vertices = np.concatenate([bottom, top]) + np.asarray(origin)
    faces = [list(range(n - 1, -1, -1)), list(range(n, 2 * n))]
    faces += [[i, (i + 1) % n, n + (i + 1) % n, n + i] for i in range(n)]
    return vertices, faces


def triangles(faces: list[list[int]]) -> np.ndarray:
    return np.array([[f[0], f[j], f[j + 1]] for f in faces for j in range(1, len(f) - 1)])


def write_obj(path: Path, vertices, faces) -> None:
    lines = ["# prism", "o prism"] + [f"v {x:.17g} {y:.17g} {z:.17g}" for x, y, z in vertices]
    lines += ["f " + " ".join(str(i + 1) for i in f) for f in faces]
    path.write_text("\n".join(lines) + "\n")


def write_off(path: Path, vertices, faces) -> None:
    lines = ["OFF", "# a comment", f"{len(vertices)} {len(faces)} 0"]
    lines += [f"{x:.17g} {y:.17g} {z:.17g}" for x, y, z in vertices]
    lines += [f"{len(f)} " + " ".join(map(str, f)) for f in faces]
    path.write_text("\n".join(lines) + "\n")


def ply_bytes(vertices, faces, order: str | None) -> bytes:
    """A PLY file: ASCII, or binary in byte ``order`` ("<" or ">")."""
    fmt = {None: "ascii", "<": "binary_little_endian", ">": "binary_big_endian"}[order]
    header = (f"ply\nformat {fmt} 1.0\nelement vertex {len(vertices)}\n"
              "property double x\nproperty double y\nproperty double z\n"
              f"element face {len(faces)}\nproperty list uchar int vertex_indices\nend_header\n")
    if order is not None:
        body = b"".join(struct.pack(f"{order}3d", *v) for v in vertices)
        body += b"".join(struct.pack(f"{order}B{len(f)}i", len(f), *f) for f in faces)
        return header.encode() + body
    lines = [f"{x:.17g} {y:.17g} {z:.17g}" for x, y, z in vertices]
    lines += [f"{len(f)} " + " ".join(map(str, f)) for f in faces]
    return (header + "\n".join(lines) + "\n").encode()


def write_stl(path: Path, vertices, faces, binary: bool) -> None:
    tris = np.asarray(vertices)[triangles(faces)]
    if binary:
        body = b"".join(struct.pack("<12fH", 0, 0, 0, *t.reshape(-1), 0) for t in tris)
        path.write_bytes(b"prism".ljust(80, b" ") + struct.pack("<I", len(tris)) + body)
    else:
        lines = ["solid prism"]
        for t in tris:
            lines += ["facet normal 0 0 0", "outer loop"]
            lines += [f"vertex {x:.9g} {y:.9g} {z:.9g}" for x, y, z in t]
            lines += ["endloop", "endfacet"]
        path.write_text("\n".join(lines + ["endsolid prism"]) + "\n")


WRITERS = {
    "obj": write_obj,
    "off": write_off,
    "ply-ascii": lambda p, v, f: p.write_bytes(ply_bytes(v, f, None)),
    "ply-binary": lambda p, v, f: p.write_bytes(ply_bytes(v, f, "<")),
    "ply-binary-big-endian": lambda p, v, f: p.write_bytes(ply_bytes(v, f, ">")),
    "stl-ascii": lambda p, v, f: write_stl(p, v, f, binary=False),
    "stl-binary": lambda p, v, f: write_stl(p, v, f, binary=True),
}


def write(path_stem: Path, kind: str, vertices, faces) -> Path:
    path = path_stem.with_suffix("." + kind.split("-")[0])
    WRITERS[kind](path, vertices, faces)
    return path
