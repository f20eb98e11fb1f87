"""Mesh and polygon loaders: each format read back with the size of the shape
it holds, and the grid of the loaded shape covering exactly that size."""

import json
import re
import sys
import warnings

import numpy as np
import pytest
from file_shapes import DART, DART_AREA, L_AREA, L_SHAPE, WRITERS, ply_bytes, prism, triangles, write
from meshdata import DATA

import kel
from kel import files, geometry

shapely = pytest.importorskip("shapely")
from shapely.geometry import shape as geojson_shape  # noqa: E402


def grid_measure(vertices, simplices, n):
    """Signed area or volume of the closed-form grid of a shape fitted into it."""
    fitted, transform = geometry.normalize(vertices, margin=0.1)
    grid = kel.voxelize(fitted, simplices, (n,) * vertices.shape[1])
    return grid.sum() * (2.0 / n) ** vertices.shape[1] / transform.scale ** vertices.shape[1]


@pytest.mark.parametrize("kind", list(WRITERS))
def test_mesh_formats_hold_the_prism(tmp_path, kind):
    if kind != "off":
        pytest.importorskip("trimesh")
    # trimesh reads binary PLY only when all faces have the same corner count.
    base, area = (DART, DART_AREA) if kind.startswith("ply-binary") else (L_SHAPE, L_AREA)
    vertices, faces = prism(base, height=0.5)
    path = write(tmp_path / "prism", kind, vertices, faces)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an outward prism raises no orientation warning
        v, f = files.load_mesh(path)
    assert v.dtype == np.float64 and f.dtype == np.uint32 and f.shape[1] == 3
    # STL stores float32 (or 9 printed digits): the volume to that precision.
    rel = 1e-6 if kind.startswith("stl") else 1e-12
    assert geometry.signed_volume(v, f) == pytest.approx(area * 0.5, rel=rel)
    assert grid_measure(v, f, 24) == pytest.approx(area * 0.5, rel=max(rel, 1e-9))


@pytest.mark.parametrize("name, volume", [
    pytest.param("cube", 8.0, id="cube"),             # OBJ with v/vt/vn faces
    pytest.param("spot", 0.687986, id="spot"),        # OBJ with v//vn faces
])
def test_real_obj_files(trimesh, name, volume):
    v, f = files.load_mesh(DATA / "meshes" / f"{name}.obj")
    assert grid_measure(v, f, 32) == pytest.approx(volume, rel=1e-5)


def test_scene_with_several_objects_is_one_soup(trimesh, tmp_path):
    # Two objects (o records) in one OBJ: trimesh returns a scene of two meshes.
    v1, f1 = prism(origin=(0, 0, 0))
    v2, f2 = prism(origin=(5, 0, 0), height=2.0)
    lines = [f"v {x} {y} {z}" for x, y, z in np.concatenate([v1, v2])]
    text = "o first\n" + "\n".join(lines) + "\n"
    text += "".join("f " + " ".join(str(i + 1) for i in f) + "\n" for f in f1)
    text += "o second\n" + "".join("f " + " ".join(str(i + 1 + len(v1)) for i in f) + "\n" for f in f2)
    path = tmp_path / "two.obj"
    path.write_text(text)
    v, f = files.load_mesh(path)
    assert geometry.signed_volume(v, f) == pytest.approx(L_AREA * 0.5 + L_AREA * 2.0)


@pytest.mark.parametrize("encoding", ["latin-1", "cp1252", "utf-16"])
def test_obj_in_other_encodings(trimesh, tmp_path, encoding):
    """Names and comments outside UTF-8 (a Latin-1 exporter) leave the geometry as it is."""
    v, f = prism()
    text = "# mod\u00e8le export\u00e9\no pi\u00e8ce\n" + "".join(f"v {x} {y} {z}\n" for x, y, z in v)
    text += "".join("f " + " ".join(str(i + 1) for i in face) + "\n" for face in f)
    path = tmp_path / "named.obj"
    path.write_bytes(text.encode(encoding))
    if encoding == "utf-16":  # not text that OBJ's ASCII keywords can be found in
        with pytest.raises(files.LoadError, match="named.obj: "):
            files.load_mesh(path)
        return
    got_v, got_f = files.load_mesh(path)
    np.testing.assert_array_equal(got_v, v)
    assert geometry.signed_volume(got_v, got_f) == pytest.approx(L_AREA * 0.5)


@pytest.mark.parametrize("content, message", [
    pytest.param("# only a comment\n", "no triangles", id="obj-empty"),
    pytest.param("v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no triangles", id="obj-points-only"),
    pytest.param(b"\x00\x01\x02 binary junk \xff" * 40, "", id="obj-binary-junk"),
], )
def test_obj_without_triangles(trimesh, tmp_path, content, message):
    path = tmp_path / "bad.obj"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(files.LoadError, match=f"{path}.*{message}"):
        files.load_mesh(path)


BINARY_PLY = ply_bytes(*prism(DART), "<")  # 8 vertices of 24 bytes, 6 quadrilaterals


@pytest.mark.parametrize("name, content, message", [
    pytest.param("bad.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n", "ends early", id="off-truncated"),
    pytest.param("bad.off", "PLY\n", "no OFF header", id="off-no-header"),
    pytest.param("bad.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n", "do not exist", id="off-bad-index"),
    pytest.param("bad.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 nan\n3 0 1 2\n", "non-finite", id="off-nan"),
    pytest.param("bad.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n", "no triangles", id="off-no-faces"),
    pytest.param("bad.ply", "ply\nformat ascii 1.0\nelement vertex 5\nend_header\n1 2\n", "PLY", id="ply-corrupt"),
    pytest.param("bad.stl", "solid x\nfacet normal\nendsolid\n", "STL|no triangles", id="stl-corrupt"),
    pytest.param("bad.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 8\nprop",
                 r"ends within its PLY header, before the end_header line is complete \(57 bytes: cut short\?\)",
                 id="ply-binary-header-cut"),
    pytest.param("bad.ply", "ply\nformat ascii 1.0\nelement vertex 3\nend_hea", "ends within its PLY header",
                 id="ply-ascii-header-cut"),
    pytest.param("bad.ply", BINARY_PLY[:BINARY_PLY.index(b"end_header\n") + 11 + 30],
                 r"ends in its vertex rows, before the rows its header announces: vertex rows 2 to 8 of 8 are "
                 r"missing \(the file ends 6 bytes into vertex row 2\), and all 6 faces after them: cut short\?",
                 id="ply-binary-cut-in-vertices"),
    # Faces of 6 and 4 corners, which trimesh does not read from binary PLY: still
    # the faces dropped are counted row by row.
    pytest.param("bad.ply", ply_bytes(*prism(), "<")[:-7], r"cannot read it as PLY \(.*\); the file ends before "
                 r"the rows its header announces: face rows 8 to 8 of 8 are missing \(1 of 8 faces dropped; the "
                 r"file ends 10 bytes into face row 8\)", id="ply-binary-mixed-faces-cut"),
    pytest.param("bad.xyz", "1 2 3\n", "not a mesh format", id="wrong-suffix"),
    pytest.param("missing.obj", None, "no such file", id="missing"),
])
def test_unreadable_meshes(trimesh, tmp_path, name, content, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(files.LoadError, match=message) as info:
        files.load_mesh(path)
    assert str(path) in str(info.value) and "\n" not in str(info.value)


def vector_area(vertices, triangles):
    """The sum of the triangles' area vectors: any split of the same faces gives the same."""
    a, b, c = (vertices[triangles[:, i]] for i in range(3))
    return 0.5 * np.cross(b - a, c - a).sum(axis=0)


def cut_in_last_line(path, faces):
    """Cuts the file four bytes into its last line, as an interrupted copy
    would; returns how many faces are left whole and the cut line's number."""
    data = path.read_bytes().rstrip(b"\n")
    start = data.rfind(b"\n") + 1
    path.write_bytes(data[:start + 4])
    return len(faces) - 1, {"line": data.count(b"\n") + 1}


def cut_binary(into_row):
    """Cuts a binary PLY file ``into_row`` bytes into its last face row
    (0: just before it, -1: just before the one before)."""
    def cut(path, faces):
        row = 1 + 4 * len(faces[-1])  # a uchar count and int corners
        dropped = 1 if into_row >= 0 else 2
        size = len(path.read_bytes()) - dropped * row + max(into_row, 0)
        path.write_bytes(path.read_bytes()[:size])
        return len(faces) - dropped, {"kept": len(faces) - dropped, "into": into_row}
    return cut


# (writer, base of the prism, how to cut it, the warning; {n}: the faces announced)
TRUNCATED = [
    pytest.param("obj", L_SHAPE, cut_in_last_line, r"dropped line {line} \('f \d+'\): faces with fewer than three "
                 r"corners \(the file ends in the middle of it", id="obj"),
    pytest.param("ply-ascii", L_SHAPE, cut_in_last_line, r"face rows {n} to {n} of {n} \(lines {line} to {line}\) "
                 r"are missing", id="ply-ascii"),
    pytest.param("ply-binary", DART, cut_binary(9), r"the file ends before the rows its header announces: face rows "
                 r"{n} to {n} of {n} are missing \(1 of {n} faces dropped; the file ends 9 bytes into face row {n}\); "
                 r"read what is there", id="ply-binary-in-a-row"),
    pytest.param("ply-binary", DART, cut_binary(0), r"face rows {n} to {n} of {n} are missing \(1 of {n} faces "
                 r"dropped; the file ends after face row {kept}\)", id="ply-binary-between-rows"),
    pytest.param("ply-binary-big-endian", DART, cut_binary(-1), r"face rows {kept_1} to {n} of {n} are missing "
                 r"\(2 of {n} faces dropped; the file ends after face row {kept}\)", id="ply-binary-big-endian"),
]


@pytest.mark.parametrize("kind, base, cut, message", TRUNCATED)
def test_truncated_mesh_reads_with_a_warning(trimesh, tmp_path, kind, base, cut, message):
    vertices, faces = prism(base)
    path = write(tmp_path / "prism", kind, vertices, faces)
    kept, where = cut(path, faces)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v, f = files.load_mesh(path)
    assert [w.category for w in caught] == [files.ReadWarning]
    assert re.search(message.format(n=len(faces), kept_1=kept + 1, **where), str(caught[0].message)), \
        str(caught[0].message)
    # The faces kept whole, however the reader splits them into triangles.
    np.testing.assert_array_equal(v, vertices)
    assert len(f) == len(triangles(faces[:kept]))
    np.testing.assert_allclose(vector_area(v, f), vector_area(vertices, triangles(faces[:kept])), atol=1e-12)


def test_vertex_line_cut_short_is_an_error(trimesh, tmp_path):
    # trimesh would make every vertex two-dimensional.
    path = tmp_path / "cut.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1\nv 0 0 1\nf 1 2 4\n")
    with pytest.raises(files.LoadError, match=r"line 3 \('v 0 1'\) is a vertex with fewer than three"):
        files.load_mesh(path)


def binary_stl_bytes(tmp_path):
    vertices, faces = prism()
    return write(tmp_path / "whole", "stl-binary", vertices, faces).read_bytes()


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda tmp: binary_stl_bytes(tmp)[:600], r"not a binary STL \(its header announces 20 "
                 r"triangles, 1084 bytes, but the file has 600: cut short\?\), nor a text one \(byte \d+ is "
                 r"not UTF-8\)", id="binary-cut-short"),
    pytest.param(lambda tmp: binary_stl_bytes(tmp) + b"\xff" * 7, r"but the file has 1091: bytes to spare",
                 id="binary-bytes-to-spare"),
    pytest.param(lambda tmp: b"\x00\xff junk" * 3, r"shorter than the 84-byte header\), nor a text one",
                 id="short-junk"),
    pytest.param(lambda tmp: b"facet normal 0 0 1\n" * 9, r"nor a text one \(it does not start with 'solid'",
                 id="text-without-solid"),
])
def test_broken_stl_names_the_fault(trimesh, tmp_path, make, message):
    # Before, trimesh took any binary STL of the wrong size for text and
    # ended on a missing encoding guesser: "No module named 'charset_normalizer'".
    path = tmp_path / "broken.stl"
    path.write_bytes(make(tmp_path))
    with pytest.raises(files.LoadError, match=message) as info:
        files.load_mesh(path)
    assert "module" not in str(info.value)


# ---------------------------------------------------------------- polygons

SQUARE_HOLE = {"type": "Polygon", "coordinates": [
    [[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]],       # exterior, counter-clockwise
    [[1, 1], [1, 2], [2, 2], [2, 1], [1, 1]]]}      # hole, clockwise


@pytest.mark.parametrize("document", [
    pytest.param(SQUARE_HOLE, id="polygon-with-hole"),
    pytest.param({"type": "Feature", "properties": {}, "geometry": SQUARE_HOLE}, id="feature"),
    pytest.param({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": SQUARE_HOLE},
        {"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [9, 9]}},
        {"type": "Feature", "properties": {}, "geometry": {"type": "MultiPolygon", "coordinates": [
            [[[10, 0, 5.0], [13, 0, 5.0], [13, 2, 5.0], [10, 0, 5.0]]],   # with altitudes
            [[[20, 0], [21, 0], [21, 1], [20, 1]]]]}}]},                   # ring left open
        id="collection-multipolygon-altitude"),
])
def test_geojson_area(tmp_path, document):
    path = tmp_path / "shape.geojson"
    path.write_text(json.dumps(document))
    v, s = files.load_polygon(path)
    features = document.get("features") or [document]
    oracle = sum(geojson_shape(f.get("geometry", f)).area for f in features
                 if f.get("geometry", f)["type"] != "Point")
    assert geometry.signed_area(v, s) == pytest.approx(oracle)
    assert grid_measure(v, s, 64) == pytest.approx(oracle, rel=1e-9)


@pytest.mark.parametrize("name", ["che_110m", "jpn_50m", "lso_10m", "zaf_10m_mainland_hole"])
def test_json_loops_files(name):
    # The files' loops run clockwise: repaired, the grid covers their area.
    path = DATA / "polygons" / f"{name}.json"
    document = json.loads(path.read_text())
    oracle = sum(shapely.Polygon(loop).area * (1 if i == 0 or name != "zaf_10m_mainland_hole" else -1)
                 for i, loop in enumerate(document["loops"]))
    with pytest.warns(geometry.OrientationWarning, match="outer loops run clockwise"):
        v, s = files.load_polygon(path, fix_orientation=True)
    assert grid_measure(v, s, 128) == pytest.approx(oracle, rel=1e-9)


# The shared loop files as GeoJSON, each ring in its role: South Africa's
# second loop is its hole (Lesotho); every other loop is a polygon of its own.
HOLES = {"zaf_10m_mainland_hole": 1}
RING_WINDINGS = {
    "as-stored": lambda i, ring: ring,                 # exteriors clockwise, holes counter-clockwise
    "rfc-7946": lambda i, ring: ring[::-1],            # exteriors counter-clockwise, holes clockwise
    "all-clockwise": lambda i, ring: ring if i == 0 else ring[::-1],
}


def geojson_of_loops(name, winding):
    loops = [np.asarray(loop) for loop in json.loads((DATA / "polygons" / f"{name}.json").read_text())["loops"]]
    holes = HOLES.get(name, 0)
    polygons = [[loops[0], *loops[len(loops) - holes:]]] if holes else [[loop] for loop in loops]
    closed = [[np.vstack([r, r[:1]]).tolist() for r in (winding(i, ring) for i, ring in enumerate(polygon))]
              for polygon in polygons]
    return {"type": "Feature", "properties": {"name": name},
            "geometry": {"type": "MultiPolygon", "coordinates": closed}}


@pytest.mark.parametrize("winding", list(RING_WINDINGS))
@pytest.mark.parametrize("name", ["che_110m", "jpn_50m", "lso_10m", "zaf_10m_mainland_hole", "aus_10m_mainland"])
def test_geojson_rings_oriented_by_role(tmp_path, name, winding):
    # Whatever way the rings run, exteriors count positive and holes negative.
    document = geojson_of_loops(name, RING_WINDINGS[winding])
    path = tmp_path / f"{name}.geojson"
    path.write_text(json.dumps(document))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        v, s = files.load_polygon(path)
    oracle = geojson_shape(document["geometry"]).area
    assert geometry.signed_area(v, s) == pytest.approx(oracle, rel=1e-12)
    assert grid_measure(v, s, 128) == pytest.approx(oracle, rel=1e-9)


WORLD = DATA / "polygons" / "world_110m.geojson"


def test_world_features_oriented_by_role():
    # 177 countries, their rings clockwise as Natural Earth stores them: each
    # feature's shoelace area is positive and equals shapely's.
    from kel.files.fill import orient
    from kel.files.geojson import read_json

    document = json.loads(WORLD.read_text())
    features = read_json(WORLD)
    assert len(features) == len(document["features"]) == 177
    wrong = []
    for feature, source in zip(features, document["features"]):
        loops = [loop for shape in feature.shapes for loop in orient(shape)]
        area = geometry.signed_area(*files.loops_to_soup(loops))
        if area != pytest.approx(geojson_shape(source["geometry"]).area, rel=1e-9):
            wrong.append((feature.properties["NAME"], area))
    assert not wrong
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        v, s = files.load_polygon(WORLD)
    total = sum(geojson_shape(f["geometry"]).area for f in document["features"])
    assert geometry.signed_area(v, s) == pytest.approx(total, rel=1e-12)


@pytest.mark.parametrize("features, area, notes", [
    pytest.param("merge", 16 + 16, [], id="merge-counts-overlap-twice"),
    pytest.param("union", 16 + 16 - 4, ["united 2 overlapping shapes"], id="union-counts-it-once"),
])
def test_feature_collection_merge_or_union(tmp_path, features, area, notes):
    squares = [[[[x, 0], [x + 4, 0], [x + 4, 4], [x, 4], [x, 0]]] for x in (0, 3)]
    document = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": c}}
        for c in squares]}
    path = tmp_path / "two.geojson"
    path.write_text(json.dumps(document))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v, s = files.load_polygon(path, features=features)
    assert [str(w.message).split(": ", 1)[1].split(",")[0] for w in caught] == notes
    assert all(issubclass(w.category, files.RepairNote) for w in caught)
    assert geometry.signed_area(v, s) == pytest.approx(area)
    grid = kel.voxelize(geometry.normalize(v, 0.1)[0], s, (32, 32))
    assert grid.max() == pytest.approx(2.0 if features == "merge" else 1.0)


@pytest.mark.parametrize("text, message", [
    pytest.param("{", "not a readable JSON", id="broken-json"),
    pytest.param('{"type": "LineString", "coordinates": [[0, 0], [1, 1]]}', "no Polygon", id="no-polygon"),
    pytest.param('{"loops": [[[0, 0], [1, 0]]]}', "holds no polygon", id="too-short"),
    pytest.param('{"loops": [[[0, 0], [1, "a"], [1, 1]]]}', "not a list of", id="not-numbers"),
    pytest.param('{"loops": [[0, 1, 2]]}', "not a list of", id="flat-list"),
    pytest.param('{"something": 1}', "neither GeoJSON", id="unknown-json"),
    pytest.param('{"loops": [[[0, 0], [1, 0], [1, NaN]]]}', "non-finite", id="nan"),
])
def test_unreadable_polygons(tmp_path, text, message):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(files.LoadError, match=message) as info:
        files.load_polygon(path)
    assert str(path) in str(info.value)


def test_load_dispatches_on_suffix(tmp_path):
    vertices, faces = prism()
    mesh = write(tmp_path / "p", "off", vertices, faces)
    poly = tmp_path / "p.json"
    poly.write_text(json.dumps({"loops": [[[0, 0], [1, 0], [0, 1]]]}))
    assert files.load(mesh)[0].shape[1] == 3
    assert files.load(poly)[0].shape[1] == 2
    with pytest.raises(files.LoadError, match="unknown format '.txt'"):
        files.load(tmp_path / "p.txt")


def test_polygons_and_off_need_no_trimesh(tmp_path, monkeypatch):
    # A None entry makes `import trimesh` fail, as if it were not installed.
    monkeypatch.setitem(sys.modules, "trimesh", None)
    vertices, faces = prism()
    assert len(files.load_mesh(write(tmp_path / "p", "off", vertices, faces))[1]) == len(triangles(faces))
    with pytest.raises(files.MissingDependencyError, match=r'pip install "kel_ext\[io\]"'):
        files.load_mesh(write(tmp_path / "p", "obj", vertices, faces))
