import pytest


@pytest.fixture
def trimesh():
    """trimesh, which reads OBJ, STL and PLY; tests needing it skip without it."""
    return pytest.importorskip("trimesh")
