"""A JSON state file that a store reads whole and replaces whole, and the one live object per file.

Only a missing file counts as absent. A file that exists but does not load (unreadable, not UTF-8,
not JSON, not an object, too large) gives its store the defaults, and is moved aside to
`<file>.unreadable-<ms>` before the store first writes, so that no change overwrites what a user may
still recover. When it cannot be moved, the store's writes fail and the file stays."""

import collections
import json
import os
import threading
import time
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any, TypeVar

from app.libs.durable_files import replace_file
from app.libs.log_lines import log_line

MAX_STATE_FILE_BYTES = 256 * 1024 * 1024

T = TypeVar("T")


def _signature(stat: os.stat_result) -> tuple[int, int, int, int]:
    return (stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns)


class StateFile:
    def __init__(self, path: str | os.PathLike, *, temp_path: str | os.PathLike | None = None, tag: str,
                 limit: int = MAX_STATE_FILE_BYTES) -> None:
        self.path = Path(path)
        self.temp_path = Path(temp_path) if temp_path is not None else None
        self._tag = tag
        self._limit = limit
        self._aside_reason: str | None = None
        self._seen: tuple[int, int, int, int] | None = None

    def load(self) -> dict[str, Any] | None:
        """The file's object, or None when it is missing or does not load (it is then moved aside
        at the next `write`)."""
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            self._seen = None
            return None
        except OSError as error:
            self._aside_reason = str(error)
            return None
        try:
            stat = os.fstat(fd)
            with os.fdopen(fd, "rb", closefd=False) as file:
                payload = file.read(self._limit + 1)
            if len(payload) > self._limit:
                raise ValueError(f"larger than {self._limit} bytes")
            document = json.loads(payload.decode("utf-8"))
            if not isinstance(document, dict):
                raise ValueError(f"holds a JSON {type(document).__name__}, not an object")
        except Exception as error:
            self._aside_reason = str(error)
            return None
        finally:
            os.close(fd)
        self._aside_reason = None
        self._seen = _signature(stat)
        return document

    def changed_on_disk(self) -> bool:
        """Whether the file is no longer the one this object last read or wrote."""
        try:
            current = _signature(os.stat(self.path))
        except FileNotFoundError:
            current = None
        return current != self._seen

    def write(self, payload: bytes) -> None:
        if self._aside_reason is not None:
            self._move_aside()
        replace_file(self.path, payload, self.temp_path)
        try:
            self._seen = _signature(os.stat(self.path))
        except OSError:
            self._seen = None

    def _move_aside(self) -> None:
        aside = self.path.with_name(f"{self.path.name}.unreadable-{time.time_ns() // 1_000_000}")
        if os.path.lexists(self.path):
            os.rename(self.path, aside)
            log_line(f"[{self._tag}] unreadable file moved aside before writing: {self.path} -> {aside} "
                     f"({self._aside_reason})", stderr=True)
        self._aside_reason = None


class LiveObjects:
    """At most one live object per key, held weakly: everyone who asks while one is in use shares
    it, with its lock and its document. The `keep` most recently asked for are also held, so that
    callers who open the object anew for each operation do not read its file again each time."""

    def __init__(self, keep: int = 0) -> None:
        self._objects: weakref.WeakValueDictionary[Any, Any] = weakref.WeakValueDictionary()
        self._kept: collections.OrderedDict[Any, Any] = collections.OrderedDict()
        self._keep = keep
        self._lock = threading.Lock()

    def get(self, key: Any, create: Callable[[], T]) -> T:
        with self._lock:
            found = self._objects.get(key)
            if found is None:
                found = create()
                self._objects[key] = found
            if self._keep:
                self._kept[key] = found
                self._kept.move_to_end(key)
                while len(self._kept) > self._keep:
                    self._kept.popitem(last=False)
            return found
