import os

import pytest

from kel import _core

# Under the sanitizer run the ASan runtime is preloaded into an uninstrumented
# interpreter; importing PyTorch or JAX there is very slow or fails outright.
# (The typing test needs the installed stubs, which that build does not have.)
if os.environ.get("KEL_UNDER_SANITIZER"):
    collect_ignore = ["test_kel_torch.py", "test_kel_jax.py", "test_kel_typing.py"]


@pytest.fixture
def threaded_bands(monkeypatch):
    """Every grid of more than a few cells split among the workers."""
    monkeypatch.setattr(_core, "MIN_BAND_CELLS", 4)
    _core._cached_plan.cache_clear()
    yield
    _core._cached_plan.cache_clear()
