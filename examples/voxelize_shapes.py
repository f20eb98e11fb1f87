"""Main job: rasterise a real polygon and voxelize a real mesh, exactly (closed form)
and by Monte Carlo, and write PNG pictures of the results.

    python examples/voxelize_shapes.py [output-folder]   (default: examples/out)
"""

from __future__ import annotations

import sys
import time
import warnings
from pathlib import Path

import numpy as np

import kel_ext
from kel.geometry import OrientationWarning, normalize
from kel.files import load_mesh, load_polygon
from kel.images import write_png

# The shapes are the test data, with their sources and licenses beside them.
DATA = Path(__file__).resolve().parent.parent / "tests" / "data"


def polygon_2d(out: Path, size: int = 256) -> None:
    with warnings.catch_warnings():
        # The file's outer ring is clockwise: reversed here to count positive.
        warnings.simplefilter("ignore", OrientationWarning)
        V, S = load_polygon(DATA / "polygons" / "zaf_10m_mainland_hole.json", fix_orientation=True)
    V, _ = normalize(V)

    t = time.perf_counter()
    cf = np.zeros((size, size))
    kel_ext.voxelize_cf_f64(V, S, cf)  # component 0 (longitude) along rows
    t_cf = time.perf_counter() - t

    # Monte Carlo with the box equal to the cell: the same coverage in expectation,
    # with component 0 along columns, i.e. the transpose of the closed form. Every
    # sample visits every segment, so it runs on a coarser grid.
    n = size // 2
    cf_small = np.zeros((n, n))
    kel_ext.voxelize_cf_f64(V, S, cf_small)
    t = time.perf_counter()
    mc = np.zeros((n, n))
    kel_ext.voxelize_mc_f64(V, S, mc, 16, filter_radius=1.0 / n)
    t_mc = time.perf_counter() - t

    cell_area = (2 / size) ** 2
    shoelace = 0.5 * np.sum(V[S[:, 0], 0] * V[S[:, 1], 1] - V[S[:, 1], 0] * V[S[:, 0], 1])
    print(f"2D  South Africa (hole: Lesotho), {len(S)} segments, {size}x{size} cells")
    print(f"    closed form {t_cf * 1e3:7.1f} ms   area {cf.sum() * cell_area:.6f} "
          f"(polygon area {shoelace:.6f})")
    print(f"    Monte Carlo {t_mc * 1e3:7.1f} ms at {n}x{n}   mean |mc - cf^T| = "
          f"{np.abs(mc - cf_small.T).mean():.4f}")
    # Images: longitude to the right, latitude up.
    write_png(out / "polygon_cf.png", cf.T[::-1])
    write_png(out / "polygon_mc.png", np.kron(mc[::-1], np.ones((2, 2))))


def mesh_3d(out: Path, size: int = 64) -> None:
    V, F = load_mesh(DATA / "meshes" / "spot.obj")
    V, _ = normalize(V)

    t = time.perf_counter()
    cf = np.zeros((size,) * 3, dtype=np.float32)
    kel_ext.voxelize_cf_f32(V.astype(np.float32), F, cf)  # component k along axis k
    t_cf = time.perf_counter() - t

    a, b, c = V[F[:, 0]], V[F[:, 1]], V[F[:, 2]]
    volume = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6
    print(f"3D  Spot, {len(F)} triangles, {size}^3 voxels")
    print(f"    closed form {t_cf * 1e3:7.1f} ms   volume {cf.sum() * (2 / size) ** 3:.6f} "
          f"(mesh volume {volume:.6f})")

    # A sheet of 8 slices across axis 0 (x), each an image of (y, z), enlarged twice.
    picks = np.linspace(size * 0.2, size * 0.8, 8).astype(int)
    slices = [np.pad(np.kron(cf[i].T[::-1], np.ones((2, 2))), 1, constant_values=0.35)
              for i in picks]
    write_png(out / "mesh_cf_slices.png", np.vstack([np.hstack(slices[:4]), np.hstack(slices[4:])]))

    # Monte Carlo at a coarser grid: axes 0 and 2 exchanged with respect to the closed form.
    n = 16
    cf_small = np.zeros((n,) * 3)
    kel_ext.voxelize_cf_f64(V, F, cf_small)
    t = time.perf_counter()
    mc = np.zeros((n,) * 3)
    kel_ext.voxelize_mc_f64(V, F, mc, 4, filter_radius=1.0 / n)
    t_mc = time.perf_counter() - t
    print(f"    Monte Carlo {t_mc * 1e3:7.1f} ms at {n}^3   mean |mc - swapaxes(cf)| = "
          f"{np.abs(mc - cf_small.swapaxes(0, 2)).mean():.4f}")


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "out"
    out.mkdir(parents=True, exist_ok=True)
    print(f"kel_ext {kel_ext.__version__} ({kel_ext.build_type()} build)")
    polygon_2d(out)
    mesh_3d(out)
    print(f"pictures written to {out}")


if __name__ == "__main__":
    main()
