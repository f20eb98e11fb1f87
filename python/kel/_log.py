"""The log of the kel package: one threshold and one sink for both native modules.

`kel_ext` writes its lines through the sink its module installs (the current
``sys.stdout``). `kel._native` runs its kernels without the interpreter lock,
on pool threads, and cut into bands, so its own logger stays silent (a band's
line could be written neither in Python nor once per call); what its kernels
would warn about, kel checks here before the call and writes through the same
sink, in the same ``[Level] message`` form, under the same threshold.
"""

from __future__ import annotations

import sys

import kel_ext
from kel_ext import LogLevel

_level = LogLevel.Warn


def set_log_level(log_level: LogLevel) -> None:
    """Sets the threshold of both modules' log lines (`kel_ext.LogLevel`;
    Warn by default, Trace shows the most)."""
    global _level
    kel_ext.set_log_level(log_level)  # checks the type first
    _level = LogLevel(log_level)


def log(level: LogLevel, message: str) -> None:
    """Writes ``[Level] message`` to ``sys.stdout`` unless below the threshold."""
    if level.value >= _level.value:
        sys.stdout.write(f"[{level.name}] {message}\n")
