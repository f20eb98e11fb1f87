"""World countries and exactextract's results, shared by the kel.geo tests."""

import numpy as np
import pytest

def country(world, name):
    return next(f for f in world["features"] if f["properties"]["NAME"] == name)


def exactextract_cells(features, out_shape, transform, ops=("cell_id", "coverage")):
    """exactextract's per-feature results on the grid of ``transform``."""
    ee = pytest.importorskip("exactextract")
    from exactextract.raster import NumPyRasterSource

    rows, cols = out_shape
    a, _, c, _, e, f = tuple(transform)[:6]
    raster = NumPyRasterSource(np.broadcast_to(np.float32(0), out_shape), c, f + e * rows, c + a * cols, f)
    return [r["properties"] for r in ee.exact_extract(raster, features, list(ops), output="geojson")]
