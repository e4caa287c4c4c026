"""How one file of a project differs from a git revision, as the server's git service answers it,
kept for a few seconds per resolved root, file and base."""

import os
import threading
import time
from typing import Any

from app.apps.code_zov.worker_services import git_service
from app.libs.resolved_roots import resolved_root

JsonObject = dict[str, Any]

CACHE_TTL_SECONDS = 5.0


class DiffCacheEntry:
    __slots__ = ("timestamp", "value")

    def __init__(self, timestamp: float, value: JsonObject) -> None:
        self.timestamp = timestamp
        self.value = value


_lock = threading.Lock()
_DIFF_CACHE: dict[tuple[str, str, str], DiffCacheEntry] = {}
# Counts invalidations: a diff asked for before one may describe the old content, so it is not kept.
_invalidations = 0


def _root_key(project_root: str | os.PathLike) -> str:
    try:
        return resolved_root(project_root)
    except Exception:
        return str(project_root)


def _base_key(base_ref: str | None) -> str:
    base = base_ref.strip() if isinstance(base_ref, str) else ""
    return base or "HEAD"


def _diff_payload(*, hunks: list[Any] | None = None, added: int = 0, deleted: int = 0, error: str | None = None,
                  tracked: bool) -> JsonObject:
    payload: JsonObject = {"hunks": list(hunks) if hunks else [],
                           "summary": {"added": added, "deleted": deleted, "tracked": tracked}}
    if error is not None:
        payload["error"] = error
    return payload


def _sweep(now: float) -> None:
    """Drops entries that can no longer be served, so old texts do not live as long as the worker."""
    for key in [key for key, entry in _DIFF_CACHE.items() if now - entry.timestamp >= CACHE_TTL_SECONDS]:
        del _DIFF_CACHE[key]


def collect_diff(project_root: str | os.PathLike, rel_path: str, base_ref: str | None = None) -> JsonObject:
    key = (_root_key(project_root), rel_path, _base_key(base_ref))
    started = time.time()
    with _lock:
        entry = _DIFF_CACHE.get(key)
        if entry is not None and started - entry.timestamp < CACHE_TTL_SECONDS:
            return entry.value
        invalidations = _invalidations
    reply = git_service.get_diff_hunks(project_root, rel_path.replace("\\", "/"), key[2])
    summary = reply.get("summary")
    added, deleted, tracked = ((summary.get("added"), summary.get("deleted"), summary.get("tracked"))
                               if isinstance(summary, dict) else (0, 0, False))
    payload = _diff_payload(hunks=reply.get("hunks") or [], added=added, deleted=deleted, error=reply.get("error"),
                            tracked=tracked)
    with _lock:
        _sweep(time.time())
        if invalidations == _invalidations:
            _DIFF_CACHE[key] = DiffCacheEntry(started, payload)
    return payload


def invalidate_diff_cache(project_root: str | os.PathLike | None = None, rel_path: str | None = None) -> None:
    """Both arguments: one file's diffs; the root alone: every diff of that root; neither: all."""
    global _invalidations
    with _lock:
        _invalidations += 1
        if project_root is None:
            _DIFF_CACHE.clear()
            return
        root = _root_key(project_root)
        for key in [key for key in _DIFF_CACHE if key[0] == root and (rel_path is None or key[1] == rel_path)]:
            del _DIFF_CACHE[key]
