"""The installed stubs: mypy accepts the examples and rejects a wrong call of kel_ext."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")
pytest.importorskip("torch")  # the fitting examples use it

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))

pytestmark = pytest.mark.slow


def mypy(tmp_path, *files):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *files],
        capture_output=True, text=True, cwd=tmp_path)


def test_examples_type_check(tmp_path):
    result = mypy(tmp_path, *EXAMPLES)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_reject_wrong_calls(tmp_path):
    """Stubs that were not found would make kel_ext Any and accept everything."""
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "import numpy as np\n"
        "import kel_ext\n"
        "import kel\n"
        "V = np.zeros((3, 2))\n"
        "S = np.zeros((2, 2), dtype=np.uint32)\n"
        "O = np.zeros((4, 4))\n"
        "kel_ext.voxelize_mc_f64(V, S, O, 16, 3)\n"  # filter_radius missing
        "kel_ext.voxelize_cf_f64(V, S)\n"  # occupancy missing
        "kel.voxelize(V, S, (4, 4), method='exact')\n"  # not a method
    )
    result = mypy(tmp_path, str(wrong))
    assert result.returncode == 1
    for line in (7, 8, 9):
        assert f"wrong.py:{line}: error" in result.stdout, result.stdout
