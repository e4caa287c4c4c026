"""Opening documents for reading without blocking the app's loop: a path may name a FIFO or a
device, whose open or read would wait for a writer that never comes. Only regular files are read."""

import errno
import os
import stat


class NotRegularFileError(OSError):
    """Something other than a regular file is at the path."""


def open_regular_file(path: str | os.PathLike, *, dir_fd: int | None = None,
                      follow_symlinks: bool = True) -> tuple[int, os.stat_result]:
    """A read-only descriptor of the regular file at `path`, and its status. Raises the open's own
    error (FileNotFoundError for a missing file) or NotRegularFileError."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow_symlinks else os.O_NOFOLLOW)
    fd = os.open(path, flags, dir_fd=dir_fd)
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise NotRegularFileError(errno.EINVAL, "not a regular file", os.fspath(path))
    except BaseException:
        os.close(fd)
        raise
    return fd, status


def read_descriptor(fd: int) -> bytes:
    chunks = []
    while chunk := os.read(fd, 1 << 16):
        chunks.append(chunk)
    return b"".join(chunks)


def read_regular_file(path: str | os.PathLike) -> bytes:
    """All bytes of the regular file at `path` (links followed)."""
    fd, _ = open_regular_file(path)
    try:
        return read_descriptor(fd)
    finally:
        os.close(fd)
