"""Pictures of grids: which way they face, how values become pixels, and the
PNG files written through Pillow."""

import sys

import numpy as np
import pytest

from kel import files, images

Image = pytest.importorskip("PIL.Image")


def test_coverage_picture_has_x_right_and_y_up():
    grid = np.zeros((2, 3))
    grid[0, 2] = 1.0  # smallest x, largest y: the top-left corner
    picture = images.coverage_picture(grid, size=9)
    assert picture.shape == (9, 6)  # 3 rows of y, 2 columns of x, enlarged to 9 pixels
    np.testing.assert_array_equal(picture[:3, :3], 1.0)
    assert picture.sum() == 9.0


def test_negative_values_are_drawn_blue():
    picture = images.colour(np.array([[0.5, -1.0]]))
    np.testing.assert_array_equal(picture, [[[0.5, 0.5, 0.5], [0.0, 0.0, 1.0]]])  # grey, blue


@pytest.mark.parametrize("image, mode, pixels", [
    # Intensities are clipped to [0, 1] and rounded to the nearest of 256 levels.
    pytest.param(np.array([[-0.5, 0.0, 0.5, 1.0, 2.0]]), "L", [[0, 0, 128, 255, 255]], id="grey-float"),
    pytest.param(np.array([[[1.0, 0.5, 0.0]]], dtype=np.float32), "RGB", [[[255, 128, 0]]], id="rgb-float"),
    pytest.param(np.array([[0, 7, 255]], dtype=np.int64), "L", [[0, 7, 255]], id="grey-integer"),
    pytest.param(np.arange(12).reshape(2, 3, 2)[:, :, 0], "L", [[0, 2, 4], [6, 8, 10]], id="strided"),
])
def test_write_png_round_trip(tmp_path, image, mode, pixels):
    path = tmp_path / "picture.png"
    images.write_png(path, image)
    with Image.open(path) as png:
        assert png.format == "PNG" and png.mode == mode
        np.testing.assert_array_equal(np.asarray(png), pixels)


@pytest.mark.parametrize("image, message", [
    pytest.param(np.array([[0, 256]]), r"\[0, 255\]", id="integer-too-large"),
    pytest.param(np.array([[-1, 0]]), r"\[0, 255\]", id="negative-integer"),
    pytest.param(np.zeros((2, 2, 4)), "got shape", id="four-channels"),
    pytest.param(np.zeros(5), "got shape", id="one-dimensional"),
])
def test_write_png_rejects(tmp_path, image, message):
    with pytest.raises(ValueError, match=message):
        images.write_png(tmp_path / "bad.png", image)
    assert not (tmp_path / "bad.png").exists()


def test_write_png_without_pillow_says_what_to_install(tmp_path, monkeypatch):
    # A None entry makes the import fail, as if Pillow were not installed.
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    with pytest.raises(files.MissingDependencyError, match=r'needs Pillow: pip install "kel_ext\[io\]"'):
        images.write_png(tmp_path / "picture.png", np.zeros((2, 2)))
