"""How far the float32 closed form lies from the float64 one, and from [0, 1].

For kel_ext's functions (voxelize_cf_f32 against voxelize_cf_f64) and kel's
kernels (kel._native.voxelize_cf, f32 against f64), both given the same
float32 vertices (the rounding of the input to float32 alone moves cells by
about 1e-7 of the grid, 1e-4 of a cell at 4096^2): the largest difference,
and the smallest and largest float32 value, for closed, outward-oriented
meshes (spot, boot) at 64^3 to 256^3 and polygons (Australia, South Africa
with Lesotho's hole, made counter-clockwise) at 512^2 to 4096^2. Not a timing.

Usage: python bench/f32_accuracy.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

import kel_ext
from kel import _native

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj, load_polygon  # noqa: E402


def run(which, v, s, shape):
    out = np.zeros(shape, v.dtype)
    if which == "kel_ext":
        getattr(kel_ext, "voxelize_cf_f32" if v.dtype == np.float32 else "voxelize_cf_f64")(v, s, out)
    else:
        _native.voxelize_cf(v, s, out, shape, (0,) * len(shape))
    return out


def main() -> None:
    cases = []
    for name in ["spot", "boot"]:
        v, f = load_obj(name)
        cases += [(name, fit_into_grid(v, 0.1) + 0.0013, f, (n,) * 3) for n in (64, 128, 256)]
    for name in ["aus_10m_mainland", "zaf_10m_mainland_hole"]:
        v, s = load_polygon(name)
        s = s[:, ::-1].copy()  # the files' outer loops run clockwise
        cases += [(name, fit_into_grid(v, 0.1, 0.0013), s, (n, n)) for n in (512, 2048, 4096)]
    print(f"{'case':<32} {'module':<8} {'max |f32 - f64|':>16} {'min f32':>14} {'max f32 - 1':>14}")
    for name, v, s, shape in cases:
        for which in ("kel_ext", "kel"):
            # The same (float32) vertices in both: the difference is the kernels'.
            v32 = v.astype(np.float32)
            d = run(which, v32.astype(np.float64), s, shape)
            f = run(which, v32, s, shape)
            diff = np.abs(f.astype(np.float64) - d).max()
            label = f"{name} {'x'.join(map(str, shape))}"
            print(f"{label:<32} {which:<8} {diff:16.3e} {float(f.min()):14.3e} {float(f.max()) - 1:14.3e}")


if __name__ == "__main__":
    main()
