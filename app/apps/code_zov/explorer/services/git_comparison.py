"""The base the explorer compares a project against: HEAD, or a historical ref a user selected.
Holds the one computed comparison, guards HEAD-only actions, and derives the working-state flags
and statuses of a cached git snapshot."""

import os
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, TypeVar

T = TypeVar("T")

HEAD = "HEAD"
_CHANGE_LIMIT = 100000
_STATUS_OF_CODE = {"M": "modified", "T": "modified", "A": "added", "D": "deleted", "R": "renamed", "C": "added",
                   "U": "conflict", "?": "untracked"}
# Untracked files show as modified: the working-state flags mark only what is staged and what differs.
_FLAG_OF_LIST = (("staged", "staged"), ("unstaged", "modified"), ("untracked", "modified"))


@dataclass(frozen=True)
class Comparison:
    ref: str
    statuses: Mapping[str, str]


_lock = threading.RLock()
_cache: dict[str, Comparison] = {}


def _project_key(project: str | os.PathLike) -> str:
    return os.path.realpath(os.path.abspath(os.fspath(project)))


def _git_service():
    from app.apps.code_zov.worker_services import git_service
    return git_service


def selected_ref(project: str | os.PathLike) -> str:
    from app.apps.code_zov.stores import get_history_store
    return get_history_store().get_diff_base(_project_key(project)) or HEAD


def require_head(project: str | os.PathLike) -> None:
    if selected_ref(project) != HEAD:
        raise ValueError("Return to HEAD view before staging, committing, or restoring files")


def head_action(project: str | os.PathLike, action: Callable[[], T]) -> T:
    require_head(project)
    return action()


def _status_of_code(code: str) -> str:
    return _STATUS_OF_CODE.get(code.strip()[:1], "modified")


def compute(project: str | os.PathLike, ref: str, revision: str) -> Comparison:
    changes = _git_service().get_worktree_changes(project, revision, limit=_CHANGE_LIMIT)
    if len(changes) >= _CHANGE_LIMIT:
        raise ValueError("Historical decorations exceed the 100,000-path limit")
    return Comparison(ref=ref, statuses={change.path: _status_of_code(change.code) for change in changes})


def install(project: str | os.PathLike, comparison: Comparison) -> None:
    key = _project_key(project)
    with _lock:
        _cache.clear()
        _cache[key] = comparison


def _installed(project: str | os.PathLike, ref: str) -> Comparison | None:
    with _lock:
        comparison = _cache.get(_project_key(project))
    return comparison if comparison is not None and comparison.ref == ref else None


def cached_statuses(project: str | os.PathLike) -> dict[str, str]:
    ref = selected_ref(project)
    if ref == HEAD:
        return dict(_git_service().get_cached_statuses(project))
    comparison = _installed(project, ref)
    return {} if comparison is None else dict(comparison.statuses)


def is_historical_change(project: str | os.PathLike, rel: str) -> bool:
    ref = selected_ref(project)
    if ref == HEAD:
        return False
    comparison = _installed(project, ref)
    return comparison is not None and rel in comparison.statuses


def actual_flags(snapshot: Mapping[str, Any] | None) -> dict[str, list[str]]:
    """Relative path -> "staged" and/or "modified" ("staged" first), paths in order first met."""
    flags: dict[str, list[str]] = {}
    if not snapshot:
        return flags
    for member, flag in _FLAG_OF_LIST:
        for path in snapshot[member]:
            names = flags.setdefault(path, [])
            if flag not in names:
                names.append(flag)
    return flags


def actual_statuses(snapshot: Mapping[str, Any] | None) -> dict[str, str]:
    if not snapshot:
        return {}
    statuses = dict(snapshot["statuses"])
    for path, flags in actual_flags(snapshot).items():
        if "staged" in flags:
            statuses[path] = "staged_modified" if "modified" in flags else "staged"
    return statuses
