"""Cell lists hold no cell that a feature does not cover.

The native lists are asked for every cell above 0 (not above the rounding
allowance kel.geo applies): cells that no edge of the feature touches are
exact zeros there, so a listed cell has a positive exact fraction. The oracle
is shapely's intersection of each cell with the feature, in degrees.
"""

import numpy as np
import pytest

import kel.geo as geo
from geo_cases import country

shapely = pytest.importorskip("shapely")
affine = pytest.importorskip("affine")
Affine = affine.Affine

CASES = [  # country (holes: Lesotho in South Africa, San Marino and the Vatican in Italy), grid
    pytest.param(["South Africa"], ((131, 157), Affine(0.13, 0, 15.9, 0, -0.11, -21.7)), id="south-africa-hole"),
    pytest.param(["Italy", "Switzerland"], ((97, 121), Affine(0.111, 0, 5.93, 0, -0.123, 47.3)), id="italy-hole"),
    pytest.param(["Indonesia"], ((61, 287), Affine(0.17, 0, 94.3, 0, -0.19, 6.1)), id="indonesia-islands"),
]


@pytest.mark.parametrize("names, grid", CASES)
def test_listed_cells_have_positive_exact_fractions(world, monkeypatch, names, grid):
    out_shape, transform = grid
    features = [country(world, n) for n in names]
    monkeypatch.setattr(geo, "EMPTY", 0.0)
    cov = geo.coverage(features, out_shape, transform)
    rows, cols = out_shape
    a, _, c, _, e, f = tuple(transform)[:6]
    x0 = c + a * np.arange(cols)
    y0 = f + e * np.arange(rows)
    cell_area = abs(a * e)
    for i, feature in enumerate(features):
        shape = shapely.geometry.shape(feature["geometry"])
        xx, yy = np.meshgrid(x0, y0)
        boxes = shapely.box(xx, yy + e, xx + a, yy)
        exact = shapely.area(shapely.intersection(boxes, shape)) / cell_area
        mine = cov.feature == i
        listed = np.zeros(out_shape, bool)
        listed[cov.row[mine], cov.col[mine]] = True
        # Listed cells: covered (no rounding residue of empty cells), with shapely's fraction.
        assert (exact[listed] > 0).all(), names[i]
        np.testing.assert_allclose(cov.fraction[mine], exact[cov.row[mine], cov.col[mine]], atol=1e-9, rtol=0)
        # And every covered cell is listed.
        assert listed[exact > 1e-9].all(), names[i]
