"""How a screen projection reads a shell's stdout log: a `LogReader` open on one file for one read
pass, obtained through a `LogOpener` scope that closes it again."""

import os
from abc import abstractmethod
from collections.abc import Callable
from contextlib import AbstractContextManager
from typing import Protocol


class LogReader(Protocol):
    """A log file open for reading. `identity` and `size` are taken when the file is opened;
    readers need not be safe for use by several threads at once."""

    @property
    @abstractmethod
    def identity(self) -> tuple[int, int]:
        """(device number, inode number) of the opened file: the same for as long as the same file
        is at the path, so the bytes already consumed are still the head of the file."""

    @property
    @abstractmethod
    def size(self) -> int:
        """The file's length in bytes when it was opened."""

    @property
    @abstractmethod
    def start(self) -> int:
        """Where the log's bytes begin, when it was opened: 0, or past the head a bounded log cut
        (offsets do not move; before it the file reads as zeros)."""

    @abstractmethod
    def seek(self, offset: int) -> None:
        """Positions the next `read` at byte `offset` from the start of the file."""

    @abstractmethod
    def read(self, limit: int) -> bytes:
        """The next bytes from the current position, at most `limit`; empty once the bytes available
        now are exhausted, so that a read pass always ends."""

    @abstractmethod
    def close(self) -> None:
        """Releases the reader; nothing else is used after it."""


LogOpener = Callable[[str | os.PathLike[str]], AbstractContextManager[LogReader | None]]
"""Opens the log at a path for one read pass: the scope yields a reader, or None when there is no log
to read (no file at the path), and closes the reader when it is left, normally or by a failure."""
