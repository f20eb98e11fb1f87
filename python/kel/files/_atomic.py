"""Files written whole or not at all."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from pathlib import Path

__all__ = ["atomic_write"]


@contextlib.contextmanager
def atomic_write(path: str | os.PathLike[str]) -> Iterator[Path]:
    """Yields a temporary path beside ``path`` (``NAME.part``) to write to,
    and moves it onto ``path`` when the block ends. If the block (or the
    move) fails in any way, interrupts included, the temporary file is
    removed and ``path`` is left as it was; a failed write (a full disk, a
    file-size limit) is raised as an OSError naming ``path`` and the fault."""
    path = Path(path)
    tmp = path.with_name(path.name + ".part")
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException as e:
        reason = _reason(tmp, e) if isinstance(e, OSError) else None
        with contextlib.suppress(OSError):
            tmp.unlink()
        if reason is not None:
            failure = OSError(f"could not write {path}: {reason.strerror or reason}")
            failure.errno = reason.errno
            raise failure from e
        raise


def _reason(tmp: Path, e: OSError) -> OSError:
    """The error with the system's reason for it. Writers that go through C
    stdio (NumPy's) report a short write without one ("N requested and M
    written"): one more byte appended to the file meets the same fault (a full
    disk, a file-size limit) and says which."""
    if e.errno is not None or not tmp.exists():
        return e
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_APPEND)
        try:
            os.write(fd, b"\0")
        finally:
            os.close(fd)
    except OSError as probe:
        return probe
    return e
