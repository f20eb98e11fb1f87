import os

import pytest

from kel import _native

# Under the sanitizer run the ASan runtime is preloaded into an uninstrumented
# interpreter; importing PyTorch or JAX there is very slow or fails outright.
# (The typing test needs the installed stubs, which that build does not have.)
if os.environ.get("KEL_UNDER_SANITIZER"):
    collect_ignore = ["test_kel_torch.py", "test_kel_jax.py", "test_kel_typing.py"]


@pytest.fixture
def threaded_bands():
    """Every closed-form grid of more than a row split among the workers."""
    was = _native.min_split_cost(0.0)
    yield
    _native.min_split_cost(was)


@pytest.fixture
def bands_of():
    """The bands a call ``call(**options)`` is cut into, as its progress reports them."""
    def count(call):
        seen = []
        call(progress=lambda done, total: seen.append(total))
        return seen[-1]
    return count
