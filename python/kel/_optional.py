"""Optional packages: imported when a feature first needs them, with one clear
error naming what to install when they are missing."""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["MissingDependencyError", "require"]


class MissingDependencyError(ImportError):
    """An optional package needed for a feature (a file format, dask arrays) is not installed."""


def require(module: str, package: str, purpose: str, extra: str = "io") -> ModuleType:
    """The module ``module`` of the distribution ``package``, needed for
    ``purpose``; the package extra ``extra`` installs it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingDependencyError(f'{purpose} needs {package}: pip install "kel_ext[{extra}]"') from None
