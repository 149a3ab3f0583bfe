"""Files the command line writes whole or not at all."""

from __future__ import annotations

import contextlib
import os
import secrets
import stat

__all__ = ["check_writable", "write_whole"]


def write_whole(path, write, *, binary=False):
    """Write what ``write(file)`` writes to ``path``, whole or not at all.

    A regular file (new, or one that is there; a symbolic link counts as its
    target) is made as a new file beside it that then takes its place, so a
    reader never sees half a file and a failure (or an interrupt) on the way
    leaves the old one as it was and no file behind.  The new file keeps the
    permissions of the file it replaces, or gets those a plain ``open`` would
    give (what the umask leaves).  Anything else (a device such as /dev/null,
    a FIFO) is written to directly: replacing it would put a regular file in
    its place.
    """
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with open(target, "wb") if binary else open(target, "w", encoding="utf-8") as f:
            write(f)
        return
    folder = os.path.dirname(target)
    suffix = os.path.splitext(target)[1]
    while True:
        temp = os.path.join(folder, f".vantrex-{secrets.token_hex(8)}{suffix}")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        if mode is not None:
            os.chmod(fd, stat.S_IMODE(mode))
        with _open(fd, binary) as f:
            write(f)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def _open(fd, binary):
    return os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", encoding="utf-8")


def check_writable(path):
    """None when :func:`write_whole` can write ``path``, else what stands in the way."""
    target = os.path.realpath(path)
    if os.path.isdir(target):
        return f"{path} is a folder"
    if os.path.exists(target) and not os.path.isfile(target):
        return None if os.access(target, os.W_OK) else f"{path} cannot be written"
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        return f"no such folder: {folder}"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"the folder {folder} cannot be written"
    return None
