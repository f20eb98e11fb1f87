import os

import pytest

# Under the sanitizer run the ASan runtime is preloaded into an uninstrumented
# interpreter: the command-line tests would start a fresh (slow) interpreter
# and worker processes per case, so they are left to the plain run.
if os.environ.get("KEL_UNDER_SANITIZER"):
    collect_ignore = ["test_cli.py"]


@pytest.fixture
def trimesh():
    """trimesh, which reads OBJ, STL and PLY; tests needing it skip without it."""
    return pytest.importorskip("trimesh")
