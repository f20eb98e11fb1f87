"""SVG outlines: path commands against equivalent spellings, exact areas of
curved shapes, the flattening tolerance, transforms, and unreadable input."""

import math
import sys
import warnings

import numpy as np
import pytest

import kel
from kel import files, geometry
from kel.files.svg import SvgError, parse_path, read_svg


def svg(tmp_path, body, name="drawing.svg"):
    path = tmp_path / name
    path.write_text(f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">{body}</svg>')
    return path


def loops_of(tmp_path, body, tolerance=1e-3):
    return read_svg(svg(tmp_path, body), tolerance)


def area(loops):
    return sum(geometry.signed_area(loop, np.stack([np.arange(len(loop)), np.roll(np.arange(len(loop)), -1)], 1))
               for loop in loops)


# Pairs of path data that describe the same outline.
@pytest.mark.parametrize("d, same", [
    pytest.param("M10 10 L30 10 L30 20 Z", "m10,10 l20,0 l0,10 z", id="relative"),
    pytest.param("M10 10 L30 10 L30 20 Z", "M10 10 H30 V20 Z", id="h-v"),
    pytest.param("M10 10 L30 10 L30 20 Z", "M10 10 30 10 30 20 Z", id="implicit-lineto"),
    pytest.param("M10 10 L30 10 L30 20 Z", "m10 10 20 0 0 10z", id="implicit-relative-lineto"),
    pytest.param("M10 10 L30 10 L30 20 Z", "M10,10L30,10L30,20Z", id="no-spaces"),
    pytest.param("M10 10 L30 10 L30 20 Z", "M1e1 1E1 L3e+1 10 L30 2.0e1 Z", id="exponents"),
    pytest.param("M0 0 L2 0 L.5.5 Z", "M0 0 L2 0 L0.5 0.5 Z", id="packed-decimals"),
    pytest.param("M0 0 L5 0 L0 5 Z", "M0 0 l5-0 -5 5 Z", id="packed-signs"),
    pytest.param("M0 0 C0 10 10 10 10 0 C10 -10 20 -10 20 0 Z",
                 "M0 0 C0 10 10 10 10 0 S20 -10 20 0 Z", id="smooth-cubic"),
    pytest.param("M0 0 C0 10 10 10 10 0 C10 -10 20 -10 20 0 Z",
                 "m0 0 c0 10 10 10 10 0 s10 -10 10 0 z", id="smooth-cubic-relative"),
    pytest.param("M0 0 Q5 10 10 0 Q15 -10 20 0 Z", "M0 0 Q5 10 10 0 T20 0 Z", id="smooth-quadratic"),
    pytest.param("M0 0 Q5 10 10 0 Q15 -10 20 0 Z", "m0 0 q5 10 10 0 t10 0 z", id="smooth-quadratic-relative"),
    pytest.param("M0 0 L0 0 C0 0 5 5 10 0 Z", "M0 0 L0 0 S5 5 10 0 Z", id="s-after-line-uses-current-point"),
    pytest.param("M0 0 A10 10 0 0 1 20 0 Z", "m0 0 a10,10 0 0,1 20,0 z", id="arc-relative"),
    pytest.param("M0 0 A10 10 0 1 1 20 0 Z", "M0 0 A10 10 0 1120 0 Z", id="arc-packed-flags"),
    pytest.param("M0 0 A1 1 0 0 1 20 0 Z", "M0 0 A10 10 0 0 1 20 0 Z", id="arc-radii-grown"),
    pytest.param("M0 0 L10 0 L10 10 Z M20 0 L30 0 L30 10 Z", "M0 0 L10 0 L10 10 Z m20 0 l10 0 l0 10 z",
                 id="second-subpath-relative-to-first-start"),
    pytest.param("M0 0 L10 0 L10 10 Z L0 -10 L-10 -10 Z", "M0 0 L10 0 L10 10 Z M0 0 L0 -10 L-10 -10 Z",
                 id="drawing-on-after-close"),
])
def test_equivalent_path_data(d, same):
    a = [_flat(sp) for sp in parse_path(d)]
    b = [_flat(sp) for sp in parse_path(same)]
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_allclose(x, y, atol=1e-12)


def _flat(subpath):
    from kel.files.svg import flatten

    return flatten(subpath, 1e-3)


R = 10.0


@pytest.mark.parametrize("body, expected", [
    pytest.param('<rect x="5" y="5" width="20" height="10"/>', 200.0, id="rect"),
    pytest.param('<rect x="5" y="5" width="20" height="10" rx="3"/>', 200.0 - (4 - math.pi) * 9, id="rounded-rect"),
    pytest.param('<rect x="5" y="5" width="20" height="10" rx="3" ry="2"/>', 200.0 - (4 - math.pi) * 6,
                 id="rounded-rect-elliptic"),
    pytest.param(f'<circle cx="50" cy="50" r="{R}"/>', math.pi * R * R, id="circle"),
    pytest.param('<ellipse cx="50" cy="50" rx="20" ry="5"/>', math.pi * 100, id="ellipse"),
    pytest.param('<polygon points="0,0 4,0 4,3"/>', 6.0, id="polygon"),
    pytest.param('<polyline points="0,0 4,0 4,3"/>', 6.0, id="polyline-closed-for-filling"),
    pytest.param(f'<path d="M{-R} 0 A{R} {R} 0 0 1 {R} 0 Z"/>', math.pi * R * R / 2, id="half-disc-arc"),
    pytest.param(f'<path d="M{-R} 0 A{R} {R} 0 1 0 {R} 0 Z"/>', math.pi * R * R / 2, id="half-disc-other-side"),
    pytest.param('<path d="M0 0 A20 10 30 1 1 0 .001 Z"/>', math.pi * 200, id="rotated-ellipse-arc"),
    # Under a parabola y = 2 * 2t(1 - t) over [0, 2]: 2/3 * base * height.
    pytest.param('<path d="M0 0 Q1 2 2 0 Z"/>', 4.0 / 3.0, id="quadratic"),
    # x = 3t, y = 3h t(1 - t) with h = 4: the integral of y dx is 1.5 h.
    pytest.param('<path d="M0 0 C1 4 2 4 3 0 Z"/>', 6.0, id="cubic"),
    pytest.param('<g transform="translate(5 5) scale(2, 3)"><rect width="1" height="1"/></g>', 6.0,
                 id="group-transform"),
    pytest.param('<rect width="2" height="1" transform="rotate(30 5 5) skewX(20)"/>', 2.0, id="rotate-skew"),
    pytest.param('<rect width="2" height="1" transform="matrix(2 0 0 3 7 7)"/>', 12.0, id="matrix"),
    pytest.param('<rect width="2" height="1"/><rect width="2" height="1" fill="none"/>'
                 '<g style="fill:none"><rect width="9" height="9"/></g>'
                 '<defs><rect width="9" height="9"/></defs>', 2.0, id="unfilled-and-defs-skipped"),
    pytest.param('<rect width="1in" height="2.54cm"/>', 96.0 * 96.0, id="units"),
])
def test_areas(tmp_path, body, expected):
    loops = loops_of(tmp_path, body, tolerance=1e-6)
    # Orientation aside (y is turned up); flattening loses at most the
    # perimeter times the tolerance.
    assert abs(area(loops)) == pytest.approx(expected, rel=1e-6, abs=1e-4)


def bezier(points, t):
    t = np.asarray(t, dtype=np.float64)[:, None]
    p = [np.asarray(q, dtype=np.float64) for q in points]
    if len(p) == 3:
        return (1 - t) ** 2 * p[0] + 2 * (1 - t) * t * p[1] + t**2 * p[2]
    return (1 - t) ** 3 * p[0] + 3 * (1 - t) ** 2 * t * p[1] + 3 * (1 - t) * t**2 * p[2] + t**3 * p[3]


@pytest.mark.parametrize("tolerance", [0.1, 0.01, 0.001])
@pytest.mark.parametrize("d", [
    pytest.param("M0 0 Q1 4 2 0", id="quadratic"),
    pytest.param("M0 0 C0 6 3 -6 3 0", id="cubic"),
    pytest.param("M-10 0 A10 10 0 0 1 10 0", id="arc"),
])
def test_flattening_within_tolerance(tmp_path, tolerance, d):
    (loop,) = loops_of(tmp_path, f'<path d="{d}"/>', tolerance)
    loop = loop * [1, -1]  # back to the file's y
    s = np.linspace(0, 1, 101)[:, None]
    if "A" in d:
        # Every point on the circle, and every chord within the tolerance of it.
        assert np.abs(np.hypot(loop[:, 0], loop[:, 1]) - 10).max() < 1e-9
        chords = loop[:-1, None] * (1 - s) + loop[1:, None] * s
        assert (10 - np.hypot(chords[..., 0], chords[..., 1])).max() <= tolerance
    else:
        # Points at equal parameter steps, each chord within the tolerance of
        # the arc of curve it replaces (which bounds the distance to the curve).
        (start, pieces), = parse_path(d)
        control = [start, *pieces[0][1:]]
        n = len(loop) - 1
        np.testing.assert_allclose(loop, bezier(control, np.arange(n + 1) / n), atol=1e-12)
        for i in range(n):
            chord = loop[i] * (1 - s) + loop[i + 1] * s
            assert np.linalg.norm(chord - bezier(control, (i + s[:, 0]) / n), axis=1).max() <= tolerance
    # ... and not needlessly fine: ten times the tolerance takes fewer points.
    assert len(loops_of(tmp_path, f'<path d="{d}"/>', tolerance * 10)[0]) < len(loop)


def test_y_axis_turned_up(tmp_path):
    # Turning y up keeps the picture upright, so a square drawn counter-clockwise
    # on screen (down, right, up) is counter-clockwise with y up too.
    path = svg(tmp_path, '<path d="M0 0 V10 H10 V0 Z"/>')
    v, s = files.load_polygon(path)
    assert v[:, 1].max() <= 0 and geometry.signed_area(v, s) == pytest.approx(100.0)


def test_grid_of_an_svg_with_a_hole(tmp_path):
    # An even-odd drawing whose subpaths run the same way: the inner one is a
    # hole, with no flag and nothing to warn about.
    path = svg(tmp_path, '<path fill-rule="evenodd" d="M0 0 H40 V40 H0 Z M10 10 H30 V30 H10 Z"/>')
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        v, s = files.load_polygon(path)
    fitted, transform = geometry.normalize(v, 0.1)
    grid = kel.voxelize(fitted, s, (64, 64))
    assert grid.sum() * (2 / 64) ** 2 / transform.scale**2 == pytest.approx(1600 - 400)
    assert grid.min() >= -1e-12 and grid.max() <= 1 + 1e-12


def square(x, y, size, clockwise=False):
    """Path data of a square, clockwise or counter-clockwise as seen on screen."""
    return (f"M{x} {y} H{x + size} V{y + size} H{x} Z" if clockwise
            else f"M{x} {y} V{y + size} H{x + size} V{y} Z")


OUTER, INNER, CORE = square(0, 0, 40), square(10, 10, 20), square(15, 15, 10)
OUTER_CW, INNER_CW = square(0, 0, 40, True), square(10, 10, 20, True)


@pytest.mark.parametrize("body, area, united", [
    # nonzero (the default): directions as drawn, the whole turned over if negative.
    pytest.param(f'<path d="{OUTER}"/>', 1600, 0, id="nonzero-square"),
    pytest.param(f'<path d="{OUTER_CW}"/>', 1600, 0, id="nonzero-reversed-drawing"),
    pytest.param(f'<path d="{OUTER} {INNER_CW}"/>', 1600 - 400, 0, id="nonzero-hole-drawn-opposite"),
    pytest.param(f'<path d="{OUTER_CW} {INNER}"/>', 1600 - 400, 0, id="nonzero-hole-whole-reversed"),
    # Nested the same way, the inner square is filled once, not counted twice.
    pytest.param(f'<path d="{OUTER} {INNER}"/>', 1600, 1, id="nonzero-nested-same-way"),
    pytest.param(f'<path d="{OUTER_CW} {INNER_CW}"/>', 1600, 1, id="nonzero-nested-same-way-reversed"),
    # evenodd: depth decides, directions do not.
    pytest.param(f'<path fill-rule="evenodd" d="{OUTER} {INNER}"/>', 1600 - 400, 0, id="evenodd-same-way"),
    pytest.param(f'<path fill-rule="evenodd" d="{OUTER_CW} {INNER_CW}"/>', 1600 - 400, 0,
                 id="evenodd-reversed-drawing"),
    pytest.param(f'<path fill-rule="evenodd" d="{INNER} {CORE} {OUTER}"/>', 1600 - 400 + 100, 0,
                 id="evenodd-three-deep-any-order"),
    pytest.param(f'<path style="fill:red; fill-rule: evenodd" d="{OUTER} {INNER}"/>', 1600 - 400, 0,
                 id="evenodd-in-style"),
    pytest.param(f'<g fill-rule="evenodd"><g><path d="{OUTER} {INNER}"/></g></g>', 1600 - 400, 0,
                 id="evenodd-inherited"),
    pytest.param(f'<g style="fill-rule:evenodd"><path fill-rule="nonzero" d="{OUTER} {INNER}"/></g>', 1600, 1,
                 id="nonzero-overrides-group"),
    pytest.param(f'<g fill-rule="evenodd"><path fill-rule="inherit" d="{OUTER} {INNER}"/></g>', 1600 - 400, 0,
                 id="evenodd-inherit-keyword"),
    # Several elements: overlaps united, borders shared without overlap left alone.
    pytest.param(f'<path d="{square(0, 0, 20)}"/><path d="{square(10, 10, 20, True)}"/>', 800 - 100, 2,
                 id="two-overlapping-elements"),
    pytest.param('<rect width="40" height="40"/><circle cx="20" cy="20" r="5"/><rect x="30" width="20" height="5"/>',
                 1600 + 10 * 5, 3, id="background-and-shapes-on-top"),
    pytest.param(f'<path d="{square(0, 0, 10)}"/><path d="{square(10, 0, 10, True)}"/>', 200, 0,
                 id="shared-border-only"),
    pytest.param(f'<path fill-rule="evenodd" d="{OUTER} {INNER}"/><rect x="12" y="12" width="16" height="16"/>',
                 1600 - 400 + 256, 0, id="shape-in-another-elements-hole"),
])
def test_fill_rules(tmp_path, body, area, united):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v, s = files.load_polygon(svg(tmp_path, body), tolerance=1e-4)
    notes = [str(w.message) for w in caught if issubclass(w.category, geometry.RepairNote)]
    assert notes == ([f"{tmp_path / 'drawing.svg'}: united {united} overlapping shapes, "
                      "since coverage does not add up"] if united else [])
    assert len(caught) == len(notes)
    assert geometry.signed_area(v, s) == pytest.approx(area, rel=1e-6)
    # The grid covers each point once: coverage in [0, 1], summing to the area.
    fitted, transform = geometry.normalize(v, 0.1)
    grid = kel.voxelize(fitted, s, (64, 64))
    assert grid.min() >= -1e-12 and grid.max() <= 1 + 1e-12
    assert grid.sum() * (2 / 64) ** 2 / transform.scale**2 == pytest.approx(area, rel=1e-6)


def test_overlaps_without_shapely_are_reported(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "shapely", None)
    path = svg(tmp_path, f'<path d="{square(0, 0, 20)}"/><path d="{square(10, 10, 20)}"/>')
    with pytest.warns(files.ReadWarning, match="2 shapes may overlap.*shapely"):
        v, s = files.load_polygon(path)
    assert geometry.signed_area(v, s) == pytest.approx(800)


@pytest.mark.parametrize("text, message", [
    pytest.param("<svg", "XML error", id="broken-xml"),
    pytest.param("<html/>", "root element is <html>", id="not-svg"),
    pytest.param('<svg><path d="L0 0 1 1 1 0"/></svg>', "must start with a moveto", id="no-moveto"),
    pytest.param('<svg><path d="M0 0 L1"/></svg>', "expected a number", id="missing-number"),
    pytest.param('<svg><path id="p7" d="M0 0 X1 1"/></svg>', "<path id='p7'> path data: unknown command 'X'",
                 id="unknown-command"),
    pytest.param('<svg><path d="M0 0 A1 1 0 2 0 1 1"/></svg>', "arc flag", id="bad-flag"),
    pytest.param('<svg><rect width="50%" height="3"/></svg>', "cannot read the length", id="percent"),
    pytest.param('<svg><rect height="3"/></svg>', "needs the attribute width", id="rect-no-width"),
    pytest.param('<svg><rect width="1" height="3" transform="spin(3)"/></svg>', "cannot read the transform",
                 id="bad-transform"),
    pytest.param('<svg><line x1="0" y1="0" x2="5" y2="5"/></svg>', "holds no polygon", id="no-area"),
])
def test_unreadable_svg(tmp_path, text, message):
    path = tmp_path / "bad.svg"
    path.write_text(text)
    with pytest.raises(files.LoadError, match=message.replace("(", r"\(").replace("[", r"\[")):
        files.load_polygon(path)


def test_parse_errors_are_svg_errors():
    with pytest.raises(SvgError):
        parse_path("M 0 0 Q 1")
