"""The main page's state payload: the active project, its open state and recent files, the editor
preferences, the git flags of the recent files, the diff base with its commit, and the worker's
runtime facts. Built from injected stores and functions."""

import os
import posixpath
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

from app.apps.code_zov.explorer.services.git_comparison import actual_flags
from app.apps.code_zov.open_state_backend import read_sidecar_open_state
from app.apps.code_zov.worker_services.git_service import GitCommit, GitStatus, get_cached_snapshot

JsonObject = dict[str, Any]


class HistoryStoreLike(Protocol):
    def get_active_project(self) -> str | None: ...

    def get_diff_base(self, project_path: str | None) -> str: ...


class PreferencesStoreLike(Protocol):
    def get_preferences(self, project_path: str | None = None) -> JsonObject: ...


@dataclass(frozen=True)
class StatePayloadDeps:
    history: HistoryStoreLike
    preferences: PreferencesStoreLike
    set_project_root: Callable[[str], Any]
    is_git_repository: Callable[[str], bool]
    get_commit_info: Callable[[str, str], GitCommit | None]
    format_label: Callable[[str | None], str]


def _missing_message(label: str, what: str) -> str:
    return f'Project "{label}" {what}.'


def get_runtime_metadata() -> JsonObject:
    return {
        "run_id": os.environ.get("ZV_RUN_ID", "unknown"),
        "shell_id": os.environ.get("ZV_FRAMEWORK_SHELL_ID", "unknown"),
        "shell_run_id": os.environ.get("ZV_FRAMEWORK_SHELL_RUN_ID", "unknown"),
        "launcher_pid": int(os.environ.get("ZV_LAUNCHER_PID", "0")),
        "worker_pid": os.getpid(),
    }


def status_to_payload(status: GitStatus) -> JsonObject:
    return {"branch": status.branch, "detached": status.detached, "ahead": status.ahead, "behind": status.behind,
            "staged": status.staged, "unstaged": status.unstaged, "untracked": status.untracked}


def resolve_diff_base(deps: StatePayloadDeps, project_path: str | None) -> str:
    base = deps.history.get_diff_base(project_path)
    if not isinstance(base, str):
        raise TypeError(f"get_diff_base answered {type(base).__name__}, not text")
    return base.strip() or "HEAD"


def _commit_record(commit: GitCommit) -> JsonObject:
    return {"hash": commit.hash, "short": commit.short_hash, "subject": commit.summary, "author": commit.author,
            "date": commit.date}


def build_diff_base_payload(deps: StatePayloadDeps, project_path: str | None) -> JsonObject:
    ref = resolve_diff_base(deps, project_path)
    mode, commit = "none", None
    if project_path and os.path.exists(project_path):
        is_repository = deps.is_git_repository(project_path)
        if not isinstance(is_repository, bool):
            raise TypeError(f"is_git_repository answered {type(is_repository).__name__}, not a boolean")
        if is_repository:
            mode = "head" if ref == "HEAD" else "detached"
            try:
                found = deps.get_commit_info(project_path, ref)
            except Exception:
                found = None
            commit = _commit_record(found) if found is not None else None
    return {"ref": ref, "mode": mode, "commit": commit}


def expand_and_validate_path(path: str, *, base_home: str | None = None) -> tuple[str | None, str | None]:
    """Lexical: links are not followed."""
    base = os.path.abspath(os.path.expanduser(base_home or "~"))
    candidate = posixpath.normpath(os.path.expanduser(path))
    absolute = os.path.abspath(candidate)
    if absolute == base or absolute.startswith(base.rstrip("/") + "/"):
        return candidate, None
    return None, "Access denied"


def _open_state(active: str) -> tuple[JsonObject | None, list[JsonObject]]:
    open_state: JsonObject | None = None
    recents: list[JsonObject] = []
    try:
        open_state = dict(read_sidecar_open_state(active, reason="sidecar_replay"))
        entries = open_state["recents"]
        if not isinstance(entries, list):
            raise TypeError("recents must be a list")
        copies = []
        for entry in entries:
            if not isinstance(entry, dict):
                raise TypeError("a recent file must be an object")
            copies.append(dict(entry))
        recents = copies
    except Exception:
        pass  # the page shows the project without its open state
    return open_state, recents


def _git_actual(active: str, recents: list[JsonObject]) -> dict[str, list[str]]:
    flags = actual_flags(get_cached_snapshot(active))
    recent_paths = {entry.get("path") or "" for entry in recents}
    selected: dict[str, list[str]] = {}
    for rel_path, names in flags.items():
        if not isinstance(rel_path, str) or not isinstance(names, list):
            raise TypeError("git flags must map text to lists")
        if os.path.join(active, rel_path) in recent_paths:
            selected[rel_path] = names
    return selected


def build_state_payload(deps: StatePayloadDeps) -> JsonObject:
    active = deps.history.get_active_project()
    exists = isinstance(active, str) and bool(active) and os.path.isdir(active)
    label = deps.format_label(active)
    if not active:
        message = "No project selected."
    elif not exists:
        message = _missing_message(label or active, "not found")
    else:
        try:
            deps.set_project_root(active)
            message = ""
        except Exception:
            exists = False
            message = _missing_message(label or active, "not accessible")
    open_state, recents = _open_state(active) if active else (None, [])
    last_file_label = deps.format_label(None)
    preferences = deps.preferences.get_preferences(active)
    if not isinstance(preferences, dict):
        raise TypeError("get_preferences must answer an object")
    runtime = get_runtime_metadata()
    git_actual = _git_actual(active, recents) if active else {}
    return {
        "activeProject": active,
        "gitActual": git_actual,
        "activeProjectLabel": label,
        "activeProjectExists": exists,
        "activeProjectMessage": message,
        "lastFile": None,
        "currentPath": None,
        "openState": open_state,
        "lastFileLabel": last_file_label,
        "lastFileExists": False,
        "lastFileMessage": "",
        "recents": recents,
        "preferences": preferences,
        "gitDiffBase": build_diff_base_payload(deps, active if exists else None),
        "runtime": runtime,
    }
