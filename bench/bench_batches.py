"""Batches of meshes: one kel.voxelize call on B shapes (a pool task per
shape) against a loop of B single calls, and against the batch on one worker.

The shapes are spot (23 062 triangles) scaled and moved a little, B = 64 by
default, at 32^3, float32 (held-out-sized meshes at a training loop's size).
Rounds alternate the variants; each row gives best / median and its loop's
time over the variant's (numpy: the loop on one worker; kel.torch, when
installed: a loop of single kel.torch calls, of the grid and of
torch.func.grad, against torch.vmap of the same; kel.jax, when installed:
B single jax.jit(jax.grad(loss)) steps against one
jax.jit(jax.vmap(jax.grad(loss))) step, both on one worker).

Usage: python bench/bench_batches.py [--shapes 64] [--resolution 32] [--rounds 7]
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import sys
from pathlib import Path

import numpy as np

import kel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from meshdata import fit_into_grid, load_obj  # noqa: E402
from timing import alternate  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", type=int, default=64)
    parser.add_argument("--resolution", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    V, S = load_obj("spot")
    V = fit_into_grid(V)
    rng = np.random.default_rng(0)
    batch = np.stack([V * rng.uniform(0.8, 1.0) + rng.uniform(-0.05, 0.05, 3) for _ in range(args.shapes)])
    batch = batch.astype(np.float32)
    shape = (args.resolution,) * 3
    print(f"cores: {len(os.sched_getaffinity(0))}; load average at start: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    variants = {
        "loop of single calls (default workers)": lambda: [kel.voxelize(v, S, shape) for v in batch],
        "loop of single calls (workers=1)": lambda: [kel.voxelize(v, S, shape, workers=1) for v in batch],
        "batch, workers=1": lambda: kel.voxelize(batch, S, shape, workers=1),
        "batch, default workers": lambda: kel.voxelize(batch, S, shape),
    }
    # Each variant against its loop: the numpy ones against the loop on one worker.
    against = dict.fromkeys(variants, "loop of single calls (workers=1)")
    try:
        import torch

        import kel.torch as kt
    except ImportError:
        print("torch rows skipped: PyTorch is not installed")
    else:
        tb, ts = torch.from_numpy(batch), torch.from_numpy(S.astype(np.int64))
        f = lambda v: kt.voxelize(v, ts, shape)  # noqa: E731
        grad = torch.func.grad(lambda v: f(v).square().sum())
        variants |= {
            "torch: loop of single calls": lambda: torch.stack([f(v) for v in tb]),
            "torch: torch.vmap": lambda: torch.vmap(f)(tb),
            "torch: loop of func.grad": lambda: torch.stack([grad(v) for v in tb]),
            "torch: torch.vmap(func.grad)": lambda: torch.vmap(grad)(tb),
        }
        against |= {"torch: torch.vmap": "torch: loop of single calls",
                     "torch: loop of func.grad": "torch: loop of func.grad",
                     "torch: loop of single calls": "torch: loop of single calls",
                     "torch: torch.vmap(func.grad)": "torch: loop of func.grad"}
    try:
        import jax
        import jax.numpy as jnp

        import kel.jax as kj
    except ImportError:
        print("jax rows skipped: JAX is not installed")
    else:
        jb = jnp.asarray(batch)

        def loss(v):  # one core: the batched step against single steps, both on one worker
            return jnp.square(kj.voxelize(v, S, shape, workers=1)).sum()

        step, steps = jax.jit(jax.grad(loss)), jax.jit(jax.vmap(jax.grad(loss)))
        variants |= {
            "jax: loop of jit(grad) steps, workers=1": lambda: [step(v).block_until_ready() for v in jb],
            "jax: jit(vmap(grad)), workers=1": lambda: steps(jb).block_until_ready(),
        }
        against |= {"jax: loop of jit(grad) steps, workers=1": "jax: loop of jit(grad) steps, workers=1",
                     "jax: jit(vmap(grad)), workers=1": "jax: loop of jit(grad) steps, workers=1"}
    times = alternate(variants, args.rounds)
    print(f"B={args.shapes} at {args.resolution}^3, best / median of {args.rounds} rounds")
    for name, t in times.items():
        loop = times[against[name]]
        print(f"{name:<40} {min(t) * 1e3:>8.1f} / {statistics.median(t) * 1e3:>8.1f} ms   "
              f"its loop/this {min(loop) / min(t):.2f}x / {statistics.median(loop) / statistics.median(t):.2f}x")
    # Processor time of all threads, one more call each: what a variant costs
    # in work, whatever the machine's load.
    for name, fn in variants.items():
        c0 = resource.getrusage(resource.RUSAGE_SELF)
        fn()
        c1 = resource.getrusage(resource.RUSAGE_SELF)
        print(f"{name:<40} processor time {(c1.ru_utime + c1.ru_stime - c0.ru_utime - c0.ru_stime) * 1e3:8.1f} ms")
    print(f"load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
