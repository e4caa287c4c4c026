"""Throwing away a file's stored draft on the host's request: every editor is told the document is
clean, and the editors that show it get the disk content again."""

import os
import time
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.explorer.services.file_ops import get_project_root
from app.apps.code_zov.host.editor_actions_backend import contained_path
from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.stores import get_history_store


def first_text(data: Mapping[str, Any], *keys: str) -> str:
    for key in keys:
        value = data.get(key)
        if isinstance(value, str) and value.strip():
            return value.strip()
    return ""


def _resolve(path: str) -> str:
    return os.path.realpath(os.path.expanduser(path))


def active_project(data: Mapping[str, Any]) -> str:
    given = first_text(data, "project", "projectRoot", "project_root")
    if given:
        return _resolve(given)
    project = (get_history_store().get_active_project() or editor_ws.editor_runtime_active_project()
               or str(get_project_root() or ""))
    if not project:
        raise ValueError("no active project")
    return _resolve(project)


def project_file_path(data: Mapping[str, Any], project: str) -> str:
    raw = first_text(data, "path", "abs", "file", "rel")
    if not raw:
        raise ValueError("path is required")
    path = os.path.expanduser(raw)
    if not os.path.isabs(path):
        path = os.path.join(os.path.expanduser(project), raw)
    return contained_path(project, path, "path is required")


async def announce_draft_discarded(project: str, abs_path: str, *, source: str, request_id: str) -> bool:
    """After the file's stored draft was removed: the explorers learn that the project's drafts
    changed, every editor that the document is clean, and the editors that show it get the disk
    content again. Whether any editor got it."""
    revision = get_history_store().get_document_revision(project, abs_path)
    editor_ws.editor_runtime_notify_draft_state_changed(project)
    await editor_ws.editor_runtime_emit_room_event(
        "editor:cache_state", {"path": abs_path, "state": "clean", "unsaved": False, "reason": "discard_external",
                               "document_revision": revision})
    return bool(await editor_ws.editor_runtime_reload_disk_content_if_active(abs_path, source=source,
                                                                            request_id=request_id))


async def handle_host_draft_discard_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project = active_project(data)
    abs_path = project_file_path(data, project)
    history = get_history_store()
    cleared = bool(history.clear_cached_document(project, abs_path))
    request_id = first_text(data, "request_id", "requestId") or f"host_draft_discard_{int(time.time() * 1000)}"
    source = first_text(data, "source") or source_name
    reloaded = cleared and await announce_draft_discarded(project, abs_path, source=source, request_id=request_id)
    return {"ok": True, "data": {"path": abs_path, "project": project, "cleared": cleared, "reloaded": reloaded,
                                 "request_id": request_id,
                                 "document_revision": history.get_document_revision(project, abs_path)}}
