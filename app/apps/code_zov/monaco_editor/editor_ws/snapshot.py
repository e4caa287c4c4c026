"""The picture a browser editor window starts from (its connect snapshot), pushed to one client on
request, and the replay of a project's stored open state to every connected editor."""

import hashlib
import os
import time
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import DocumentOpenRejectedError
from app.apps.code_zov.monaco_editor.editor_client_registry import (connected_editor_client_instance_ids,
                                                                    editor_client_role_for_instance)
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EDITOR_RPC_NOTIFICATION_STATE_SSOT
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.monaco_editor.editor_ws.context import _active_project, _is_under_project, _normalize_abs_path
from app.apps.code_zov.monaco_editor.editor_ws.external_changes import _read_file_payload
from app.apps.code_zov.monaco_editor.editor_ws.routing import _emit_editor_rpc_notification_to_room
from app.apps.code_zov.open_state_backend import read_client_foreground, read_sidecar_open_state
from app.apps.code_zov.open_state_events import publish_client_foreground_changed, publish_open_state_changed
from app.apps.code_zov.start_project import RUN_ENV


def server_run() -> str | None:
    run = os.environ.get(RUN_ENV, "")
    return hashlib.sha256(run.encode()).hexdigest()[:16] if run else None


def _now_ms() -> int:
    return int(time.time() * 1000)


def editor_runtime_build_connect_snapshot(*, client_instance_id: str | None, role: str = "",
                                          client_role: str | None = None, reason: str = "reconnect") -> dict[str, Any]:
    project = _active_project()
    session_state = state._history_store.get_session_state()
    preferences = state._preferences_store.get_preferences(project) if project else {}
    open_state = foreground = current_path = None
    if client_instance_id is not None and project:
        try:
            open_state = read_sidecar_open_state(project, reason=reason)
            options = {} if client_role is None else {"client_role": "secondary" if client_role == "secondary" else "primary"}
            foreground = dict(read_client_foreground(project, client_instance_id, reason=reason, **options))
            current_path = foreground.get("path")
        except Exception:
            current_path = None
    snapshot: dict[str, Any] = {
        "project": project,
        "comparison": {"ref": (state._history_store.get_diff_base(project) if project else None) or "HEAD",
                       "revision": time.monotonic_ns() // 1000},
        "session_state": session_state,
        "preferences": preferences,
        "currentPath": current_path,
        # Which run of the server this is, so that a window that finds another project on connecting
        # again can tell a new server (started in another folder) from a switch made in another window.
        "serverRun": server_run(),
    }
    if client_instance_id is not None:
        snapshot["clientInstanceId"] = client_instance_id
    if open_state is not None:
        snapshot["openState"] = dict(open_state)
    if foreground is not None:
        snapshot["clientForeground"] = foreground
    if role != "host" and project and isinstance(current_path, str) and current_path:
        path = _normalize_abs_path(current_path)
        if path and _is_under_project(project, path):
            request_id = f"diag_{_now_ms()}_rpc"
            try:
                file = _read_file_payload(project, path)
            except DocumentOpenRejectedError:
                file = None  # a refused document must not keep its window from connecting
            if file is not None:
                file["request_id"] = request_id
                snapshot["file"] = file
    return snapshot


async def editor_runtime_emit_client_ssot(client_instance_id: str, reason: str) -> dict[str, Any]:
    role = editor_client_role_for_instance(client_instance_id)
    snapshot = editor_runtime_build_connect_snapshot(client_instance_id=client_instance_id, client_role=role,
                                                     reason=reason)
    file = snapshot.get("file")
    if isinstance(file, dict):
        file["reason"] = reason
        file["request_id"] = f"foreground_{_now_ms()}_{client_instance_id}"
    await _emit_editor_rpc_notification_to_room(EDITOR_RPC_NOTIFICATION_STATE_SSOT, snapshot,
                                                room=client_presentation_room(client_instance_id))
    return snapshot


async def editor_runtime_replay_sidecar_open_state(project: str, *, reason: str = "sidecar_replay",
                                                   source: str | None = None,
                                                   project_generation: int | None = None) -> dict[str, Any]:
    resolved_source = source if isinstance(source, str) and source else reason
    open_state = read_sidecar_open_state(project, reason=reason)
    await publish_open_state_changed(open_state, source=resolved_source, project_generation=project_generation)
    for client_instance_id in connected_editor_client_instance_ids():
        snapshot = await editor_runtime_emit_client_ssot(client_instance_id, reason)
        foreground = snapshot.get("clientForeground")
        if isinstance(foreground, dict):
            await publish_client_foreground_changed(open_state, foreground, source=resolved_source,
                                                    project_generation=project_generation)
    return dict(open_state)
