"""Grids to files: NumPy's .npy and .npz, and GeoTIFF (through rasterio).

Every writer writes a file whole or not at all (`atomic_write`): a failed or
interrupted write leaves what was there before.
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from pathlib import Path
from typing import Any

import numpy as np

from ._atomic import atomic_write

__all__ = ["require_rasterio", "write_geotiff", "write_geotiff_bands", "write_npy", "write_npz"]


def write_npy(path: Path, array: np.ndarray) -> None:
    """One array as NAME.npy."""
    with atomic_write(path) as tmp, open(tmp, "wb") as f:
        np.save(f, array)


def write_npz(path: Path, **arrays: Any) -> None:
    """Named arrays as a compressed NAME.npz, in the order given."""
    with atomic_write(path) as tmp, open(tmp, "wb") as f:
        np.savez_compressed(f, **arrays)


def require_rasterio() -> Any:
    """rasterio, or a `MissingDependencyError` naming the extra that has it."""
    from .._optional import require

    return require("rasterio", "rasterio", "writing GeoTIFF (.tif)", extra="geo")


def write_geotiff(path: Path, raster: np.ndarray, transform: tuple[float, ...], crs: str | None) -> None:
    """A one-band GeoTIFF of ``raster`` (rows from the top) with rasterio's
    ``transform`` (a, b, c, d, e, f)."""
    rasterio = require_rasterio()
    from rasterio.transform import Affine

    rows, cols = raster.shape
    # Built from its terms: rasterio's from_bounds multiplies affines with "*",
    # which the affine package now warns of.
    with atomic_write(path) as tmp, rasterio.open(tmp, "w", driver="GTiff", height=rows, width=cols, count=1,
                                                 dtype=raster.dtype.name, crs=crs,
                                                 transform=Affine(*transform)) as out:
        out.write(raster, 1)


def write_geotiff_bands(path: Path, cell_lists: Iterable[Any], labels: list[str], out_shape: tuple[int, int],
                        transform: tuple[float, ...], dtype: np.dtype[Any]) -> tuple[int, float]:
    """A GeoTIFF of one band per feature, named by ``labels``, from each
    feature's cells (``row``, ``col``, ``fraction``, as `kel.geo.iter_coverage`
    gives them). Each band is written over its feature's cells' box only, in
    a sparse tiled file: tiles never written read as 0 and take no room, so a
    world of features costs about what their cells do. Returns the number of
    (feature, cell) pairs and their summed fraction."""
    rasterio = require_rasterio()
    from rasterio.transform import Affine
    from rasterio.windows import Window

    found, covered = 0, 0.0
    written: list[tuple[int, Any, float]] = []
    with atomic_write(path) as tmp:
        with rasterio.open(tmp, "w", driver="GTiff", height=out_shape[0], width=out_shape[1],
                           count=max(len(labels), 1), dtype=dtype.name, crs="EPSG:4326",
                           transform=Affine(*transform), compress="deflate", tiled=True, sparse_ok=True,
                           BIGTIFF="IF_SAFER") as out:
            for i, (cells, label) in enumerate(zip(cell_lists, labels), start=1):
                out.set_band_description(i, label)
                if not len(cells.fraction):
                    continue
                r0, c0 = int(cells.row.min()), int(cells.col.min())
                block = np.zeros((int(cells.row.max()) - r0 + 1, int(cells.col.max()) - c0 + 1), dtype)
                block[cells.row - r0, cells.col - c0] = cells.fraction
                window = Window(c0, r0, block.shape[1], block.shape[0])
                out.write(block, i, window=window)
                written.append((i, window, float(block.sum(dtype=np.float64))))
                found += len(cells.fraction)
                covered += float(cells.fraction.sum(dtype=np.float64))
        # A failed write of a sparse file's tiles (a full disk, a file-size
        # limit) is only printed by libtiff, and its tiles then read as 0:
        # read the bands back.
        with rasterio.open(tmp) as back:
            for i, window, total in written:
                if not math.isclose(float(back.read(i, window=window).sum(dtype=np.float64)), total,
                                    rel_tol=1e-5, abs_tol=1e-9):
                    raise OSError(f"band {i} did not reach the disk (a full disk or a file-size limit?)")
    return found, covered
