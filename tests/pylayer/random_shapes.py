"""Small random test shapes: star-shaped polygons and perturbed icospheres, both
positively oriented, placed inside the grid or across its border."""

from __future__ import annotations

import numpy as np

# Where a shape sits: its centre and radius in grid units ([-1, 1]).
PLACEMENTS = {
    "inside": (np.array([0.05, -0.08, 0.03]), 0.6),
    "border": (np.array([0.55, -0.35, 0.45]), 0.7),  # pokes out of the grid on several sides
}


def star_polygon(rng: np.random.Generator, k: int, placement: str) -> tuple[np.ndarray, np.ndarray]:
    """A counter-clockwise star-shaped loop of k vertices with random radii."""
    centre, radius = PLACEMENTS[placement]
    angles = np.sort(rng.uniform(0, 2 * np.pi, k))
    r = radius * rng.uniform(0.5, 1.0, k)
    vertices = centre[:2] + np.stack([r * np.cos(angles), r * np.sin(angles)], axis=1)
    idx = np.arange(k, dtype=np.uint32)
    return vertices, np.stack([idx, np.roll(idx, -1)], axis=1)


def icosphere(subdivisions: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Unit icosphere with outward-facing triangles."""
    t = (1 + 5**0.5) / 2
    v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
         [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
         [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
         [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    vertices = [np.array(p, dtype=np.float64) / np.linalg.norm(p) for p in v]
    faces = f
    for _ in range(subdivisions):
        midpoint: dict[tuple[int, int], int] = {}

        def mid(a: int, b: int) -> int:
            key = (min(a, b), max(a, b))
            if key not in midpoint:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                midpoint[key] = len(vertices) - 1
            return midpoint[key]

        new = []
        for a, b, c in faces:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            new += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = new
    return np.array(vertices), np.array(faces, dtype=np.uint32)


def blob(rng: np.random.Generator, placement: str, subdivisions: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """An icosphere with randomly scaled vertex radii, outward oriented."""
    centre, radius = PLACEMENTS[placement]
    unit, faces = icosphere(subdivisions)
    r = radius * rng.uniform(0.75, 1.0, (len(unit), 1))
    return centre + r * unit, faces
