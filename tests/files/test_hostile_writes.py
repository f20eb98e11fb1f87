"""Writes that fail part way (here: a file-size limit, as a full disk would)
leave nothing behind, neither the output nor its temporary file, and the
command says what went wrong in one line."""

import os
import resource
import signal
import subprocess
import sys

import pytest
from meshdata import DATA

pytest.importorskip("trimesh")

SPOT, ZAF, WORLD = (DATA / "meshes" / "spot.obj", DATA / "polygons" / "zaf_10m_mainland_hole.json",
                    DATA / "polygons" / "world_110m.geojson")
LIMIT = 4000  # bytes: every output below is larger


def limited():
    # The limit sends SIGXFSZ, which would kill the process; ignored, the
    # write fails with EFBIG instead, as the command must handle.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def run_limited(args, cwd):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=env, preexec_fn=limited,
                          capture_output=True, text=True, timeout=300)


def leftovers(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())


@pytest.mark.parametrize("args,target", [
    pytest.param(["voxelize", SPOT, "-r", 32, "-o", "grid.npy"], "grid.npy", id="npy"),
    pytest.param(["voxelize", SPOT, "-r", 32, "--png", "-o", "out"], "out/spot.npz", id="npz-and-png"),
    pytest.param(["voxelize", SPOT, DATA / "meshes" / "boot.obj", "-r", 32, "-o", "batch"], "batch/", id="batch"),
    pytest.param(["rasterize", ZAF, "-r", 256, "--fix-orientation", "-o", "grid.npz"], "grid.npz", id="npz"),
    pytest.param(["rasterize", WORLD, "-r", 128, "--per-feature", "-o", "cells.npz"], "cells.npz",
                 id="per-feature"),
    pytest.param(["rasterize", ZAF, "-r", 256, "--fix-orientation", "-o", "grid.tif"], "grid.tif",
                 id="geotiff", marks=pytest.mark.skipif(
                     __import__("importlib").util.find_spec("rasterio") is None, reason="needs rasterio")),
    pytest.param(["rasterize", WORLD, "-r", 128, "--per-feature", "-o", "bands.tif"], "bands.tif",
                 id="geotiff-bands", marks=pytest.mark.skipif(
                     __import__("importlib").util.find_spec("rasterio") is None, reason="needs rasterio")),
])
def test_failed_write_leaves_nothing(tmp_path, args, target):
    result = run_limited(["-m", "kel", *args], tmp_path)
    assert result.returncode == 1, result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("kel: error: ")]
    assert errors and all("File too large" in line and "could not write" in line for line in errors), \
        result.stderr
    assert not any("unexpected" in line or "Traceback" in line for line in result.stderr.splitlines())
    assert target.rstrip("/") in errors[0]
    assert leftovers(tmp_path) == []


def test_failed_png_leaves_nothing(tmp_path):
    code = ("import numpy as np, kel.images as im\n"
            "try:\n"
            "    im.write_png('p.png', np.random.default_rng(0).random((200, 200)))\n"
            "except OSError as e:\n"
            "    print(e)\n")
    result = run_limited(["-c", code], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "could not write p.png: File too large"
    assert leftovers(tmp_path) == []


def test_interrupted_write_leaves_nothing(tmp_path):
    """Any failure inside the block, not only the system's, removes the temporary file."""
    from kel.files._atomic import atomic_write

    target = tmp_path / "x.npy"
    target.write_bytes(b"old")
    with pytest.raises(KeyboardInterrupt), atomic_write(target) as tmp:
        tmp.write_bytes(b"partial")
        raise KeyboardInterrupt
    assert leftovers(tmp_path) == ["x.npy"] and target.read_bytes() == b"old"
    with atomic_write(target) as tmp:
        tmp.write_bytes(b"new")
    assert leftovers(tmp_path) == ["x.npy"] and target.read_bytes() == b"new"
