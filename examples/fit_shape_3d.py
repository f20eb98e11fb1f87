"""Fits a sphere-like mesh to a volume by gradient descent through the closed-form occupancy.

The target is the occupancy of Spot the cow (tests/data/meshes) on a coarse grid;
a subdivided icosphere is moved by Adam in PyTorch until its own occupancy
matches. Writes fit_shape_3d_start.png and fit_shape_3d_end.png (projections
along the three axes: the target in grey, the mesh in red) and
fit_shape_3d_loss.png (the loss against the step on a log axis).

    python examples/fit_shape_3d.py [--out DIR] [--steps N]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
import torch
from fitting import fit_with_adam
from pictures import loss_curve, overlay

import kel
import kel.torch
from kel.geometry import icosphere
from kel.files import load_mesh
from kel.images import write_png

HERE = Path(__file__).resolve().parent
DATA = HERE.parent / "tests" / "data"
RESOLUTION = 32  # cells along each axis
UPSCALE = 6  # picture pixels per cell


def edges_of(faces: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
    """Both directions of every mesh edge, as (from, to) index tensors."""
    faces = faces.astype(np.int64)
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    edges = np.unique(np.sort(edges, axis=1), axis=0)
    edges = np.concatenate([edges, edges[:, ::-1]])
    return torch.from_numpy(edges[:, 0]), torch.from_numpy(edges[:, 1])


def laplacian(vertices: torch.Tensor, edges: tuple[torch.Tensor, torch.Tensor]) -> torch.Tensor:
    """Each vertex minus the mean of its neighbours (the uniform Laplacian)."""
    source, target = edges
    total = torch.zeros_like(vertices).index_add(0, source, vertices[target])
    degree = torch.zeros(len(vertices), dtype=vertices.dtype).index_add(
        0, source, torch.ones(len(source), dtype=vertices.dtype))
    return vertices - total / degree[:, None]


# Views as (component across, component up): front, side and top.
VIEWS = [(0, 1), (2, 1), (2, 0)]


def picture(target: np.ndarray, current: np.ndarray) -> np.ndarray:
    """Mean occupancy along the remaining axis of each view, side by side. The
    grid is in the closed form's order: component k along array axis k."""
    panels = []
    for across, up in VIEWS:
        (other,) = {0, 1, 2} - {across, up}
        images = []
        for grid in (target, current):
            m = grid.mean(axis=other)  # axes: the two components in increasing order
            m = m.T if across < up else m  # now rows = up, columns = across
            images.append(np.clip(2 * m[::-1], 0, 1))  # up at the top
        panels += [overlay(images[0], images[1], UPSCALE), np.ones((RESOLUTION * UPSCALE, 8, 3))]
    return np.concatenate(panels[:-1], axis=1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=HERE / "images", help="directory for the PNGs")
    parser.add_argument("--steps", type=int, default=300)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    cow, cow_faces = load_mesh(DATA / "meshes" / "spot.obj")
    lo, hi = cow.min(axis=0), cow.max(axis=0)
    cow = (cow - (lo + hi) / 2) * (1.7 / (hi - lo).max())
    shape = (RESOLUTION,) * 3
    target = kel.voxelize(cow, cow_faces, shape)

    unit, faces = icosphere(3)
    vertices = torch.tensor(0.45 * unit, requires_grad=True)
    edges = edges_of(faces)
    target_t = torch.from_numpy(target)

    def occupancy() -> torch.Tensor:
        return kel.torch.voxelize(vertices, faces, shape)

    with torch.no_grad():
        write_png(args.out / "fit_shape_3d_start.png", picture(target, occupancy().numpy()))

    def objective() -> tuple[torch.Tensor, torch.Tensor]:
        mismatch = torch.mean((occupancy() - target_t) ** 2)
        # Uniform Laplacian: keeps the surface smooth and its triangles from
        # folding over where the volume gives no pull.
        smoothness = torch.mean(laplacian(vertices, edges) ** 2)
        return mismatch + 2.0 * smoothness, mismatch

    losses = fit_with_adam(vertices, objective, args.steps, 50, "volume")

    with torch.no_grad():
        write_png(args.out / "fit_shape_3d_end.png", picture(target, occupancy().numpy()))
    write_png(args.out / "fit_shape_3d_loss.png", loss_curve(losses))
    print(f"pictures in {args.out}")


if __name__ == "__main__":
    main()
