"""Small random test shapes: star-shaped polygons and perturbed icospheres, both
positively oriented, placed inside the grid or across its border."""

from __future__ import annotations

import numpy as np

from kel.geometry import icosphere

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


def blob(rng: np.random.Generator, placement: str, subdivisions: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """An icosphere with randomly scaled vertex radii, outward oriented."""
    centre, radius = PLACEMENTS[placement]
    unit, faces = icosphere(subdivisions)
    r = radius * rng.uniform(0.75, 1.0, (len(unit), 1))
    return centre + r * unit, faces


def in_box(vertices: np.ndarray, bounds) -> np.ndarray:
    """Vertices given in [-1, 1]^d placed in the box ``bounds`` ((lo, hi) per
    axis), as a `kel.Grid` over that box maps them back."""
    lo, hi = np.array(bounds, dtype=np.float64).T
    return lo + (vertices + 1.0) / 2.0 * (hi - lo)
