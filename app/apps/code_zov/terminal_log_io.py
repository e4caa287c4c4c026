"""The log opener of the terminal screen projections: readers of shells' stdout logs, from the
worker's native reader once the worker has installed it, else from `_ReferenceReader`.

A reader is a snapshot: the file's identity and size are taken when it is opened and it never reads
past that size, so a pass over a growing log always ends; a later reader sees what came since.
"""

import contextlib
import os
from collections.abc import Iterator
from typing import Any, BinaryIO, Protocol

from app.libs.terminal_runtime.log_reader import LogReader

MAX_READ_BYTES = 65536


class NativeTerminalLog(Protocol):
    def terminal_log_open(self, path: str, /) -> LogReader | None: ...


_native: NativeTerminalLog | None = None


def configure_native(bridge: Any) -> None:
    global _native
    if _native is not None:
        raise RuntimeError("native terminal logs already configured")
    _native = bridge


class _ReferenceReader:
    """A plain file reader with the native reader's contract."""

    __slots__ = ("file", "identity", "size", "start")

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.file: BinaryIO = open(path, "rb", buffering=0)
        try:
            # The open handle, not the path: a file replaced meanwhile cannot be mixed up with it.
            status = os.fstat(self.file.fileno())
            self.start = _data_start(self.file.fileno(), status.st_size)
        except BaseException:
            self.file.close()
            raise
        self.identity = (status.st_dev, status.st_ino)
        self.size = status.st_size

    def seek(self, offset: int) -> None:
        self.file.seek(offset)

    def read(self, limit: int) -> bytes:
        if not 1 <= limit <= MAX_READ_BYTES:
            raise ValueError("invalid terminal log read bound")
        remaining = max(self.size - self.file.tell(), 0)
        wanted = min(limit, remaining)
        chunks = []
        while wanted > 0:
            chunk = self.file.read(wanted)
            if not chunk:
                break  # the file is shorter now than when it was opened
            chunks.append(chunk)
            wanted -= len(chunk)
        return b"".join(chunks)

    def close(self) -> None:
        self.file.close()


def _data_start(fd: int, size: int) -> int:
    """The first offset holding the log's bytes: past the hole a cut head left, if any. The
    descriptor's position stays at the start."""
    try:
        return min(os.lseek(fd, 0, os.SEEK_DATA), size)
    except OSError:  # ENXIO: no data at all
        return size
    finally:
        os.lseek(fd, 0, os.SEEK_SET)


@contextlib.contextmanager
def open_log(path: str | os.PathLike[str]) -> Iterator[LogReader | None]:
    """The reader of the log at `path`, or None when there is no such file; closed on leaving."""
    if _native is not None:
        reader = _native.terminal_log_open(os.fspath(path))
    else:
        try:
            reader = _ReferenceReader(path)
        except FileNotFoundError:
            reader = None
    try:
        yield reader
    finally:
        if reader is not None:
            reader.close()
