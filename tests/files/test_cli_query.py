"""kel query: winding numbers and inside / outside at the points of a .npy file,
equal to the library's, with one-line errors and no overwriting unasked."""

import numpy as np
import pytest
from meshdata import DATA, load_obj, load_polygon

import kel
from kel import cli

pytest.importorskip("trimesh")

SPOT, ZAF = DATA / "meshes" / "spot.obj", DATA / "polygons" / "zaf_10m_mainland_hole.json"


def points_in_box(vertices, k=500, seed=0):
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    return lo + (hi - lo) * np.random.default_rng(seed).uniform(-0.1, 1.1, (k, vertices.shape[1]))


@pytest.mark.parametrize("source, loader, flags", [
    (SPOT, lambda: load_obj("spot"), []),
    (SPOT, lambda: load_obj("spot"), ["--contains"]),
    (SPOT, lambda: load_obj("spot"), ["--float32", "--workers", "1"]),
    (ZAF, lambda: load_polygon("zaf_10m_mainland_hole"), ["--contains", "--threshold", "0.25"]),
], ids=["mesh", "mesh-contains", "mesh-f32", "polygon-contains"])
def test_query_writes_the_librarys_values(tmp_path, capsys, source, loader, flags):
    v, s = loader()
    points = points_in_box(v)
    np.save(tmp_path / "p.npy", points)
    assert cli.main(["query", str(source), str(tmp_path / "p.npy"), "-o", str(tmp_path / "w.npy"), *flags]) == 0
    got = np.load(tmp_path / "w.npy")
    if "--float32" in flags:
        v = v.astype(np.float32)
    w = kel.winding_number(v, s, points)
    if "--contains" in flags:
        threshold = float(flags[flags.index("--threshold") + 1]) if "--threshold" in flags else 0.5
        np.testing.assert_array_equal(got, np.abs(w) >= threshold)
        assert 0 < got.sum() < len(got)
    else:
        assert got.dtype == w.dtype
        np.testing.assert_allclose(got, w, rtol=0, atol=1e-12)
    assert f"{len(points)} points" in capsys.readouterr().out


@pytest.mark.parametrize("points, extra, fragment", [
    (np.zeros((3, 2)), [], "points must be (k, 3)"),
    (np.array([[0.0, np.nan, 0.0]]), [], "points must be finite"),
    (None, [], "not a readable .npy array"),
    (np.zeros((3, 3)), ["--force"], "must be a .npy file"),
], ids=["width", "nan", "not-npy", "output-suffix"])
def test_query_errors_are_one_line(tmp_path, capsys, points, extra, fragment):
    source = tmp_path / "p.npy"
    if points is None:
        source.write_text("not an array")
    else:
        np.save(source, points)
    out = tmp_path / ("w.txt" if fragment == "must be a .npy file" else "w.npy")
    status = cli.main(["query", str(SPOT), str(source), "-o", str(out), *extra])
    err = capsys.readouterr().err.strip().splitlines()
    assert status != 0 and len(err) == 1 and fragment in err[0], err
    assert not out.exists()


def test_query_never_overwrites_unasked(tmp_path, capsys):
    np.save(tmp_path / "p.npy", np.zeros((2, 3)))
    out = tmp_path / "w.npy"
    out.write_bytes(b"keep")
    assert cli.main(["query", str(SPOT), str(tmp_path / "p.npy"), "-o", str(out)]) == 1
    assert out.read_bytes() == b"keep" and "--force" in capsys.readouterr().err
    assert cli.main(["query", str(SPOT), str(tmp_path / "p.npy"), "-o", str(out), "--force"]) == 0
    assert np.load(out).shape == (2,)
