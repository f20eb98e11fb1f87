"""Hostile and extreme files through the command, each in a child process:
one error line that names the fault (never "unexpected", never a traceback
or a flood of warnings), or a grid where the input has a documented meaning."""

import re
import struct
import subprocess
import sys

import pytest

pytest.importorskip("trimesh")

SVG = '<svg xmlns="http://www.w3.org/2000/svg">{}</svg>'
TRIANGLE = '<path d="M0 0 L1 0 L1 1 Z"/>'
PLY_HEAD = ("ply\nformat ascii 1.0\nelement vertex {}\nproperty float x\nproperty float y\nproperty float z\n"
            "element face {}\nproperty list uchar int vertex_indices\nend_header\n")
TETRA = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n"


def binary_ply(vertex_count, corners):
    head = PLY_HEAD.format(vertex_count, 2).replace("ascii", "binary_little_endian").replace("uchar", "uint")
    body = b"".join(struct.pack("<3f", *v) for v in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)])
    return head.encode() + body + struct.pack("<I3i", 3, 0, 2, 1) + struct.pack("<I3i", corners, 0, 1, 3)


def nested_collections(depth):
    inner = '{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}'
    return '{"type": "GeometryCollection", "geometries": [' * depth + inner + "]}" * depth


def run(tmp_path, command, name, content, *extra):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    args = [command, path.name, "-o", "out.npz", *(extra or ("-r", "16"))]
    return subprocess.run([sys.executable, "-m", "kel", *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("command,name,content,extra,fragments", [
    pytest.param("rasterize", "deep.json", "[" * 100000 + "]" * 100000, (), ["nested too deeply"], id="json-nesting"),
    pytest.param("rasterize", "deep.geojson", nested_collections(100), (), ["nested more than 64 deep"],
                 id="geometrycollection-100-deep"),
    pytest.param("rasterize", "deep.geojson", nested_collections(1000), (), ["nested too deeply"],
                 id="geometrycollection-1000-deep"),
    pytest.param("rasterize", "deep.svg", SVG.format("<g>" * 2000 + TRIANGLE + "</g>" * 2000), (),
                 ["nested more than 256 deep"], id="svg-nesting"),
    pytest.param("rasterize", "huge.svg", SVG.format('<path d="M0 0 L1e308 0 L1e308 1e308 Z"/>'), (),
                 ["out of range", "1e+300"], id="svg-1e308"),
    pytest.param("rasterize", "huge.svg", SVG.format('<path d="M0 0 L1e308 0 C 1e308 1e308 -1e308 1e308 0 1 Z"/>'),
                 (), ["out of range"], id="svg-1e308-curve"),
    pytest.param("rasterize", "scaled.svg", SVG.format('<path transform="scale(1e200)" d="M0 0 L1e200 0 L0 1 Z"/>'),
                 (), ["out of range"], id="svg-transform-overflow"),
    pytest.param("rasterize", "huge.json", '{"type": "Polygon", "coordinates": [[[0, 0], [1e308, 0], [0, 1e308]]]}',
                 (), ["out of range", "1e+300"], id="geojson-1e308"),
    pytest.param("rasterize", "huge.json", '{"loops": [[[-1e308, 0], [1e308, 0], [0, 1]]]}', (),
                 ["out of range"], id="loops-1e308"),
    pytest.param("voxelize", "huge.obj", "v 0 0 0\nv 1e308 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\n"
                 "f 2 3 4\n", (), ["out of range"], id="obj-1e308"),
    pytest.param("rasterize", "two.svg", SVG.format(TRIANGLE), ("--pitch", "1e-300"), ["pitch 1e-300 gives 1.1e+300 cells", "2^32"],
                 id="pitch-1e-300"),
    pytest.param("voxelize", "zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 0 1 2\nf 1 2 3\n", (),
                 ["line 5", "'f 0 1 2'", "from 1"], id="obj-index-0"),
    pytest.param("voxelize", "slash.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2/2 3/3\nf 2/1 0/2 3/3\n", (),
                 ["line 5", "vertex 0"], id="obj-index-0-with-texture"),
    pytest.param("voxelize", "face.ply", PLY_HEAD.format(4, 2) + TETRA + "3 0 2 1\n4000000000 0 1 3\n", (),
                 ["face row 2", "4000000000 corners", "vertices (4)"], id="ply-face-4e9"),
    pytest.param("voxelize", "face.ply", binary_ply(4, 4000000000), (),
                 ["face row 2", "4000000000 corners"], id="binary-ply-face-4e9"),
    pytest.param("voxelize", "many.ply", PLY_HEAD.format(10**12, 1) + TETRA[:18] + "3 0 1 2\n", (),
                 ["1000000000000 vertex rows", "holds 4"], id="ply-header-1e12-vertices"),
    pytest.param("voxelize", "many.ply", binary_ply(10**12, 3), (), ["1000000000000"],
                 id="binary-ply-header-1e12-vertices"),
])
def test_one_error_line(tmp_path, command, name, content, extra, fragments):
    result = run(tmp_path, command, name, content, *extra)
    assert result.returncode == 1, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kel: error: {name}: "), result.stderr
    assert "unexpected" not in lines[0] and len(lines[0]) < 400
    for fragment in fragments:
        assert fragment in lines[0]
    assert not (tmp_path / "out.npz").exists()


@pytest.mark.parametrize("name,content", [
    # An arc to a point 1e-300 away is the step it looks like.
    pytest.param("arc.svg", SVG.format('<path d="M0 0 L1 0 L1 1 A 1 1 0 0 1 1 1e-300 Z"/>'), id="arc-1e-300"),
    pytest.param("arc.svg", SVG.format('<path d="M0 0 L1 0 L1 1 a 1 1 0 0 1 1e-300 0 L0 1 Z"/>'),
                 id="relative-arc-1e-300"),
    # Loops of different lengths in one path that must be united.
    pytest.param("two.svg", SVG.format('<path d="M0 0 L1 0 L1 1 A 1 1 0 0 1 1 1e-300 Z '
                                       'M0 0 L2 0 L2 2 a 1 1 0 0 1 1e-300 0 Z"/>'), id="overlapping-subpaths"),
])
def test_extreme_but_meaningful(tmp_path, name, content):
    result = run(tmp_path, "rasterize", name, content)
    assert result.returncode == 0, result.stderr
    assert "warning" not in result.stderr and "error" not in result.stderr
    measured, shape = re.search(r"area ([0-9.e+-]+) \(shape's ([0-9.e+-]+)\)", result.stdout).groups()
    assert float(shape) > 0 and float(measured) == pytest.approx(float(shape), rel=1e-4)


@pytest.mark.parametrize("args,fragments", [
    pytest.param(["rasterize", "--method", "mc", "--samples-per-voxel", str(2**31)],
                 ["--samples-per-voxel", "at most 16777216"], id="samples-2^31"),
    pytest.param(["info", "--method", "mc", "--samples-per-voxel", str(2**32)],
                 ["--samples-per-voxel", "at most 16777216"], id="info-samples-2^32"),
    pytest.param(["rasterize", "--workers", str(2**63)], ["--workers", "at most 4096"], id="workers-2^63"),
])
def test_counts_beyond_their_limits_are_usage_errors(tmp_path, args, fragments):
    (tmp_path / "t.svg").write_text(SVG.format(TRIANGLE))
    result = subprocess.run([sys.executable, "-m", "kel", args[0], "t.svg", *args[1:]], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 2
    last = result.stderr.strip().splitlines()[-1]
    for fragment in fragments:
        assert fragment in last
