import sys
from dataclasses import dataclass

import pytest

from kel import cli


@pytest.fixture
def trimesh():
    """trimesh, which reads OBJ, STL and PLY; tests needing it skip without it."""
    return pytest.importorskip("trimesh")


@dataclass
class Ran:
    """What one run of the command left: its exit status and its two streams."""

    returncode: int
    stdout: str
    stderr: str


@pytest.fixture
def kel(capsys, monkeypatch):
    """``kel(*args, cwd=...)`` runs the command in this process, in the folder
    ``cwd``, as a user runs ``kel ARGS`` there (the status an argument error
    exits with included). ``missing=("PIL",)`` makes those packages fail to
    import, as if not installed. Tests that need a fresh process (signals,
    resource limits, crashes) start one themselves."""
    def run(*args, cwd, missing=()):
        with monkeypatch.context() as patch:
            patch.chdir(cwd)
            for name in missing:
                for loaded in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
                    patch.setitem(sys.modules, loaded, None)
                patch.setitem(sys.modules, name, None)
            capsys.readouterr()
            try:
                status = cli.main([str(a) for a in args])
            except SystemExit as stop:  # argparse's usage errors and --help
                status = stop.code if isinstance(stop.code, int) else 1
            out, err = capsys.readouterr()
        return Ran(status, out, err)
    return run
