"""What trimesh reads without a word: faces of a cut-short OBJ or ASCII PLY
dropped, and a cut-short binary STL taken for a text one (which then fails
on a missing encoding guesser rather than on the file). These look at the
bytes first, so that the loader can say what is wrong with the file: an
error for what cannot be read, otherwise what was dropped, for a warning
once the rest has been read."""

from __future__ import annotations

import re
from pathlib import Path

from ._checks import LoadError

__all__ = ["check_obj", "check_stl", "repair_ascii_ply"]

# Records trimesh drops or misreads: a face with fewer than three corners, a
# vertex with fewer than three coordinates.
_SHORT_FACE = re.compile(rb"^f(?:[ \t]+\S+){0,2}[ \t]*\r?$", re.MULTILINE)
_SHORT_VERTEX = re.compile(rb"^v(?:[ \t]+\S+){0,2}[ \t]*\r?$", re.MULTILINE)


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
    faces = [m.start() for m in _SHORT_FACE.finditer(data)]
    if not faces:
        return None
    lines = [_line_number(data, offset) for offset in faces]
    listed = ", ".join(map(str, lines[:10])) + (f" and {len(lines) - 10} more" if len(lines) > 10 else "")
    return (f"dropped line{'s' if len(lines) > 1 else ''} {listed} "
            f"({_quoted(data, faces[-1])}{'' if len(lines) == 1 else ', ...'}): "
            f"faces with fewer than three corners{_ending(data, lines[-1])}")


_PLY_ELEMENT = re.compile(rb"^element[ \t]+(\S+)[ \t]+(\d+)[ \t]*\r?$", re.MULTILINE)


def repair_ascii_ply(path: Path) -> tuple[bytes, str] | None:
    """An ASCII PLY file that ends before the rows its header announces, with
    the counts of its header cut down to the complete rows it holds (a row cut
    in the middle is dropped), and what is missing; None for any other file,
    which trimesh reads as it is."""
    data = path.read_bytes()
    end = data.find(b"end_header")
    if not data.startswith(b"ply") or end < 0 or b"format ascii" not in data[:end]:
        return None
    body_start = data.find(b"\n", end) + 1
    header, body = data[:body_start], data[body_start:]
    elements = [(m.group(1).decode("ascii", "replace"), int(m.group(2)), m) for m in _PLY_ELEMENT.finditer(header)]
    rows = body.splitlines()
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
    return (fixed + b"\n".join(rows) + b"\n",
            f"the file ends before the rows its header announces: {'; '.join(reversed(missing))} "
            "are missing; read what is there")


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
