"""Long native calls can be stopped: Ctrl-C (SIGINT) ends a Monte-Carlo call,
winding numbers at points or kel.geo's cell lists between their tasks with
KeyboardInterrupt, and a progress callback that raises ends a call with its
own exception."""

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

# Timed: run alone, after the suite's parallel workers.
pytestmark = pytest.mark.serial

# A child that starts a call of many seconds, says so, and reports how it
# ended: Monte Carlo with every cell fully sampled, the sum over every triangle
# of a 5120-triangle blob at 2e5 points, or the cell lists of a sliver across a
# grid of 10^10 cells (few cells listed, every band computed).
CALLS = {
    "monte-carlo": '''kel.voxelize(V, S, (96, 96, 96), method="mc", num_samples_per_voxel=256, sampling_flags=0,
                 seed=1, workers={workers})''',
    "winding-sum": '''kel.winding_number(*blob(np.random.default_rng(2), "inside", 4),
                       np.random.default_rng(3).uniform(-1, 1, (200000, 3)), method="sum", workers={workers})''',
    "cell-lists": '''kel.geo.coverage([{{"type": "Polygon", "coordinates": [[(0, 0), (1, 1), (1, 0.99999), (0, 0)]]}}],
                     (100000, 100000), Affine(1e-5, 0, 0, 0, -1e-5, 1), workers={workers})''',
}
# The child answers SIGINT even when started from a background job, which a
# shell starts with SIGINT ignored (and Python then keeps it ignored).
CHILD = textwrap.dedent("""
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    sys.path.insert(0, {tests!r})
    from random_shapes import blob
    from affine import Affine
    import kel, kel.geo
    V, S = blob(np.random.default_rng(1), "inside")
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", time.perf_counter() - start, flush=True)
""")


# Within a second of the signal, the child's exit included; an instrumented
# build runs every band and the interpreter's teardown several times slower.
PROMPT = 5.0 if os.environ.get("KEL_UNDER_SANITIZER") else 1.0


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("workers", [1, 2])
def test_sigint_stops_a_long_call(call, workers):
    pytest.importorskip("affine")
    tests = os.path.dirname(os.path.abspath(__file__))
    code = CHILD.format(tests=tests, call=CALLS[call].format(workers=workers).replace("\n", "\n        "))
    child = subprocess.Popen([sys.executable, "-c", code],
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
    assert elapsed < PROMPT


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
