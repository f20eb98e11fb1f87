"""The kel command: runs on the README's example files, one-line errors with a non-zero
status, batches that survive a bad file, and files never overwritten unasked."""

import re
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest
from file_shapes import DART, L_AREA, prism, write
from meshdata import DATA

from kel import cli

pytest.importorskip("trimesh")

SPOT, ZAF = DATA / "meshes" / "spot.obj", DATA / "polygons" / "zaf_10m_mainland_hole.json"
SPOT_VOLUME, ZAF_AREA = 0.687986, 113.0636  # from the data READMEs


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    assert zlib.crc32(data[12:29]) == int.from_bytes(data[29:33], "big")
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def one_error_line(result, *fragments):
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kel: error: "), result.stderr
    for fragment in fragments:
        assert fragment in lines[0]


def test_voxelize_example_mesh(tmp_path, kel):
    result = kel("voxelize", SPOT, "-r", 32, "--png", "-o", "out", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "" and "spot.obj" in result.stdout
    with np.load(tmp_path / "out" / "spot.npz") as data:
        grid, scale = data["occupancy"], float(data["scale"])
        assert str(data["method"]) == "cf" and str(data["axes"]) == "cf" and data["shift"].shape == (3,)
    assert grid.shape == (32, 32, 32) and grid.dtype == np.float32
    assert grid.sum(dtype=np.float64) * (2 / 32) ** 3 / scale**3 == pytest.approx(SPOT_VOLUME, rel=1e-4)
    assert png_size(tmp_path / "out" / "spot_slices.png")[0] > 256
    assert png_size(tmp_path / "out" / "spot_mip.png")[0] > 3 * 128


def test_rasterize_example_polygon(tmp_path, kel):
    result = kel("rasterize", ZAF, "-r", 128, "--png", "--fix-orientation", "--dtype", "float64",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    # The file's loops run clockwise: repaired, and a note says so once.
    assert result.stderr.count("kel: note: ") == 1 and "reversed them" in result.stderr
    assert "warning" not in result.stderr
    with np.load(tmp_path / "zaf_10m_mainland_hole.npz") as data:
        grid, bounds = data["occupancy"], data["bounds"]
    assert grid.dtype == np.float64 and grid.min() > -1e-9
    # Fitted with square cells in the file's units, 128 along the longer side (x).
    cell = (bounds[:, 1] - bounds[:, 0]) / grid.shape
    assert grid.shape[0] == 128 and grid.shape[1] < 128 and cell[0] == pytest.approx(cell[1], rel=1e-12)
    assert grid.sum() * cell.prod() == pytest.approx(ZAF_AREA, rel=1e-6)
    assert f"area {ZAF_AREA:.6g} (shape's {ZAF_AREA:.6g})" in result.stdout
    assert png_size(tmp_path / "zaf_10m_mainland_hole.png") == (256, 2 * grid.shape[1])


@pytest.mark.parametrize("name, content, fragments", [
    pytest.param("missing.obj", None, ["missing.obj: no such file"], id="missing-file"),
    pytest.param("junk.stl", b"\x00\xff junk" * 7, ["junk.stl:"], id="corrupt-stl"),
    pytest.param("junk.ply", b"ply\nformat ascii 1.0\nelement vertex 2\nend_header\n1\n", ["junk.ply: cannot read it as PLY"],
                 id="corrupt-ply"),
    pytest.param("empty.obj", b"# no faces\nv 0 0 0\n", ["empty.obj: the mesh has no triangles"], id="empty-mesh"),
    pytest.param("shape.dwg", b"?", ["shape.dwg: not a mesh format"], id="unknown-format"),
    pytest.param("shape.svg", b"<svg/>", ["shape.svg: svg files hold polygons: use kel rasterize"],
                 id="polygon-file"),
])
def test_voxelize_failures(tmp_path, name, content, fragments, kel):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    result = kel("voxelize", name, cwd=tmp_path)
    one_error_line(result, *fragments)
    assert result.stdout == "" and not list(tmp_path.glob("*.np*"))


@pytest.mark.parametrize("name, content, fragments", [
    pytest.param("broken.json", "{\"loops\": [", ["broken.json: not a readable JSON file"], id="broken-json"),
    pytest.param("broken.svg", "<svg><path d='M 0 0 L'/>", ["broken.svg: not a readable SVG"], id="broken-svg"),
    pytest.param("empty.geojson", '{"type": "FeatureCollection", "features": []}', ["no Polygon"], id="empty"),
])
def test_rasterize_failures(tmp_path, name, content, fragments, kel):
    (tmp_path / name).write_text(content)
    one_error_line(kel("rasterize", name, cwd=tmp_path), *fragments)


@pytest.mark.parametrize("package, args", [
    pytest.param("trimesh", ["voxelize", SPOT], id="trimesh-for-obj"),
    pytest.param("PIL", ["rasterize", ZAF, "--png"], id="pillow-for-png"),
])
def test_missing_optional_package_is_one_line(tmp_path, package, args, kel):
    # A package that cannot be imported stands in for one that is not installed.
    result = kel(*args, cwd=tmp_path, missing=(package,))
    one_error_line(result, 'pip install "kel_ext[io]"')
    assert not list(tmp_path.glob("*.np*"))


def test_batch_survives_a_bad_file(tmp_path, kel):
    meshes = tmp_path / "meshes"
    meshes.mkdir()
    v, f = prism()
    for kind in ("obj", "off", "stl-binary"):
        write(meshes / f"good_{kind.split('-')[0]}", kind, v, f)
    (meshes / "bad.obj").write_text("v 0 0 0\nf 1 2 3\n")
    (meshes / "notes.txt").write_text("not a mesh: left out of the folder's files")
    result = kel("voxelize", meshes, "-o", "grids", "-j", 2, "-r", 16, cwd=tmp_path)
    assert result.returncode == 1
    assert sorted(p.name for p in (tmp_path / "grids").iterdir()) == ["good_obj.npz", "good_off.npz",
                                                                      "good_stl.npz"]
    for p in (tmp_path / "grids").iterdir():
        with np.load(p) as data:
            assert data["occupancy"].sum() * (2 / 16) ** 3 / float(data["scale"]) ** 3 == pytest.approx(
                L_AREA * 0.5, rel=1e-5)
    assert "3 of 4 files done, 1 failed" in result.stderr
    # The reason depends on trimesh's release: "no triangles" or an index error.
    # It is printed once, as the file fails; the summary only names the file.
    errors = [line for line in result.stderr.splitlines() if line.startswith("kel: error: ")]
    assert len(errors) == 1 and errors[0].startswith(f"kel: error: {meshes / 'bad.obj'}: ")
    assert result.stderr.count(errors[0].split(": ", 3)[-1]) == 1
    assert result.stderr.splitlines()[-1] == f"  {meshes / 'bad.obj'}"


def truncated_obj(tmp_path):
    """Spot, cut in the middle of a face line, as an interrupted copy leaves it."""
    data = SPOT.read_bytes()
    cut = data.index(b"\nf ", len(data) * 3 // 4) + 6
    (tmp_path / "cut.obj").write_bytes(data[:cut])
    line = data.count(b"\n", 0, cut) + 1
    return ["voxelize", "cut.obj", "-r", 16], [f"dropped line {line} ",
                                               "the file ends in the middle of it",
                                               "the mesh is open", "--method mc"]


def truncated_ply(tmp_path):
    v, f = prism()
    data = write(tmp_path / "cut", "ply-ascii", v, f).read_bytes()
    (tmp_path / "cut.ply").write_bytes(data[:data.rindex(b"\n", 0, len(data) - 1) + 3])
    return ["voxelize", "cut.ply", "-r", 16], [f"face rows {len(f)} to {len(f)} of {len(f)}"]


def truncated_binary_ply(tmp_path):
    v, f = prism(DART)
    data = write(tmp_path / "cut", "ply-binary", v, f).read_bytes()
    (tmp_path / "cut.ply").write_bytes(data[:-7])  # into the last quadrilateral's 17 bytes
    return ["voxelize", "cut.ply", "-r", 16], [f"face rows {len(f)} to {len(f)} of {len(f)} are missing "
                                               f"(1 of {len(f)} faces dropped; the file ends 10 bytes into "
                                               f"face row {len(f)})", "the mesh is open"]


def outside_grid(offset, problem):
    def make(tmp_path):
        v, f = prism(origin=(offset, 0.0, 0.0))
        write(tmp_path / "moved", "off", v, f)
        return ["voxelize", "moved.off", "-r", 8, "--no-normalize"], [problem, "without --no-normalize"]
    return make


def open_mesh(method):
    def make(tmp_path):
        args = ["voxelize", DATA / "meshes" / "cube_no_bottom.obj", "-r", 8, "--method", method]
        return args, (["the mesh is open", "--method mc"] if method == "cf" else [])
    return make


def overlapping_svg(*flags):
    def make(tmp_path):
        (tmp_path / "drawing.svg").write_text(
            '<svg xmlns="http://www.w3.org/2000/svg"><rect width="4" height="4"/>'
            '<rect x="2" y="2" width="4" height="4"/><circle cx="1" cy="1" r="0.5"/></svg>')
        return ["rasterize", "drawing.svg", "-r", 16, *flags], (
            [] if flags else ["kel: note: drawing.svg: united 3 overlapping shapes"])
    return make


@pytest.mark.parametrize("make", [
    pytest.param(truncated_obj, id="truncated-obj"),
    pytest.param(truncated_ply, id="truncated-ascii-ply"),
    pytest.param(truncated_binary_ply, id="truncated-binary-ply"),
    pytest.param(outside_grid(0.0, "reaches outside the grid"), id="no-normalize-partly-outside"),
    pytest.param(outside_grid(5.0, "lies wholly outside the grid"), id="no-normalize-wholly-outside"),
    pytest.param(open_mesh("cf"), id="open-mesh-closed-form"),
    pytest.param(open_mesh("mc"), id="open-mesh-monte-carlo-is-fine"),
    pytest.param(overlapping_svg(), id="svg-overlaps-united"),
    pytest.param(overlapping_svg("-q"), id="quiet-leaves-out-notes"),
])
def test_files_that_read_wrongly_say_so(tmp_path, make, kel):
    args, fragments = make(tmp_path)
    result = kel(*args, cwd=tmp_path)
    assert result.returncode == 0 and "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.splitlines()
    for fragment in fragments:
        assert sum(fragment in line for line in lines) == 1, result.stderr
    if not fragments:
        assert result.stderr == ""


def test_quiet_leaves_out_repair_notes_only(tmp_path, kel):
    cut = truncated_obj(tmp_path)[0]
    loud = kel(*cut, "--fix-orientation", cwd=tmp_path)
    quiet = kel(*cut, "--fix-orientation", "-q", "-f", cwd=tmp_path)
    zaf = kel("rasterize", ZAF, "-r", 16, "--fix-orientation", "-q", cwd=tmp_path)
    assert loud.returncode == quiet.returncode == zaf.returncode == 0
    assert quiet.stdout == "" and quiet.stderr == loud.stderr and "warning" in quiet.stderr
    assert zaf.stdout == zaf.stderr == ""


@pytest.mark.parametrize("make, fragments", [
    pytest.param(lambda tmp: write(tmp / "p", "stl-binary", *prism()).read_bytes()[:500], ["cut short"],
                 id="binary-cut-short"),
    pytest.param(lambda tmp: b"\x00\xff junk" * 7, ["not a binary STL", "nor a text one"], id="junk"),
])
def test_broken_stl_names_its_fault(tmp_path, make, fragments, kel):
    (tmp_path / "broken.stl").write_bytes(make(tmp_path))
    result = kel("voxelize", "broken.stl", cwd=tmp_path)
    one_error_line(result, "broken.stl: cannot read it as STL", *fragments)
    assert "module" not in result.stderr


def test_console_script(tmp_path):
    # The one run in a fresh process: the installed script, as a user starts it.
    script = shutil.which("kel", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("the kel console script is not installed next to this interpreter")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "voxelize" in result.stdout and "rasterize" in result.stdout
    result = subprocess.run([script, "voxelize", str(SPOT), "-r", "16", "-o", "out"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stderr == "" and "spot.obj" in result.stdout, result.stderr
    with np.load(tmp_path / "out" / "spot.npz") as data:
        assert data["occupancy"].shape == (16, 16, 16)


# The rest also runs the command in this process, through cli.main.

@pytest.fixture
def prism_file(tmp_path):
    v, f = prism()
    return write(tmp_path / "prism", "off", v, f)


def run(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def test_no_overwrite_without_force(tmp_path, capsys, prism_file):
    target = tmp_path / "grid.npy"
    assert run(capsys, "voxelize", prism_file, "-r", 8, "-o", target)[0] == 0
    first = np.load(target)
    status, out, err = run(capsys, "voxelize", prism_file, "-r", 12, "-o", target)
    assert status == 1 and "grid.npy exists (--force overwrites it)" in err
    np.testing.assert_array_equal(np.load(target), first)
    assert run(capsys, "voxelize", prism_file, "-r", 12, "-o", target, "--force")[0] == 0
    assert np.load(target).shape == (12, 12, 12)
    assert not list(tmp_path.glob("*.part"))


@pytest.mark.parametrize("args, message", [
    pytest.param(["--samples-per-voxel", 4], "--samples-per-voxel only applies to --method mc", id="mc-option-with-cf"),
    pytest.param(["--seed", 4], "--seed only applies to --method mc", id="seed-with-cf"),
    pytest.param(["--seed", 4, "--filter-radius", 0.1], "--filter-radius, --seed only apply to --method mc",
                 id="two-mc-options-with-cf"),
    pytest.param(["-r", "8,8"], "--resolution takes 1 or 3 numbers", id="resolution-count"),
    pytest.param(["{other}", "-o", "a.npz"], "names one file, but there are 2 inputs", id="one-file-many-inputs"),
    pytest.param(["-o", "a.npz", "--format", "npy"], "does not match --format npy", id="format-mismatch"),
    pytest.param(["{copy}"], "would both write", id="same-output-name"),
    pytest.param(["--pitch", "0.1", "-r", "8"], "--pitch and --resolution", id="pitch-and-resolution"),
    pytest.param(["--pitch", "0.1,0.2"], "--pitch takes 1 or 3 numbers", id="pitch-count"),
    pytest.param(["--bounds=0,1,0,1"], "--bounds takes 6 numbers", id="bounds-count"),
    pytest.param(["--bounds=0,1,2,2,0,1"], "bounds of axis 1", id="bounds-empty"),
    pytest.param(["--bounds=0,1,0,1,0,1", "--pitch", "1e-10"], "2^32", id="pitch-too-fine"),
    pytest.param(["-o", "out.txt"], "-o out.txt: a file to write must end in .npz or .npy", id="output-suffix"),
])
def test_usage_errors(tmp_path, capsys, prism_file, args, message):
    other = write(tmp_path / "other", "obj", *prism())
    (tmp_path / "sub").mkdir()
    copy = shutil.copy(prism_file, tmp_path / "sub" / prism_file.name)
    args = [str(a).format(other=other, copy=copy) for a in args]
    status, out, err = run(capsys, "voxelize", prism_file, *args)
    assert status == 2 and err.strip() == f"kel: error: {err.strip()[12:]}" and message in err


@pytest.mark.parametrize("args, message", [
    pytest.param(["-r", "0"], "at least 1", id="zero-resolution"),
    pytest.param(["--margin", "1.5"], "margin in [0, 1)", id="margin"),
    pytest.param(["--method", "exact"], "invalid choice", id="method"),
    pytest.param(["--sampling-flags", "random"], "unknown sampling flag", id="flags"),
])
def test_argument_errors(capsys, prism_file, args, message):
    with pytest.raises(SystemExit) as info:
        cli.main(["voxelize", str(prism_file), *args])
    assert info.value.code == 2 and message in capsys.readouterr().err


def test_inputs_from_glob_and_folder_errors(tmp_path, capsys, prism_file):
    v, f = prism()
    write(tmp_path / "second", "obj", v, f)
    status, out, err = run(capsys, "voxelize", tmp_path / "*.o*", "-o", tmp_path / "grids", "-r", 8, "-j", 1)
    assert status == 0 and sorted(p.name for p in (tmp_path / "grids").iterdir()) == ["prism.npz", "second.npz"]
    assert run(capsys, "voxelize", tmp_path / "*.stl")[2].strip().endswith("no obj/stl/ply/off file matches")
    (tmp_path / "empty").mkdir()
    assert "holds no obj/stl/ply/off files" in run(capsys, "voxelize", tmp_path / "empty")[2]


def test_axes_method_and_coordinates(tmp_path, capsys, prism_file):
    def grid(*args):
        out = tmp_path / f"g{len(list(tmp_path.glob('g*')))}.npy"
        status, _, err = run(capsys, "voxelize", prism_file, "-r", "8,10,6", "-o", out, *args)
        assert status == 0, err
        return np.load(out)

    cf = grid()
    assert cf.shape == (8, 10, 6)
    np.testing.assert_array_equal(grid("--axes", "mc"), cf.transpose(2, 1, 0))
    # On cubic cells the Monte-Carlo grid estimates the same coverage.
    cf = grid("-r", 8)
    mc = grid("-r", 8, "--method", "mc", "--samples-per-voxel", 64, "--dtype", "float64")
    assert mc.dtype == np.float64 and mc.shape == cf.shape
    assert mc.sum() == pytest.approx(cf.sum(), rel=0.05)
    # The cube spans [-1, 1]^3: taken as it is, it fills every cell.
    status, _, err = run(capsys, "voxelize", DATA / "meshes" / "cube.obj", "-r", 4, "--no-normalize",
                         "-o", tmp_path / "cube.npy")
    np.testing.assert_allclose(np.load(tmp_path / "cube.npy"), 1.0, rtol=1e-6)


@pytest.mark.parametrize("args, shape, bounds", [
    # The prism spans x 0.3..2.3, y -0.2..1.8, z 0.1..0.6 (an L of area L_AREA).
    pytest.param(["--bounds=0,3,-1,2,0,1", "-r", "30,60,10"], (30, 60, 10), [[0, 3], [-1, 2], [0, 1]],
                 id="bounds-resolution"),
    # 2.5 / 0.3 cells round out to 9.
    pytest.param(["--bounds=0,2.5,-1,2,0,1", "--pitch", "0.3,0.1,0.1"], (9, 30, 10),
                 [[0, 2.7], [-1, 2], [0, 1]], id="bounds-pitch"),
    # The box of the shape widened by 0.1 of its longest side (2).
    pytest.param(["--pitch", "0.05", "--margin", "0.1"], (48, 48, 18),
                 [[0.1, 2.5], [-0.4, 2.0], [-0.1, 0.8]], id="pitch-around"),
])
def test_grids_in_file_coordinates(tmp_path, capsys, prism_file, args, shape, bounds):
    """--bounds and --pitch lay the grid over the file's own coordinates; the
    grid, its box and the volume it measures are the file's."""
    from file_shapes import triangles

    import kel

    out = tmp_path / "grid.npz"
    status, stdout, err = run(capsys, "voxelize", prism_file, *args, "--dtype", "float64", "--workers", 2,
                              "-o", out)
    assert status == 0, err
    with np.load(out) as data:
        grid, box, scale = data["occupancy"], data["bounds"], float(data["scale"])
    assert grid.shape == shape and scale == 1.0
    np.testing.assert_allclose(box, bounds, atol=1e-12)
    v, f = prism()
    np.testing.assert_allclose(grid, kel.voxelize(v, triangles(f), kel.Grid(shape, box)), atol=1e-12)
    cell = np.prod(np.diff(box, axis=1).ravel() / shape)
    assert grid.sum() * cell == pytest.approx(L_AREA * 0.5)
    assert f"volume {L_AREA * 0.5:.6g}" in stdout


def test_overlapping_shells_are_reported(tmp_path, capsys):
    # Two closed boxes, one inside the other, both facing outward: the edges
    # look fine, the grid (values of 2) does not.
    v1, f1 = prism(np.array([[0, 0], [4, 0], [4, 4], [0, 4.0]]), 4.0, (0, 0, 0))
    v2, f2 = prism(np.array([[1, 1], [3, 1], [3, 3], [1, 3.0]]), 2.0, (0, 0, 1))
    path = tmp_path / "shells.obj"
    from file_shapes import write_obj

    write_obj(path, np.concatenate([v1, v2]), f1 + [[i + len(v1) for i in f] for f in f2])
    status, out, err = run(capsys, "voxelize", path, "-r", 8, "-o", tmp_path)
    assert status == 0 and "outside [0, 1]" in err


def test_info(capsys, prism_file):
    status, out, err = run(capsys, "info", prism_file, ZAF)
    assert status == 0
    assert "mesh, 12 vertices, 20 triangles" in out and f"signed volume {L_AREA * 0.5:.6g}" in out
    assert "polygon, 2170 segments" in out and "outer loops run clockwise" in err


def test_seeds(tmp_path, capsys, prism_file):
    def grid(seed):
        target = tmp_path / f"{seed}.npy"
        status, out, err = run(capsys, "voxelize", prism_file, "-r", 8, "--method", "mc", "--seed", seed, "-o", target,
                               "--force")
        assert status == 0, err
        return np.load(target)

    first = grid(3)
    np.testing.assert_array_equal(first, grid(3))
    assert not np.array_equal(first, grid(4))


def test_bar_over_the_bands_of_one_grid(tmp_path, kel):
    pytest.importorskip("tqdm")
    # 4096^2 cells: split into tasks on two workers (smaller grids of this
    # outline are one task, and then have no bar).
    args = ("rasterize", ZAF, "-r", 4096, "--workers", 2, "-o", "out")
    result = kel(*args, "--progress", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    bar = re.search(r"zaf_10m_mainland_hole\.json:.* 0/(\d+) ", result.stderr)
    assert bar and int(bar.group(1)) > 1, result.stderr
    quiet = kel(*args, "--force", cwd=tmp_path)  # not a terminal: no bar unless asked
    assert " 0/" not in quiet.stderr


def test_info_estimates_monte_carlo_time(capsys, prism_file):
    status, out, err = run(capsys, "info", prism_file, "--method", "mc", "-r", 16, "--samples-per-voxel", 4)
    assert status == 0
    line = out.splitlines()[-1]
    assert line.startswith("  Monte Carlo at 16x16x16, 4 samples per cell on") and " s (timed on " in line
