"""The project service: what is known about a directory as a project, how it becomes the open
project, and how a new one is created. Stateless functions over one injected dependency record."""

import os
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any, Protocol

from app.apps.code_zov.history_store import normalize_project_path

JsonObject = dict[str, Any]


class HistoryStoreLike(Protocol):
    def touch_project(self, project_path: str) -> JsonObject: ...

    def set_active_project(self, project_path: str) -> str | None: ...

    def get_active_project(self) -> str | None: ...

    def list_projects(self) -> list[JsonObject]: ...


@dataclass(frozen=True)
class ProjectServiceDeps:
    history: HistoryStoreLike
    get_project_root: Callable[[], Any]
    set_project_root: Callable[[str], Any]
    invalidate_diff_cache: Callable[..., Any]
    set_edit_tracker_project_root: Callable[..., Any]
    close_active_terminal_sockets: Callable[[], Awaitable[Any]]
    stop_diagnostics_bridge: Callable[[], Any]
    terminate_adapter_shell: Callable[[], Awaitable[Any]]
    emit_sidebar_cwd_set: Callable[[str], Awaitable[Any]]
    build_state_payload: Callable[[], JsonObject]
    create_project: Callable[[str, str], JsonObject]
    format_label: Callable[[str], str]
    get_sidecar_path: Callable[[str], Any]


def normalize_history_project_path(path: str) -> str:
    return normalize_project_path(path)


def payload_string(payload: JsonObject, key: str) -> str | None:
    value = payload.get(key)
    if isinstance(value, str) and value.strip():
        return value.strip()
    return None


def _lookup_reason(has_entry: bool, sidecar_exists: bool, directory_exists: bool) -> str | None:
    if not has_entry:
        return "not_in_history"
    if not sidecar_exists:
        return "sidecar_missing"
    if not directory_exists:
        return "path_missing"
    return None


def _history_entry_for_path(deps: ProjectServiceDeps, normalized_path: str) -> JsonObject | None:
    for entry in deps.history.list_projects():
        if isinstance(entry, dict) and isinstance(entry.get("path"), str) and entry["path"] == normalized_path:
            return dict(entry)
    return None


def lookup_project(deps: ProjectServiceDeps, path: str) -> JsonObject:
    normalized = normalize_history_project_path(path)
    if not normalized:
        return {"ok": True, "known": False, "reason": "invalid_path", "project": None}
    entry = _history_entry_for_path(deps, normalized)
    active = deps.history.get_active_project()
    directory_exists = os.path.isdir(normalized)
    sidecar_path = deps.get_sidecar_path(normalized)
    sidecar_exists = os.path.exists(sidecar_path)
    reason = _lookup_reason(entry is not None, sidecar_exists, directory_exists)
    label = entry.get("label") if entry else None
    project = {
        "path": normalized,
        "label": label if isinstance(label, str) and label else deps.format_label(normalized),
        "opened_at": entry.get("opened_at") if entry else None,
        "is_active": isinstance(active, str) and bool(active) and active == normalized,
        "directory_exists": directory_exists,
        "sidecar": {"exists": sidecar_exists, "path": str(sidecar_path)},
    }
    return {"ok": True, "known": reason is None, "reason": reason, "project": project}


def _resolve_project_file_target(project_root: str, file_target: str) -> str:
    target = (file_target or "").strip()
    if not target:
        raise ValueError("invalid_file_target")
    candidate = target if os.path.isabs(target) else os.path.join(project_root, target)
    root = os.path.realpath(project_root)
    resolved = os.path.realpath(candidate)
    if resolved != root and not resolved.startswith(root.rstrip(os.sep) + os.sep):
        raise PermissionError("outside_project")
    return resolved


async def open_project(deps: ProjectServiceDeps, path: str, *, require_known_sidecar: bool, reason: str,
                       file_target: str | None = None,
                       before_switch: Callable[[], Any] | None = None) -> JsonObject:
    from app.apps.code_zov.explorer.services.project_switch import switch_project_connection
    from app.apps.code_zov.open_state_backend import write_sidecar_open_file

    display_path = normalize_history_project_path(path)
    if not display_path:
        return {"ok": False, "reason": "invalid_path"}
    if require_known_sidecar:
        lookup = lookup_project(deps, display_path)
        if lookup.get("known") is not True:
            return {"ok": False, "reason": lookup.get("reason") or "not_known", "lookup": lookup}
    replay_reason = "project_open"
    if isinstance(file_target, str) and file_target:
        project_root = os.path.realpath(os.path.expanduser(display_path))
        resolved_target = _resolve_project_file_target(project_root, file_target)
        write_sidecar_open_file(display_path, resolved_target, reason="project_open_with_file",
                                require_existing_sidecar=False)
        replay_reason = "project_open_with_file"
    switched = await switch_project_connection(
        None, display_path, display_path=display_path, initialize_watcher=False, switch_adapter_workspace=True,
        open_state_reason=replay_reason, open_state_source=reason, before_switch=before_switch)
    resolved_path = str(switched.project_root)
    state = deps.build_state_payload()
    project = lookup_project(deps, display_path)["project"]
    return {"ok": True, "path": display_path, "resolved_path": resolved_path, "state": state, "project": project}


async def _ignore_async_errors(fn: Callable[[], Awaitable[Any]]) -> None:
    try:
        await fn()
    except Exception:
        pass  # one failing clean-up must not keep the others from running


def _ignore_sync_errors(fn: Callable[[], Any]) -> None:
    try:
        fn()
    except Exception:
        pass  # one failing clean-up must not keep the others from running


async def after_project_switch(deps: ProjectServiceDeps, reason: str) -> None:
    await _ignore_async_errors(deps.close_active_terminal_sockets)
    _ignore_sync_errors(deps.stop_diagnostics_bridge)
    await _ignore_async_errors(deps.terminate_adapter_shell)
    await _ignore_async_errors(lambda: deps.emit_sidebar_cwd_set(reason))


async def create_project_from_parent_name(deps: ProjectServiceDeps, parent_path: str, name: str, *,
                                          open_after: bool = True) -> JsonObject:
    created = deps.create_project(parent_path, name)
    path = created.get("path") if isinstance(created, dict) else None
    if not isinstance(path, str) or not path:
        raise ValueError("create_project returned invalid path")
    if open_after:
        result = await open_project(deps, path, require_known_sidecar=False, reason="project_create")
        result["created"] = True
        return result
    normalized = normalize_history_project_path(path)
    deps.history.touch_project(normalized)
    deps.history.set_active_project(normalized)
    await after_project_switch(deps, "project_create")
    return {"ok": True, "created": True, "path": normalized, "project": lookup_project(deps, normalized)["project"]}


async def create_project_from_path(deps: ProjectServiceDeps, path: str, *, adopt_existing: bool,
                                   open_after: bool = True) -> JsonObject:
    if not (path or "").strip():
        return {"ok": False, "reason": "invalid_path"}
    target = normalize_history_project_path(path)
    if os.path.exists(target):
        if not os.path.isdir(target):
            return {"ok": False, "reason": "path_is_file", "path": target}
        if not adopt_existing:
            return {"ok": False, "reason": "path_exists", "path": target}
        if open_after:
            result = await open_project(deps, target, require_known_sidecar=False, reason="project_create_adopt")
            result["created"] = False
            result["adopted"] = True
            return result
        normalized = normalize_history_project_path(target)
        deps.history.touch_project(normalized)
        return {"ok": True, "created": False, "adopted": True, "path": normalized,
                "project": lookup_project(deps, normalized)["project"]}
    parent, name = os.path.split(target)
    if not name:
        return {"ok": False, "reason": "invalid_path"}
    result = await create_project_from_parent_name(deps, parent, name, open_after=open_after)
    result["created"] = True
    return result
