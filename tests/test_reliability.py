"""Whole-module reliability: memory stays flat over many calls, exhaustion surfaces as
MemoryError, threads give serial results, and a failing sys.stdout propagates."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kel_ext
from kernels import FAMILIES, MODES, backward, forward, kernel, occupancy

UNDER_SANITIZER = os.environ.get("KEL_UNDER_SANITIZER") == "1"


def ring(n, dim, dtype, radius=0.6):
    """A closed polygon (2D) or a closed octahedron-like mesh (3D), inside the grid."""
    if dim == 2:
        t = np.linspace(0, 2 * np.pi, n, endpoint=False)
        V = np.stack([radius * np.cos(t), radius * np.sin(t)], axis=1)
        i = np.arange(n, dtype=np.uint32)
        return V.astype(dtype), np.stack([i, (i + 1) % n], axis=1).astype(np.uint32)
    V = radius * np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]])
    F = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]
    return V.astype(dtype), np.asarray(F, dtype=np.uint32)


def run_all(dim, dtype, grid, seedless=True):
    """One call of every function of a precision; returns the outputs."""
    V, S = ring(24, dim, dtype)
    rng = np.random.default_rng(1)
    dV = rng.standard_normal(V.shape).astype(dtype)
    dO_in = rng.standard_normal(grid).astype(dtype)
    outs = {}
    for family in FAMILIES:
        mc = (4, 3, 0.3) if family == "mc" else ()
        outs[family] = (occupancy(V, S, grid, dtype, family=family, mc=mc),
                        forward(V, S, grid, dV, dtype, family=family, mc=mc),
                        backward(V, S, grid, dO_in, dtype, family=family, mc=mc))
    return outs


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's quarantine grows memory on purpose")
@pytest.mark.parametrize("dim,grid", [(2, (16, 16)), (3, (6, 6, 6))])
def test_repeated_calls_keep_memory_flat(dim, grid):
    for dtype in (np.float32, np.float64):
        run_all(dim, dtype, grid)  # warm-up: caches, lazy imports
    start = rss_bytes()
    for _ in range(10_000 // 12):  # 12 functions per round: about 10^4 calls
        for dtype in (np.float32, np.float64):
            run_all(dim, dtype, grid)
    grown = rss_bytes() - start
    assert grown < 4 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"


@pytest.mark.skipif(UNDER_SANITIZER, reason="address-space limits break the sanitizer runtime")
@pytest.mark.skipif(sys.platform != "linux", reason="uses RLIMIT_AS")
def test_boundary_mask_exhaustion_raises_memory_error():
    # The grid is 2^31 untouched (lazily mapped) cells; once the address space is
    # capped, the adaptive boundary mask (256 MiB) cannot be allocated.
    script = textwrap.dedent("""
        import resource, numpy as np, kel_ext
        V = np.array([[-.5, -.5], [.5, -.5], [.5, .5]], np.float32)
        S = np.array([[0, 1], [1, 2], [2, 0]], np.uint32)
        occ = np.zeros((32768, 65536), np.float32)
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            kel_ext.voxelize_mc_f32(V, S, occ, 0, 1, 0.5)
        except MemoryError:
            print("MemoryError", int(np.count_nonzero(occ[::4096, ::4096])))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "0"]


@pytest.mark.parametrize("dim,grid", [(2, (12, 10)), (3, (5, 6, 4))])
def test_threads_match_serial_results(dim, grid):
    serial = {dt: run_all(dim, dt, grid) for dt in (np.float32, np.float64)}
    results, errors = {}, []

    def work(key, dtype):
        try:
            results[key] = run_all(dim, dtype, grid)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i, (np.float32, np.float64)[i % 2]))
               for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i, got in results.items():
        want = serial[(np.float32, np.float64)[i % 2]]
        # The closed form is deterministic: bit-identical to serial calls.
        for a, b in zip(got["cf"], want["cf"]):
            assert np.array_equal(a, b)
        # Monte Carlo draws new samples per call: finite and of the same shape.
        for a, b in zip(got["mc"], want["mc"]):
            assert a.shape == b.shape and np.all(np.isfinite(a))


class LineCollector:
    def __init__(self):
        self.parts = []
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.parts.append(text)
        return len(text)

    def flush(self):
        pass


def test_log_lines_stay_whole_when_threads_log(monkeypatch):
    sink = LineCollector()
    monkeypatch.setattr(sys, "stdout", sink)
    V, S = ring(8, 2, np.float64)
    kel_ext.set_log_level(kel_ext.LogLevel.Trace)
    try:
        def work():
            for _ in range(20):
                kel_ext.voxelize_mc_f64(V, S, np.zeros((4, 4)), 10, 3, 0.25)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        kel_ext.set_log_level(kel_ext.LogLevel.Warn)
    # Each line arrives as one write followed by one newline write.
    assert len(sink.parts) == 4 * 20 * 2 * 2
    for line, newline in zip(sink.parts[::2], sink.parts[1::2]):
        assert newline == "\n"
        assert line.startswith("[Trace] kel::voxelize_mc_2d(): ")


class FailingStdout:
    def write(self, text):
        raise OSError("stdout is gone")


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("p", ["f32", "f64"])
def test_failing_stdout_propagates_and_leaves_output_untouched(monkeypatch, dim, p):
    dtype = np.float32 if p == "f32" else np.float64
    V, S = ring(12, dim, dtype)
    occ = np.zeros((8,) * dim, dtype)
    monkeypatch.setattr(sys, "stdout", FailingStdout())
    # The filter-radius warning (3 samples, radius below half a cell) is logged before
    # any sample is taken, so nothing has been added when the error leaves the call.
    with pytest.raises(OSError, match="stdout is gone"):
        kernel("occupancy", "mc", dtype)(V, S, occ, 3, 3, 0.01)
    assert not occ.any()


def huge_meshes(dim):
    """Finite but huge geometry passing through the grid (squares overflow in float32)."""
    if dim == 2:
        V = np.array([[0.0, 0.0], [0.0, 1e30], [1e30, 0.0], [-3e38, -3e38], [3e38, 3e38]])
        S = np.array([[0, 1], [1, 2], [2, 0], [3, 4], [4, 0]], dtype=np.uint32)
    else:
        V = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1e30], [0.0, 1e30, 0.0], [1e30, 0, 0],
                      [-3e38, -3e38, 0.1], [3e38, 3e38, 0.1]])
        S = np.array([[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2], [4, 5, 0]], dtype=np.uint32)
    return V, S


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dim", [2, 3])
def test_huge_coordinates_give_finite_results(dtype, family, mode, dim):
    V, S = huge_meshes(dim)
    grid = (3,) * dim
    mc = (8, 3, 0.5) if family == "mc" else ()
    if mode == "occupancy":
        out = occupancy(V, S, grid, dtype, family=family, mc=mc)
    elif mode == "forward":
        out = forward(V, S, grid, np.ones_like(V), dtype, family=family, mc=mc)
    else:
        out = backward(V, S, grid, np.ones(grid), dtype, family=family, mc=mc)
    assert np.all(np.isfinite(out))
