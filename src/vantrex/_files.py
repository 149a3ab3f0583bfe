"""Files the command line writes whole or not at all."""

from __future__ import annotations

import contextlib
import os
import secrets

__all__ = ["write_whole"]


def write_whole(path, write, *, binary=False):
    """Make ``path`` with what ``write(file)`` writes, or leave it as it was.

    The content goes to a new file beside ``path`` that then takes its
    place, so a reader never sees half a file, and a failure (or an
    interrupt) on the way leaves no file behind.  The new file gets the
    permissions a plain ``open`` would give it (those the umask leaves):
    what is written here is for sharing.
    """
    folder = os.path.dirname(os.path.abspath(path))
    suffix = os.path.splitext(path)[1]
    while True:
        temp = os.path.join(folder, f".vantrex-{secrets.token_hex(8)}{suffix}")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with (os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", encoding="utf-8")) as f:
            write(f)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
