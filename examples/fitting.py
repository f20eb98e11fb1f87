"""The optimisation loop shared by the fitting examples."""

from __future__ import annotations

import time
from collections.abc import Callable

import torch


def fit_with_adam(vertices: torch.Tensor,
                  objective: Callable[[], tuple[torch.Tensor, torch.Tensor]],
                  steps: int, report_every: int, what: str, lr: float = 0.01) -> list[float]:
    """Moves `vertices` by Adam with a cosine learning-rate schedule.

    `objective()` returns (loss to minimise, mismatch to report); prints the
    mismatch every `report_every` steps and returns it for every step.
    """
    optimiser = torch.optim.Adam([vertices], lr=lr)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, steps)
    losses = []
    start = time.perf_counter()
    for step in range(steps):
        optimiser.zero_grad()
        loss, mismatch = objective()
        loss.backward()
        optimiser.step()
        schedule.step()
        losses.append(mismatch.item())
        if step % report_every == 0 or step == steps - 1:
            print(f"step {step:4d}  {what} mismatch {losses[-1]:.5f}")
    elapsed = time.perf_counter() - start
    print(f"{steps} steps in {elapsed:.2f} s ({1e3 * elapsed / steps:.1f} ms per step)")
    return losses
