"""Fits a polygon to an image by gradient descent through the closed-form coverage.

The target is the coverage image of South Africa's outline (tests/data/polygons);
a 64-vertex circle is moved by Adam in PyTorch until its own coverage matches.
Writes fit_shape_2d_start.png, fit_shape_2d_end.png and fit_shape_2d_loss.png:
the target in grey, the polygon's coverage in red with its vertices as dots,
and the loss against the step on a log axis.

    python examples/fit_shape_2d.py [--out DIR] [--steps N]
"""

from __future__ import annotations

import argparse
import warnings
from pathlib import Path

import numpy as np
import torch
from fitting import fit_with_adam
from pictures import dots, loss_curve, overlay

import kel
import kel.torch
from kel.geometry import OrientationWarning, normalize
from kel.files import load_polygon
from kel.images import write_png

HERE = Path(__file__).resolve().parent
DATA = HERE.parent / "tests" / "data"
RESOLUTION = 128  # cells along each axis
UPSCALE = 3  # picture pixels per cell


def load_outline() -> tuple[np.ndarray, np.ndarray]:
    """South Africa (mainland, with Lesotho as a hole) scaled into [-0.85, 0.85]^2,
    oriented so that the mainland counts +1."""
    with warnings.catch_warnings():
        # The file's outer ring runs clockwise: reversed on loading.
        warnings.simplefilter("ignore", OrientationWarning)
        vertices, simplices = load_polygon(DATA / "polygons" / "zaf_10m_mainland_hole.json", fix_orientation=True)
    vertices, _ = normalize(vertices, margin=0.15)
    return vertices, simplices


def circle(k: int, centre: np.ndarray, radius: float) -> tuple[torch.Tensor, np.ndarray]:
    t = np.linspace(0, 2 * np.pi, k, endpoint=False)
    vertices = centre + radius * np.stack([np.cos(t), np.sin(t)], axis=1)
    idx = np.arange(k)
    return torch.tensor(vertices, dtype=torch.float64), np.stack([idx, np.roll(idx, -1)], axis=1)


def picture(target: np.ndarray, vertices: torch.Tensor, simplices: np.ndarray) -> np.ndarray:
    """Coverage overlay with north up: axes="mc" puts x along the columns and y
    along the rows, and flipping the rows puts y = +1 at the top."""
    with torch.no_grad():
        current = kel.torch.voxelize(vertices, simplices, target.shape, axes="mc").numpy()
    image = overlay(target[::-1], current[::-1], UPSCALE)
    v = vertices.detach().numpy()
    scale = RESOLUTION * UPSCALE / 2
    dots(image, (1 - v[:, 1]) * scale, (v[:, 0] + 1) * scale)
    return image


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=HERE / "images", help="directory for the PNGs")
    parser.add_argument("--steps", type=int, default=400)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)  # tiny tensors: threads cost more than they give

    outline, outline_simplices = load_outline()
    shape = (RESOLUTION, RESOLUTION)
    target = kel.voxelize(outline, outline_simplices, shape, axes="mc")
    centre = outline.mean(axis=0)
    vertices, simplices = circle(64, centre, 0.4)
    vertices.requires_grad_(True)
    target_t = torch.from_numpy(target)
    write_png(args.out / "fit_shape_2d_start.png", picture(target, vertices, simplices))

    def objective() -> tuple[torch.Tensor, torch.Tensor]:
        coverage = kel.torch.voxelize(vertices, simplices, shape, axes="mc")
        mismatch = torch.mean((coverage - target_t) ** 2)
        # Keeps the vertices evenly spread along the loop, so that it does not
        # fold over itself where the image gives no pull.
        second = torch.roll(vertices, 1, 0) - 2 * vertices + torch.roll(vertices, -1, 0)
        return mismatch + 0.05 * torch.mean(second**2), mismatch

    losses = fit_with_adam(vertices, objective, args.steps, 100, "image")

    write_png(args.out / "fit_shape_2d_end.png", picture(target, vertices, simplices))
    write_png(args.out / "fit_shape_2d_loss.png", loss_curve(losses))
    print(f"pictures in {args.out}")


if __name__ == "__main__":
    main()
