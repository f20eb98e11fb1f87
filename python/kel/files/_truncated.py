"""What trimesh reads without a word or not at all: faces of a cut-short OBJ
or ASCII PLY dropped, a cut-short binary PLY rejected for its "unexpected
length" (or read as a point cloud when cut between its vertices and faces),
and a cut-short binary STL taken for a text one (which then fails on a
missing encoding guesser rather than on the file). These look at the bytes
first, so that the loader can say what is wrong with the file: an error for
what cannot be read, otherwise what was dropped, for a warning once the rest
has been read."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

import numpy as np

from ._checks import LoadError

__all__ = ["check_obj", "check_stl", "repair_ply"]

# Records trimesh drops or misreads: a face with fewer than three corners, a
# vertex with fewer than three coordinates.
_SHORT_FACE = re.compile(rb"^f(?:[ \t]+\S+){0,2}[ \t]*\r?$", re.MULTILINE)
_SHORT_VERTEX = re.compile(rb"^v(?:[ \t]+\S+){0,2}[ \t]*\r?$", re.MULTILINE)
# A face corner numbered 0 (OBJ numbers vertices from 1; trimesh would take
# 0 for the last vertex).
_ZERO_CORNER = re.compile(rb"^f[ \t][^\n]*?(?<=[ \t])0(?=[/ \t\r\n]|$)", re.MULTILINE)


def _line_number(data: bytes, offset: int) -> int:
    return data.count(b"\n", 0, offset) + 1


def _quoted(data: bytes, offset: int) -> str:
    stop = data.find(b"\n", offset)
    line = data[offset:stop if stop >= 0 else len(data)]
    return repr(line.decode("utf-8", "replace").strip()[:40])


def _ending(data: bytes, last_line: int) -> str:
    """Why a dropped last line was cut: the file ends inside it."""
    lines = data.count(b"\n") + (0 if data.endswith(b"\n") else 1)
    return " (the file ends in the middle of it: cut short?)" if last_line == lines and \
        not data.endswith(b"\n") else ""


def check_obj(path: Path) -> str | None:
    """What trimesh will drop: face lines with fewer than three corners (None
    if there are none); rejects a vertex line it would misread (it makes
    every vertex two-dimensional)."""
    data = path.read_bytes()
    vertex = _SHORT_VERTEX.search(data)
    if vertex is not None:
        line = _line_number(data, vertex.start())
        raise LoadError(f"{path}: line {line} ({_quoted(data, vertex.start())}) is a vertex with fewer "
                        f"than three coordinates{_ending(data, line)}")
    zero = _ZERO_CORNER.search(data)
    if zero is not None:
        line = _line_number(data, zero.start())
        raise LoadError(f"{path}: line {line} ({_quoted(data, zero.start())}) refers to vertex 0; OBJ numbers "
                        "vertices from 1 (and from -1 backwards)")
    faces = [m.start() for m in _SHORT_FACE.finditer(data)]
    if not faces:
        return None
    lines = [_line_number(data, offset) for offset in faces]
    listed = ", ".join(map(str, lines[:10])) + (f" and {len(lines) - 10} more" if len(lines) > 10 else "")
    return (f"dropped line{'s' if len(lines) > 1 else ''} {listed} "
            f"({_quoted(data, faces[-1])}{'' if len(lines) == 1 else ', ...'}): "
            f"faces with fewer than three corners{_ending(data, lines[-1])}")


_PLY_ELEMENT = re.compile(rb"^element[ \t]+(\S+)[ \t]+(\d+)[ \t]*\r?$", re.MULTILINE)


def repair_ply(path: Path) -> tuple[bytes, str] | None:
    """A PLY file that ends before the rows its header announces, with the
    counts of its header cut down to the complete rows it holds (a row cut in
    the middle is dropped), and what is missing; None for any other file,
    which trimesh reads as it is. A binary file cut in its header or its
    vertices is an error: its faces would refer to nothing."""
    data = path.read_bytes()
    if not data.startswith(b"ply"):
        return None
    end = data.find(b"end_header")
    body_start = data.find(b"\n", end) + 1 if end >= 0 else 0
    if body_start == 0:
        raise LoadError(f"{path}: the file ends within its PLY header, before the end_header line is "
                        f"complete ({len(data)} bytes: cut short?)")
    if b"format ascii" in data[:end]:
        return _repair_ascii_ply(path, data, body_start)
    match = re.search(rb"^format[ \t]+binary_(little|big)_endian\b", data[:end], re.MULTILINE)
    return _repair_binary_ply(path, data, body_start, match.group(1) == b"little") if match else None


def _repair_ascii_ply(path: Path, data: bytes, body_start: int) -> tuple[bytes, str] | None:
    header, body = data[:body_start], data[body_start:]
    elements = [(m.group(1).decode("ascii", "replace"), int(m.group(2)), m) for m in _PLY_ELEMENT.finditer(header)]
    rows = body.splitlines()
    _check_ascii_faces(path, elements, rows, data.count(b"\n", 0, body_start))
    while rows and not rows[-1].strip():
        rows.pop()
    if not body.endswith(b"\n") and rows:
        rows.pop()  # the file ends inside this row
        cut = 1
    else:
        cut = 0
    wanted = sum(count for _, count, _ in elements)
    if len(rows) >= wanted and not cut:
        return None
    header_lines = header.count(b"\n")
    available, missing, fixed = len(rows), [], header
    for name, count, match in reversed(elements):
        before = sum(c for _, c, m in elements if m.start() < match.start())
        kept = max(0, min(count, available - before))
        if kept < count:
            first = header_lines + before + kept + 1
            missing.append(f"{name} rows {kept + 1} to {count} of {count} (lines {first} to "
                           f"{header_lines + before + count})")
            fixed = fixed[:match.start(2)] + str(kept).encode() + fixed[match.end(2):]
    if not missing:
        return None
    _check_vertices_kept(path, elements, available, len(body))
    return (fixed + b"\n".join(rows) + b"\n",
            f"the file ends before the rows its header announces: {'; '.join(reversed(missing))} "
            "are missing; read what is there")


def _check_ascii_faces(path: Path, elements: list[tuple[str, int, re.Match[bytes]]], rows: list[bytes],
                       header_lines: int) -> None:
    """Rejects a face row whose corner count (its first number) is more
    than the file's vertices or than the numbers the row holds."""
    names = [name for name, _, _ in elements]
    if "face" not in names or "vertex" not in names:
        return
    vertices = elements[names.index("vertex")][1]
    before = sum(count for _, count, _ in elements[:names.index("face")])
    faces = rows[before:before + elements[names.index("face")][1]]
    # Only counts with as many digits as the vertex count can exceed it.
    wide = re.compile(rb"^[ \t]*(\d{%d,})" % len(str(vertices)))
    for i, row in enumerate(faces):
        m = wide.match(row)
        if m is None:
            continue
        corners = int(m.group(1))
        listed = len(row.split()) - 1
        if corners > vertices or corners > listed:
            what = f"the file has vertices ({vertices})" if corners > vertices else f"it lists ({listed})"
            raise LoadError(f"{path}: line {header_lines + before + i + 1}: face row {i + 1} claims {corners} "
                            f"corners, more than {what}")


def _check_vertices_kept(path: Path, elements: list[Any], available: int, size: int) -> None:
    """Rejects a file whose header announces more vertex rows than it holds
    when no face remains after them: its faces would refer to nothing."""
    counts = {e[0]: e[1] for e in elements}
    vertices, first = counts.get("vertex", 0), [e[0] for e in elements].index("vertex") if "vertex" in counts else 0
    before = sum(e[1] for e in elements[:first])
    if vertices == 0 or not counts.get("face") or available - before >= vertices:
        return
    held = max(0, available - before)
    beyond = f" (more rows than its {size} bytes can hold)" if vertices > size else ": cut short?"
    raise LoadError(f"{path}: its PLY header announces {vertices} vertex rows, and the file holds {held}; "
                    f"every row after them is missing{beyond}")


# PLY's scalar types (both spellings) as numpy's, without the byte order.
_PLY_TYPES = {"char": "i1", "uchar": "u1", "short": "i2", "ushort": "u2", "int": "i4", "uint": "u4",
              "float": "f4", "double": "f8", "int8": "i1", "uint8": "u1", "int16": "i2", "uint16": "u2",
              "int32": "i4", "uint32": "u4", "float32": "f4", "float64": "f8"}


def _ply_elements(header: bytes) -> list[tuple[str, int, re.Match[bytes], list[tuple[str, ...]]]] | None:
    """Each element of a PLY header: its name, its row count, the match of
    its line and its properties as (type,) or ("list", count type, item type);
    None when a type is unknown (trimesh is left to say so)."""
    elements: list[tuple[str, int, re.Match[bytes], list[tuple[str, ...]]]] = []
    for line in re.finditer(rb"^(element|property)[ \t]+(.*?)[ \t]*\r?$", header, re.MULTILINE):
        words = line.group(2).decode("ascii", "replace").split()
        if line.group(1) == b"element":
            count = _PLY_ELEMENT.match(header, line.start())
            if count is None:
                return None
            elements.append((words[0], int(words[1]), count, []))
        elif elements:
            kind = tuple(words[:3]) if words[:1] == ["list"] else tuple(words[:1])
            if len(words) < len(kind) + 1 or not all(t in _PLY_TYPES for t in kind[kind[0] == "list":]):
                return None
            elements[-1][3].append(kind)
    return elements


def _row_layout(data: bytes, offset: int, props: list[tuple[str, ...]],
                order: str) -> tuple[int, list[tuple[int, np.dtype[Any], int]]] | None:
    """The size of the row at byte ``offset`` and where its list lengths lie
    in it, with their values; None when the data ends before they are read."""
    size, lists = 0, []
    for prop in props:
        item = np.dtype(_PLY_TYPES[prop[-1]]).itemsize
        if prop[0] != "list":
            size += item
            continue
        head = np.dtype(order + _PLY_TYPES[prop[1]])
        if offset + size + head.itemsize > len(data):
            return None
        length = int(np.frombuffer(data, head, 1, offset + size)[0])
        lists.append((size, head, length))
        size += head.itemsize + length * item
    return size, lists


def _complete_rows(data: bytes, offset: int, count: int, props: list[tuple[str, ...]],
                   order: str) -> tuple[int, int]:
    """How many of an element's ``count`` rows starting at byte ``offset`` the
    data holds whole, and the byte after the last of them.

    Rows are taken in runs laid out like the run's first row: where each row
    of a run holds the first's list lengths, the next starts a stride further
    on, so checking those lengths at every stride checks the run exactly. A
    file of triangles is one run; other rows start new ones."""
    done, window = 0, 64
    while done < count:
        layout = _row_layout(data, offset, props, order)
        if layout is None:
            break  # the data ends before the row's list lengths
        stride, lists = layout
        if stride == 0:
            return count, offset  # rows of no properties take no bytes
        fit = min(count - done, (len(data) - offset) // stride, window if lists else count)
        if fit == 0:
            break
        run = fit
        if lists:
            block = np.frombuffer(data, np.uint8, fit * stride, offset).reshape(fit, stride)
            alike = np.ones(fit, dtype=bool)
            for at, head, length in lists:
                alike &= np.ascontiguousarray(block[:, at:at + head.itemsize]).view(head).ravel() == length
            run = fit if alike.all() else int(np.argmin(alike))  # at least the run's own first row
            window = window * 2 if run == window else 64
        done, offset = done + run, offset + run * stride
    return done, offset


def _walk(data: bytes, body_start: int, elements: list[tuple[str, int, re.Match[bytes], list[tuple[str, ...]]]],
          order: str) -> tuple[list[int], int]:
    """The complete rows of each element up to the first that is cut short,
    and the byte after the last complete row."""
    offset, kept = body_start, []
    for _, count, _, props in elements:
        rows, offset = _complete_rows(data, offset, count, props, order)
        kept.append(rows)
        if rows < count:
            break
    return kept, offset


def _repair_binary_ply(path: Path, data: bytes, body_start: int, little: bool) -> tuple[bytes, str] | None:
    header = data[:body_start]
    elements = _ply_elements(header)
    if elements is None:
        return None
    order = "<" if little else ">"
    kept, after = _walk(data, body_start, elements, order)
    if len(kept) == len(elements) and kept[-1] == elements[-1][1]:
        return None  # whole; bytes to spare are trimesh's to judge
    cut = len(kept) - 1
    name, count = elements[cut][0], elements[cut][1]
    vertices = next((e[1] for e in elements if e[0] == "vertex"), 0)
    layout = _row_layout(data, after, elements[cut][3], order)
    if name == "face" and layout is not None:
        # A row that does not fit because its corner count is absurd, rather
        # than a file cut short.
        corners = max((length for _, _, length in layout[1]), default=0)
        if corners > vertices:
            raise LoadError(f"{path}: face row {kept[cut] + 1} claims {corners} corners, more than the file "
                            f"has vertices ({vertices})")
    if len(data) > after:
        into = len(data) - after
        where = f"the file ends {into} byte{'s' if into > 1 else ''} into {name} row {kept[cut] + 1}"
    else:
        where = f"the file ends {f'after {name} row {kept[cut]}' if kept[cut] else f'before {name} row 1'}"
    if "vertex" not in [e[0] for e in elements[:cut]]:
        # Faces without their vertices are nothing to read.
        faces = next((e[1] for e in elements if e[0] == "face"), 0)
        raise LoadError(f"{path}: the file ends in its {name} rows, before the rows its header announces: "
                        f"{name} rows {kept[cut] + 1} to {count} of {count} are missing ({where})"
                        + (f", and all {faces} faces after them" if name != "face" and faces else "")
                        + ": cut short?")
    missing, fixed = [], header
    for i, (name, count, match, _) in reversed(list(enumerate(elements))):
        rows = kept[i] if i < len(kept) else 0
        if rows < count:
            missing.append(f"{name} rows {rows + 1} to {count} of {count}")
            fixed = fixed[:match.start(2)] + str(rows).encode() + fixed[match.end(2):]
    face_rows = [(e[1], kept[i] if i < len(kept) else 0) for i, e in enumerate(elements) if e[0] == "face"]
    dropped = "".join(f"{n - k} of {n} faces dropped; " for n, k in face_rows[:1])
    return (fixed + data[body_start:after],
            f"the file ends before the rows its header announces: {'; '.join(reversed(missing))} are "
            f"missing ({dropped}{where}); read what is there")


def check_stl(path: Path) -> None:
    """Rejects a file that is neither a binary STL (whose size its triangle
    count decides) nor a text one, saying what each reading finds wrong."""
    size = path.stat().st_size
    with open(path, "rb") as f:
        head = f.read(84)
    count = int.from_bytes(head[80:84], "little") if len(head) == 84 else 0
    if len(head) == 84 and size == 84 + 50 * count:
        return
    try:
        if path.read_bytes().decode("utf-8").lstrip().lower().startswith("solid"):
            return
        text_fault = "it does not start with 'solid'"
    except UnicodeDecodeError as e:
        text_fault = f"byte {e.start} is not UTF-8"
    if len(head) < 84:
        binary_fault = f"{size} bytes, shorter than the 84-byte header"
    else:
        announced = 84 + 50 * count
        state = "cut short" if size < announced else "bytes to spare"
        binary_fault = (f"its header announces {count} triangles, {announced} bytes, but the file "
                        f"has {size}: {state}?")
    raise LoadError(f"{path}: cannot read it as STL: not a binary STL ({binary_fault}), "
                    f"nor a text one ({text_fault})")
