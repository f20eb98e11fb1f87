"""Long native calls can be stopped: Ctrl-C (SIGINT) ends a Monte-Carlo call
between its bands with KeyboardInterrupt, and so does a progress callback that
raises, with its own exception."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from random_shapes import blob

import kel

# A child that starts a Monte-Carlo call of many seconds (every cell fully
# sampled), says so, and reports how it ended.
CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    from random_shapes import blob
    import kel
    V, S = blob(np.random.default_rng(1), "inside")
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        kel.voxelize(V, S, (96, 96, 96), method="mc", num_samples_per_voxel=256, sampling_flags=0,
                     seed=1, workers={workers})
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", time.perf_counter() - start, flush=True)
""")


@pytest.mark.parametrize("workers", [1, 2])
def test_sigint_stops_a_long_monte_carlo_call(workers):
    tests = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(tests=tests, workers=workers)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the call
        assert child.poll() is None
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
        elapsed = time.perf_counter() - sent
    finally:
        child.kill()
    assert out.strip() == "interrupted"
    assert elapsed < 1.0


class Cancelled(Exception):
    pass


@pytest.mark.parametrize("method", ["cf", "mc"])
@pytest.mark.parametrize("workers", [1, 2])
def test_progress_that_raises_cancels_the_call(method, workers):
    V, S = blob(np.random.default_rng(1), "inside")
    seen = []

    def progress(done, total):
        seen.append(done)
        if done >= 1:
            raise Cancelled

    options = {"num_samples_per_voxel": 64} if method == "mc" else {}
    with pytest.raises(Cancelled):
        kel.voxelize(V, S, (64, 64, 64), method=method, workers=workers, progress=progress, **options)
    assert seen[0] == 0 and len(seen) == 2
