"""Overhead of the Python layer (kel, kel.torch, kel.jax) over direct kel_ext calls.

Two cases, closed form in float64:
- small: a 100-segment polygon on a 64^2 grid, where the kernel is cheap and
  the per-call cost of the layers shows;
- large: the boot mesh (19931 vertices, 39906 triangles, tests/data) on a
  128^3 grid, where the kernel dominates.

Rounds visit every row in turn; a row's time is its best round (the mean of
a batch of calls per round for the small case, one call for the large case).
Each row is compared with the direct module calls doing the same work
("vs"): a zero-filled grid plus voxelize_cf_f64 for occupancy, a zero-filled
vertex adjoint plus voxelize_backward_cf_f64 with a given grid adjoint for the
gradient, or both. The torch rows include the autograd engine (a backward()
call with that adjoint); the "torch floor" row is what PyTorch itself spends
on an autograd node that does no work at all. The JAX rows but one are
jitted; the JAX gradient of a loss linear in the grid skips the forward call.
Monte-Carlo calls pass through the same code, so their overhead is the same
in absolute terms.

Usage: python bench/bench_pylayer.py [--case small large] [--no-jax]
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import kel
import kel_ext

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from meshdata import fit_into_grid, load_obj  # noqa: E402


def timings(variants: dict[str, Callable[[], object]], rounds: int, batch: int) -> dict[str, float]:
    """Per-call wall time of each variant: the best, over `rounds` rounds, of the
    mean of `batch` calls. Rounds visit the variants in turn, so a busy spell of
    the machine does not fall on one variant alone."""
    for fn in variants.values():
        fn()  # warm-up (imports, first-call compilation, first-touch memory)
    best = {name: float("inf") for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            t0 = time.perf_counter()
            for _ in range(batch):
                fn()
            best[name] = min(best[name], (time.perf_counter() - t0) / batch)
    return best


def small_case() -> tuple[np.ndarray, np.ndarray, tuple[int, ...]]:
    t = np.linspace(0, 2 * np.pi, 100, endpoint=False)
    r = 0.7 + 0.15 * np.sin(5 * t)
    V = np.stack([r * np.cos(t), r * np.sin(t)], axis=1)
    idx = np.arange(100, dtype=np.uint32)
    return V, np.stack([idx, np.roll(idx, -1)], axis=1), (64, 64)


def large_case() -> tuple[np.ndarray, np.ndarray, tuple[int, ...]]:
    V, F = load_obj("boot")
    return fit_into_grid(V), F, (128, 128, 128)


def rows_for(V: np.ndarray, S: np.ndarray, shape: tuple[int, ...], use_jax: bool,
             rounds: int, batch: int) -> list[tuple[str, float, str | None]]:
    """(name, seconds per call, name of the direct row it is compared with)."""
    rng = np.random.default_rng(0)
    G = rng.normal(size=shape)
    S64 = S.astype(np.int64)
    O = np.zeros(shape)  # read for its shape only by the backward function

    def direct() -> None:
        out = np.zeros(shape)
        kel_ext.voxelize_cf_f64(V, S, out)

    def direct_backward() -> None:
        dV = np.zeros_like(V)
        kel_ext.voxelize_backward_cf_f64(V, S, O, dV, G)

    def direct_both() -> None:
        direct()
        direct_backward()

    def numpy_both() -> None:
        kel.voxelize(V, S, shape)
        kel.voxelize_vjp(V, S, G)

    variants: dict[str, tuple[Callable[[], object], str | None]] = {
        "kel_ext direct": (direct, None),
        "kel.voxelize": (lambda: kel.voxelize(V, S, shape), "kel_ext direct"),
        "kel.voxelize, int64 simplices": (lambda: kel.voxelize(V, S64, shape), "kel_ext direct"),
        "kel_ext direct, backward only": (direct_backward, None),
        "kel.voxelize_vjp": (lambda: kel.voxelize_vjp(V, S, G), "kel_ext direct, backward only"),
        "kel_ext direct, both": (direct_both, None),
        "kel.voxelize + voxelize_vjp": (numpy_both, "kel_ext direct, both"),
    }

    import torch

    import kel.torch as kel_torch

    torch.set_num_threads(1)
    Vt, St, Gt = torch.from_numpy(V), torch.from_numpy(S64), torch.from_numpy(G)

    class Empty(torch.autograd.Function):
        """PyTorch's own floor: an autograd node that only allocates its outputs."""

        @staticmethod
        def forward(ctx: object, v: torch.Tensor) -> torch.Tensor:
            return torch.zeros(shape, dtype=v.dtype)

        @staticmethod
        def backward(ctx: object, g: torch.Tensor) -> torch.Tensor:
            return torch.zeros_like(Vt)

    def empty_both() -> None:
        v = Vt.detach().requires_grad_(True)
        Empty.apply(v).backward(Gt)

    def torch_both() -> None:
        v = Vt.detach().requires_grad_(True)
        kel_torch.voxelize(v, St, shape).backward(Gt)

    variants |= {
        "(torch floor: empty node, both)": (empty_both, None),
        "kel.torch.voxelize, no grad": (lambda: kel_torch.voxelize(Vt, St, shape), "kel_ext direct"),
        "kel.torch.voxelize + backward()": (torch_both, "kel_ext direct, both"),
    }

    if use_jax:
        import jax

        jax.config.update("jax_enable_x64", True)
        import jax.numpy as jnp

        import kel.jax as kel_jax

        Vj, Sj, Gj = jnp.asarray(V), jnp.asarray(S64), jnp.asarray(G)
        occupancy = jax.jit(lambda v, s: kel_jax.voxelize(v, s, shape))
        # The loss is linear in the grid: JAX drops the unused forward call,
        # so this runs the backward kernel alone.
        grad = jax.jit(jax.grad(lambda v, s: jnp.vdot(kel_jax.voxelize(v, s, shape), Gj)))
        variants |= {
            "kel.jax.voxelize, eager": (lambda: kel_jax.voxelize(Vj, Sj, shape).block_until_ready(),
                                        "kel_ext direct"),
            "jit(kel.jax.voxelize)": (lambda: occupancy(Vj, Sj).block_until_ready(), "kel_ext direct"),
            "jit(grad(kel.jax.voxelize))": (lambda: grad(Vj, Sj).block_until_ready(),
                                            "kel_ext direct, backward only"),
        }

    times = timings({name: fn for name, (fn, _) in variants.items()}, rounds, batch)
    return [(name, times[name], ref) for name, (_, ref) in variants.items()]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--case", nargs="+", choices=["small", "large"], default=["small", "large"])
    ap.add_argument("--no-jax", action="store_true", help="leave out the JAX rows")
    args = ap.parse_args()
    for case in args.case:
        V, S, shape = small_case() if case == "small" else large_case()
        rounds, batch = (20, 200) if case == "small" else (7, 1)
        print(f"\n{case}: {len(V)} vertices, {len(S)} simplices, grid {shape} "
              f"(best of {rounds} rounds of {batch} call{'s' if batch > 1 else ''})")
        print(f"{'':34s} {'per call':>12s} {'overhead':>12s}")
        rows = rows_for(V, S, shape, not args.no_jax, rounds, batch)
        times = {name: t for name, t, _ in rows}
        for name, t, ref in rows:
            line = f"{name:34s} {t * 1e6:10.1f} us"
            if ref is not None:
                extra = t - times[ref]
                line += f" {extra * 1e6:+10.1f} us {100 * extra / times[ref]:+7.1f}%  vs {ref}"
            print(line)


if __name__ == "__main__":
    main()
