"""Filled outlines of an SVG drawing as closed loops.

Reads ``<path>`` (every command of the path data: M L H V C S Q T A Z, absolute
and relative), ``<polygon>``, ``<polyline>``, ``<rect>`` (rounded corners
too), ``<circle>`` and ``<ellipse>`` elements, with the ``transform``
attributes of the elements and of the groups around them. Curves and arcs are
flattened to segments that stay within a tolerance of the curve. Each subpath
becomes one loop, closed as SVG closes it for filling; elements with
``fill="none"`` (outlines drawn only as strokes) and the content of ``<defs>``,
``<clipPath>``, ``<mask>``, ``<marker>``, ``<pattern>`` and ``<symbol>`` are
skipped. Each element keeps its ``fill-rule`` (attribute or style, inherited
from the groups around it), which says how its subpaths fill it. The y axis is
turned to point up, so that pictures of the result are upright. Only the
standard library's XML parser is used.

Malformed input is an error naming what is wrong, never a different shape:
svgelements, which reads the same elements, silently cuts path data at a bad
number or command, reads an arc flag "2" as another arc, draws a <rect>
without a width one unit wide and skips a transform it cannot read.
"""

from __future__ import annotations

import math
import re
import xml.etree.ElementTree as ET
from collections.abc import Iterator
from pathlib import Path

import numpy as np

from ._checks import MAX_COORDINATE
from .fill import Shape

__all__ = ["SvgError", "parse_path", "read_svg", "read_svg_shapes"]

#: Default flattening tolerance, relative to the drawing's largest extent.
RELATIVE_TOLERANCE = 1e-4

_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_SEPARATORS = re.compile(r"[\s,]*")
_TRANSFORM = re.compile(r"\s*(matrix|translate|scale|rotate|skewX|skewY)\s*\(([^)]*)\)\s*,?")
_LENGTH = re.compile(r"\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*([a-z%]*)\s*$")
#: CSS pixels per unit.
_UNITS = {"": 1.0, "px": 1.0, "in": 96.0, "cm": 96.0 / 2.54, "mm": 96.0 / 25.4, "pt": 96.0 / 72.0, "pc": 16.0}
_NOT_RENDERED = {"defs", "clipPath", "mask", "marker", "pattern", "symbol", "metadata", "title", "desc", "style"}

# A subpath before flattening: its start point and its curves, each a command
# letter and absolute points: ("L", end), ("Q", control, end),
# ("C", control1, control2, end), ("A", (rx, ry), (angle, large, sweep), end).
Point = tuple[float, float]
Curve = tuple
Subpath = tuple[Point, list[Curve]]


class SvgError(ValueError):
    """An SVG file or path string that cannot be read."""


class _Scanner:
    """Reads the numbers, flags and command letters of path data in order."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.pos = 0

    def _skip(self) -> None:
        self.pos = _SEPARATORS.match(self.text, self.pos).end()  # type: ignore[union-attr]

    def done(self) -> bool:
        self._skip()
        return self.pos >= len(self.text)

    def command(self) -> str | None:
        self._skip()
        if self.pos < len(self.text) and self.text[self.pos].isalpha():
            self.pos += 1
            return self.text[self.pos - 1]
        return None

    def has_number(self) -> bool:
        self._skip()
        return self.pos < len(self.text) and self.text[self.pos] in "+-.0123456789"

    def number(self) -> float:
        self._skip()
        m = _NUMBER.match(self.text, self.pos)
        if m is None:
            found = self.text[self.pos:self.pos + 10] or "the end"
            raise SvgError(f"path data: expected a number at character {self.pos}, found {found!r}")
        self.pos = m.end()
        return float(m.group())

    def flag(self) -> bool:
        # Arc flags are single digits and need no separator: "a1 1 0 011 1" is valid.
        self._skip()
        if self.pos >= len(self.text) or self.text[self.pos] not in "01":
            raise SvgError(f"path data: expected an arc flag (0 or 1) at character {self.pos}")
        self.pos += 1
        return self.text[self.pos - 1] == "1"


def parse_path(d: str) -> list[Subpath]:
    """The subpaths of SVG path data, with every point made absolute."""
    scan = _Scanner(d)
    subpaths: list[Subpath] = []
    curves: list[Curve] = []
    x = y = 0.0
    start = (0.0, 0.0)
    previous = ""  # the last command letter, for S and T
    last_control = (0.0, 0.0)  # second control point of the last C/S, or control of Q/T
    command = None
    while not scan.done():
        letter = scan.command()
        if letter is None:
            if command is None:
                raise SvgError("path data must start with a moveto command (M or m)")
            # Repeated arguments repeat the command; after a moveto they are linetos.
            letter = {"M": "L", "m": "l"}.get(command, command)
        elif letter not in "MmLlHhVvCcSsQqTtAaZz":
            raise SvgError(f"path data: unknown command {letter!r}")
        if command is None and letter not in "Mm":
            raise SvgError("path data must start with a moveto command (M or m)")
        command = letter
        relative = letter.islower()
        upper = letter.upper()
        dx, dy = (x, y) if relative else (0.0, 0.0)

        if upper == "Z":
            curves.append(("L", start))
            x, y = start
            previous = "Z"
            continue
        if upper == "M":
            if curves:
                subpaths.append((start, curves))
            curves = []
            x, y = scan.number() + dx, scan.number() + dy
            start = (x, y)
            previous = "M"
            continue
        if previous == "Z":
            # Drawing on after a closepath starts a new subpath at the same point.
            subpaths.append((start, curves))
            curves = []
        if upper == "L":
            x, y = scan.number() + dx, scan.number() + dy
            curves.append(("L", (x, y)))
        elif upper == "H":
            x = scan.number() + dx
            curves.append(("L", (x, y)))
        elif upper == "V":
            y = scan.number() + dy
            curves.append(("L", (x, y)))
        elif upper in "CSQT":
            cubic = upper in "CS"
            if upper in "CQ":
                controls = [(scan.number() + dx, scan.number() + dy)]
            elif previous in (("C", "S") if cubic else ("Q", "T")):
                # A smooth curve after one of its kind reflects the last control point.
                controls = [(2 * x - last_control[0], 2 * y - last_control[1])]
            else:
                controls = [(x, y)]
            if cubic:
                controls.append((scan.number() + dx, scan.number() + dy))
            x, y = scan.number() + dx, scan.number() + dy
            curves.append(("C" if cubic else "Q", *controls, (x, y)))
            last_control = controls[-1]
        else:  # A
            rx, ry, angle = scan.number(), scan.number(), scan.number()
            large, sweep = scan.flag(), scan.flag()
            x, y = scan.number() + dx, scan.number() + dy
            curves.append(("A", (rx, ry), (angle, large, sweep), (x, y)))
        previous = upper
    if curves:
        subpaths.append((start, curves))
    return subpaths


# -------------------------------------------------------------- flattening


def _bezier_steps(bound: float, tolerance: float) -> int:
    # A chord over a parameter step h strays at most h^2/8 * max|B''| from the curve.
    return max(1, min(10000, math.ceil(math.sqrt(bound / (8.0 * tolerance)))))


def _quadratic(p0: Point, c: Point, p1: Point, tolerance: float) -> np.ndarray:
    second = 2.0 * math.hypot(p0[0] - 2 * c[0] + p1[0], p0[1] - 2 * c[1] + p1[1])
    t = np.linspace(0.0, 1.0, _bezier_steps(second, tolerance) + 1)[1:, None]
    return (1 - t) ** 2 * np.array(p0) + 2 * (1 - t) * t * np.array(c) + t**2 * np.array(p1)


def _cubic(p0: Point, c1: Point, c2: Point, p1: Point, tolerance: float) -> np.ndarray:
    second = 6.0 * max(math.hypot(p0[0] - 2 * c1[0] + c2[0], p0[1] - 2 * c1[1] + c2[1]),
                       math.hypot(c1[0] - 2 * c2[0] + p1[0], c1[1] - 2 * c2[1] + p1[1]))
    t = np.linspace(0.0, 1.0, _bezier_steps(second, tolerance) + 1)[1:, None]
    return ((1 - t) ** 3 * np.array(p0) + 3 * (1 - t) ** 2 * t * np.array(c1)
            + 3 * (1 - t) * t**2 * np.array(c2) + t**3 * np.array(p1))


def _arc(p0: Point, radii: Point, flags: tuple, p1: Point, tolerance: float) -> np.ndarray:
    """Points along an elliptical arc given by its end points (the
    conversion to centre and angles of the SVG implementation notes)."""
    end = np.array([p1])
    if p0 == p1:
        return np.empty((0, 2))
    rx, ry = abs(radii[0]), abs(radii[1])
    if rx == 0.0 or ry == 0.0:
        return end
    phi = math.radians(flags[0])
    large, sweep = flags[1], flags[2]
    cos_phi, sin_phi = math.cos(phi), math.sin(phi)
    hx, hy = (p0[0] - p1[0]) / 2, (p0[1] - p1[1]) / 2
    x1 = cos_phi * hx + sin_phi * hy
    y1 = -sin_phi * hx + cos_phi * hy
    # Radii too small to join the end points grow just enough.
    grow = (x1 / rx) ** 2 + (y1 / ry) ** 2
    if grow > 1.0:
        rx, ry = rx * math.sqrt(grow), ry * math.sqrt(grow)
    num = (rx * ry) ** 2 - (rx * y1) ** 2 - (ry * x1) ** 2
    den = (rx * y1) ** 2 + (ry * x1) ** 2
    if den == 0.0 or not math.isfinite(num):
        # End points too close together for their offsets' squares (1e-300
        # apart), or radii too large for the radii's: a tiny step either way,
        # drawn as the line it looks like.
        return end
    k = math.sqrt(max(0.0, num / den))
    if large == sweep:
        k = -k
    cx1, cy1 = k * rx * y1 / ry, -k * ry * x1 / rx
    cx = cos_phi * cx1 - sin_phi * cy1 + (p0[0] + p1[0]) / 2
    cy = sin_phi * cx1 + cos_phi * cy1 + (p0[1] + p1[1]) / 2
    ux, uy = (x1 - cx1) / rx, (y1 - cy1) / ry
    vx, vy = (-x1 - cx1) / rx, (-y1 - cy1) / ry
    theta = math.atan2(uy, ux)
    delta = math.atan2(ux * vy - uy * vx, ux * vx + uy * vy)
    if not sweep and delta > 0:
        delta -= 2 * math.pi
    elif sweep and delta < 0:
        delta += 2 * math.pi
    r = max(rx, ry)
    # A chord of angle a strays r * (1 - cos(a / 2)) from the circle of radius r.
    step = 2.0 * math.acos(1.0 - tolerance / r) if tolerance < r else math.pi / 2
    n = max(1, min(10000, math.ceil(abs(delta) / step)))
    t = theta + delta * np.arange(1, n + 1) / n
    ex, ey = rx * np.cos(t), ry * np.sin(t)
    points = np.stack([cx + cos_phi * ex - sin_phi * ey, cy + sin_phi * ex + cos_phi * ey], axis=1)
    points[-1] = p1  # exactly the end point, so that the next curve joins
    return points


def flatten(subpath: Subpath, tolerance: float) -> np.ndarray:
    """#P by 2 points along a subpath, starting with its start point."""
    start, curves = subpath
    out = [np.array([start])]
    current = start
    for curve in curves:
        kind, end = curve[0], curve[-1]
        if kind == "L":
            out.append(np.array([end]))
        elif kind == "Q":
            out.append(_quadratic(current, curve[1], end, tolerance))
        elif kind == "C":
            out.append(_cubic(current, curve[1], curve[2], end, tolerance))
        else:
            out.append(_arc(current, curve[1], curve[2], end, tolerance))
        current = end
    return np.concatenate(out)


def _control_points(subpath: Subpath) -> Iterator[Point]:
    start, curves = subpath
    yield start
    for curve in curves:
        if curve[0] == "A":
            yield curve[-1]
        else:
            yield from curve[1:]


# ------------------------------------------------------------ the document


def _transform(text: str | None) -> np.ndarray:
    """The 3x3 matrix of a transform attribute."""
    m = np.eye(3)
    text = (text or "").strip()
    pos = 0
    while pos < len(text):
        match = _TRANSFORM.match(text, pos)
        if match is None:
            raise SvgError(f"cannot read the transform {text!r}")
        pos = match.end()
        kind = match.group(1)
        args = [float(a) for a in _NUMBER.findall(match.group(2))]
        expected = {"matrix": (6,), "translate": (1, 2), "scale": (1, 2), "rotate": (1, 3),
                    "skewX": (1,), "skewY": (1,)}[kind]
        if len(args) not in expected:
            raise SvgError(f"cannot read the transform {match.group().strip()!r}")
        t = np.eye(3)
        if kind == "matrix":
            a, b, c, d, e, f = args
            t = np.array([[a, c, e], [b, d, f], [0, 0, 1.0]])
        elif kind == "translate":
            t[0, 2], t[1, 2] = args[0], args[1] if len(args) > 1 else 0.0
        elif kind == "scale":
            t[0, 0], t[1, 1] = args[0], args[1] if len(args) > 1 else args[0]
        elif kind == "rotate":
            a = math.radians(args[0])
            t[:2, :2] = [[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]]
            if len(args) == 3:
                cx, cy = args[1], args[2]
                t[:2, 2] = np.array([cx, cy]) - t[:2, :2] @ np.array([cx, cy])
        elif kind == "skewX":
            t[0, 1] = math.tan(math.radians(args[0]))
        else:
            t[1, 0] = math.tan(math.radians(args[0]))
        m = m @ t
    return m


def _length(element: ET.Element, name: str, default: float | None = 0.0) -> float:
    text = element.get(name)
    if text is None or not text.strip() or text.strip() == "auto":
        if default is None:
            raise SvgError(f"<{_tag(element)}> needs the attribute {name}")
        return default
    m = _LENGTH.match(text)
    if m is None or m.group(2) not in _UNITS:
        raise SvgError(f"<{_tag(element)}>: cannot read the length {name}={text!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]


def _optional_length(element: ET.Element, name: str) -> float | None:
    text = element.get(name)
    return None if text is None or text.strip() in ("", "auto") else _length(element, name)


def _tag(element: ET.Element) -> str:
    return element.tag.rsplit("}", 1)[-1] if isinstance(element.tag, str) else ""


def _presentation(element: ET.Element, name: str, inherited: str) -> str:
    """A presentation attribute such as fill: the style's declaration, else
    the attribute, else the inherited value."""
    value = element.get(name, inherited).strip()
    for item in element.get("style", "").split(";"):
        key, _, declared = item.partition(":")
        if key.strip() == name:
            value = declared.strip()
    return inherited if value == "inherit" else value


def _element_data(element: ET.Element) -> str | None:
    """Path data equivalent to a shape element (None for elements without area)."""
    tag = _tag(element)
    if tag == "path":
        return element.get("d", "")
    if tag in ("polygon", "polyline"):
        numbers = _NUMBER.findall(element.get("points", ""))
        if len(numbers) < 6:
            return None
        pairs = [f"{numbers[i]},{numbers[i + 1]}" for i in range(0, len(numbers) - 1, 2)]
        return "M" + " L".join(pairs) + " Z"
    if tag == "rect":
        x, y = _length(element, "x"), _length(element, "y")
        w, h = _length(element, "width", None), _length(element, "height", None)
        if w <= 0 or h <= 0:
            return None
        # A corner radius given on one axis only applies to both.
        given_x, given_y = _optional_length(element, "rx"), _optional_length(element, "ry")
        cx = given_x if given_x is not None else (given_y or 0.0)
        cy = given_y if given_y is not None else cx
        cx, cy = min(cx, w / 2), min(cy, h / 2)
        if cx <= 0 or cy <= 0:
            return f"M{x},{y} H{x + w} V{y + h} H{x} Z"
        return (f"M{x + cx},{y} H{x + w - cx} A{cx},{cy} 0 0 1 {x + w},{y + cy} "
                f"V{y + h - cy} A{cx},{cy} 0 0 1 {x + w - cx},{y + h} H{x + cx} "
                f"A{cx},{cy} 0 0 1 {x},{y + h - cy} V{y + cy} A{cx},{cy} 0 0 1 {x + cx},{y} Z")
    if tag in ("circle", "ellipse"):
        ox, oy = _length(element, "cx"), _length(element, "cy")
        if tag == "circle":
            rx = ry = _length(element, "r", None)
        else:
            rx, ry = _length(element, "rx", None), _length(element, "ry", None)
        if rx <= 0 or ry <= 0:
            return None
        return (f"M{ox + rx},{oy} A{rx},{ry} 0 0 1 {ox},{oy + ry} A{rx},{ry} 0 0 1 {ox - rx},{oy} "
                f"A{rx},{ry} 0 0 1 {ox},{oy - ry} A{rx},{ry} 0 0 1 {ox + rx},{oy} Z")
    return None


#: Deepest nesting of elements read; deeper files are refused rather than
#: run out of stack.
MAX_NESTING = 256


def _shapes(element: ET.Element, matrix: np.ndarray, fill: str,
            rule: str, depth: int = 0) -> Iterator[tuple[list[Subpath], np.ndarray, str]]:
    if _tag(element) in _NOT_RENDERED:
        return
    if depth > MAX_NESTING:
        raise SvgError(f"elements nested more than {MAX_NESTING} deep")
    matrix = matrix @ _transform(element.get("transform"))
    fill = _presentation(element, "fill", fill)
    rule = _presentation(element, "fill-rule", rule)
    if rule not in ("nonzero", "evenodd"):
        raise SvgError(f"<{_tag(element)}>: unknown fill-rule {rule!r} (nonzero or evenodd)")
    data = _element_data(element)
    if data is not None and fill != "none":
        try:
            yield parse_path(data), matrix, rule
        except SvgError as e:
            ident = element.get("id")
            raise SvgError(f"<{_tag(element)}{' id=' + repr(ident) if ident else ''}> {e}") from None
    for child in element:
        yield from _shapes(child, matrix, fill, rule, depth + 1)


def read_svg(path: str | Path, tolerance: float | None = None,
             relative_tolerance: float = RELATIVE_TOLERANCE) -> list[np.ndarray]:
    """The filled outlines of an SVG file as closed loops (#P by 2 arrays, the
    closing point not repeated), y pointing up, each running as drawn; see
    `read_svg_shapes` for the tolerance."""
    return [loop for shape in read_svg_shapes(path, tolerance, relative_tolerance) for loop in shape.loops]


def read_svg_shapes(path: str | Path, tolerance: float | None = None,
                    relative_tolerance: float = RELATIVE_TOLERANCE) -> list[Shape]:
    """The filled elements of an SVG file, each a `Shape` of closed loops (as
    drawn, y pointing up) with its fill rule.

    ``tolerance`` bounds the distance between a curve and its segments, in the
    drawing's units after its transforms; when it is None, that bound is
    ``relative_tolerance`` times the drawing's largest extent (measured over
    end and control points).
    """
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        raise SvgError(f"not a readable SVG file (XML error: {e})") from None
    if _tag(root) != "svg":
        raise SvgError(f"not an SVG file (its root element is <{_tag(root)}>)")
    shapes = list(_shapes(root, np.eye(3), "black", "nonzero"))
    with np.errstate(over="ignore", invalid="ignore"):
        corners = [m[:2, :2] @ np.array(p) + m[:2, 2] for subpaths, m, _ in shapes for sp in subpaths
                   for p in _control_points(sp)]
        if not corners:
            return []
        largest = float(np.abs(np.array(corners)).max())
    # Beyond this the curves' and the fit's arithmetic overflow.
    if not largest <= MAX_COORDINATE:
        raise SvgError(f"coordinates of size {largest:g} (after transforms) are out of range; "
                       f"they must lie within +-{MAX_COORDINATE:g}")
    if tolerance is None:
        extent = float(np.ptp(np.array(corners), axis=0).max())
        tolerance = relative_tolerance * extent if extent > 0 else relative_tolerance
    if not tolerance > 0:
        raise ValueError(f"tolerance must be positive, got {tolerance}")
    out = []
    for subpaths, m, rule in shapes:
        loops = []
        linear = m[:2, :2]
        # Flatten before the transform, with the tolerance shrunk by the
        # transform's largest stretch so that it holds afterwards.
        stretch = float(np.linalg.norm(linear, 2)) or 1.0
        for sp in subpaths:
            points = flatten(sp, tolerance / stretch) @ linear.T + m[:2, 2]
            # Drop repeated points (a closing "Z" back onto the start, for one).
            keep = np.any(points != np.roll(points, 1, axis=0), axis=1)
            points = points[keep]
            if len(points) >= 3:
                loops.append(points * np.array([1.0, -1.0]))
        if loops:
            out.append(Shape(loops, rule))
    return out
