"""The per-root cache of git snapshots and its dirty marks.

Each root keeps a count of the marks made of it, and one count covers marks without a root. A live
read takes both before it sends: when either moved by the time its reply is stored, the tree may have
changed while the service was reading, so the entry is stored dirty. Reads are numbered when they
start, and a reply never replaces an entry stored by a read that started after it. A mark of a root
without an entry still counts, so a read in flight for it is stored dirty."""

import itertools
import threading
from dataclasses import dataclass

from app.apps.code_zov.worker_services.git_service.records import (
    GitPathStatus,
    GitSnapshot,
    GitSnapshotCacheEntry,
    Root,
)
from app.libs.resolved_roots import resolved_root

_SNAPSHOT_CACHE_LOCK = threading.RLock()
_SNAPSHOT_CACHE: dict[str, GitSnapshotCacheEntry] = {}
# All below are guarded by _SNAPSHOT_CACHE_LOCK.
_MARKS: dict[str, int] = {}
_ROOTLESS_MARKS = 0
_READ_NUMBERS = itertools.count(1)
_STORED_READ: dict[str, int] = {}  # the number of the read whose snapshot an entry holds


@dataclass(frozen=True)
class _ReadStart:
    number: int
    marks: int
    rootless_marks: int


def _snapshot_cache_key(project_root: Root) -> str:
    """The root as every request sends it: "~" expanded, absolute, links resolved as far as the path
    exists (a missing tail is kept)."""
    return resolved_root(project_root)


def mark_status_cache_dirty(project_root: Root | None = None) -> None:
    global _ROOTLESS_MARKS
    with _SNAPSHOT_CACHE_LOCK:
        if project_root is None:
            _ROOTLESS_MARKS += 1
            for entry in _SNAPSHOT_CACHE.values():
                entry.dirty = True
            return
        _mark_key(_snapshot_cache_key(project_root))


def _mark_key(key: str) -> None:
    with _SNAPSHOT_CACHE_LOCK:
        _MARKS[key] = _MARKS.get(key, 0) + 1
        entry = _SNAPSHOT_CACHE.get(key)
        if entry is not None:
            entry.dirty = True


def get_cached_snapshot(project_root: Root) -> GitSnapshot | None:
    key = _snapshot_cache_key(project_root)
    with _SNAPSHOT_CACHE_LOCK:
        entry = _SNAPSHOT_CACHE.get(key)
        if entry is None or entry.dirty:
            return None
        return entry.snapshot


def get_cached_statuses(project_root: Root) -> dict[str, GitPathStatus]:
    snapshot = get_cached_snapshot(project_root)
    return {} if snapshot is None else dict(snapshot["statuses"])


def _start_read(key: str) -> _ReadStart:
    with _SNAPSHOT_CACHE_LOCK:
        return _ReadStart(next(_READ_NUMBERS), _MARKS.get(key, 0), _ROOTLESS_MARKS)


def _store_read(key: str, snapshot: GitSnapshot, start: _ReadStart) -> None:
    with _SNAPSHOT_CACHE_LOCK:
        if _STORED_READ.get(key, 0) > start.number:
            return
        dirty = _MARKS.get(key, 0) != start.marks or _ROOTLESS_MARKS != start.rootless_marks
        _SNAPSHOT_CACHE[key] = GitSnapshotCacheEntry(snapshot=snapshot, dirty=dirty)
        _STORED_READ[key] = start.number
