"""The Projects view's requests: the recent projects with what their sidecars say, and opening,
forgetting and resetting one of them. Remove and reset check the active project at request time and
refuse when it no longer matches what the view showed."""

import asyncio
from pathlib import Path
from typing import Any

from app.apps.code_zov.diff_helper import invalidate_diff_cache
from app.apps.code_zov.explorer.services.file_ops import mark_draft_cache_dirty, mark_git_cache_dirty
from app.apps.code_zov.explorer.services.state_facts import publish_git_diff_base_changed
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.host.project_backend import handle_host_project_open_request
from app.apps.code_zov.main_page.backend.project_service import normalize_history_project_path
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store

JsonObject = dict[str, Any]


def _known_path(params: JsonObject) -> str:
    raw = params.get("path")
    if not isinstance(raw, str) or not raw.strip():
        raise ValueError("path is required")
    path = normalize_history_project_path(raw.strip())
    if not any(entry.get("path") == path for entry in get_history_store().list_projects()):
        raise ValueError("Project is no longer in recent projects; refresh Projects")
    return path


def _is_active(path: str) -> bool:
    active = get_history_store().get_active_project()
    return bool(active) and normalize_history_project_path(active) == path


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _sidecar_metadata(path: str) -> tuple[Any, Any, Any]:
    sidecar = ProjectSidecar.load_or_create(path)
    sidecar.reload()
    session_count, last_boot_at, draft_count = sidecar.session_count, sidecar.last_boot_at, sidecar.get_draft_count()
    if not _is_int(session_count):
        raise TypeError(f"session_count is {type(session_count).__name__}, not an integer")
    if last_boot_at is not None and not isinstance(last_boot_at, str):
        raise TypeError(f"last_boot_at is {type(last_boot_at).__name__}, not text")
    if not _is_int(draft_count):
        raise TypeError(f"draft count is {type(draft_count).__name__}, not an integer")
    return session_count, last_boot_at, draft_count


def _list_projects() -> JsonObject:
    history = get_history_store()
    active = history.get_active_project()
    entries = []
    for item in history.list_projects():
        path = item.get("path")
        if not isinstance(path, str) or not path:
            continue
        label = item.get("label")
        sidecar_path = ProjectSidecar.get_sidecar_path(path)
        entry: JsonObject = {
            "path": path,
            "label": label if isinstance(label, str) and label else HistoryStore.format_label(path),
            "opened_at": item.get("opened_at"),
            "is_active": bool(active) and path == active,
            "sidecar_path": str(sidecar_path),
            "sidecar_exists": sidecar_path.exists(),
            "session_count": None,
            "last_boot_at": None,
            "draft_count": 0,
        }
        if entry["sidecar_exists"]:
            try:
                entry["session_count"], entry["last_boot_at"], entry["draft_count"] = _sidecar_metadata(path)
            except Exception as error:
                entry["metadata_error"] = str(error)
        entries.append(entry)
    return {"ok": True, "data": entries}


async def handle_projects_list() -> JsonObject:
    return await asyncio.to_thread(_list_projects)


async def handle_projects_open(params: JsonObject, *, source_name: str) -> JsonObject:
    path = _known_path(params)
    return await handle_host_project_open_request({"path": path}, source_name=source_name)


async def handle_projects_remove(params: JsonObject, *, source_name: str) -> JsonObject:
    path = _known_path(params)
    if _is_active(path):
        raise ValueError("Project is now active; refresh Projects and confirm Reset instead")
    sidecar_path = ProjectSidecar.get_sidecar_path(path)
    sidecar_deleted = sidecar_path.exists()
    sidecar_path.unlink(missing_ok=True)
    # A live sidecar object must forget the deleted document, or its next save would restore it.
    ProjectSidecar.load_or_create(path).reload()
    if not get_history_store().remove_project(path):
        raise RuntimeError("Project entry could not be removed")
    return {"ok": True, "data": {"removed": True, "sidecar_deleted": sidecar_deleted, "is_active": False}}


async def _project_reset_notifications(path: str, source: str) -> None:
    from app.apps.code_zov.monaco_editor.editor_ws import (editor_runtime_notify_draft_state_changed,
                                                           editor_runtime_replay_sidecar_open_state)

    root = Path(path)
    mark_draft_cache_dirty(root)
    mark_git_cache_dirty(root)
    invalidate_diff_cache(root)
    editor_runtime_notify_draft_state_changed(path)
    await editor_runtime_replay_sidecar_open_state(path, reason="no_file", source=source)
    await publish_git_diff_base_changed(root, ref="HEAD", refresh=True, source=source)


async def handle_projects_reset(params: JsonObject, *, source_name: str) -> JsonObject:
    path = _known_path(params)
    if not _is_active(path):
        raise ValueError("Active project changed; refresh Projects and confirm Reset again")
    if not get_history_store().reset_project_history(path):
        raise RuntimeError("Project history could not be reset")
    sidecar = ProjectSidecar.load_or_create(path)
    sidecar.clear_recent_files()
    sidecar.clear_session_cache()
    sidecar.clear_tracked_jobs()
    sidecar.set_diff_base("HEAD")
    sidecar.bump_open_state_revision()
    sidecar.save()
    await _project_reset_notifications(path, f"{source_name}:projects_reset")
    return {"ok": True, "data": {"history_reset": True, "is_active": True}}
