"""How the command reports problems: one line, never a traceback."""

from __future__ import annotations

__all__ = ["PROG", "CliError", "describe"]

PROG = "kel"


class CliError(Exception):
    """A problem reported as one line, with exit status 2 (usage) or 1."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def describe(e: BaseException) -> str:
    """An exception as the one line the command prints."""
    from ..files import LoadError, MissingDependencyError

    text = " ".join(str(e).split())
    if isinstance(e, (LoadError, MissingDependencyError, CliError)):
        return text
    if isinstance(e, MemoryError):
        return "out of memory (try a smaller --resolution)"
    if isinstance(e, (ValueError, TypeError, OSError)):
        return text or type(e).__name__
    return f"unexpected {type(e).__name__}: {text}"
