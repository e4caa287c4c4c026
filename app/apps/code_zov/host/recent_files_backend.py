"""Closing an entry of the active project's recent files, and clearing the document of a secondary
editor window that closes. Both change the project's open state through the open-state service and
publish the change as a fact."""

from typing import Any

from app.apps.code_zov.host.secondary_content_backend import close_secondary_content
from app.apps.code_zov.open_state_backend import (read_sidecar_open_state, remove_sidecar_recent_file,
                                                  write_client_foreground)
from app.apps.code_zov.open_state_events import publish_client_foreground_changed, publish_document_closed
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services.event_bus import current_project_generation

JsonObject = dict[str, Any]

SECONDARY_CLOSED = "secondary_editor_closed"


def _required_path(params: JsonObject) -> str:
    value = params.get("path")
    if not isinstance(value, str) or not value.strip():
        raise ValueError("path_required")
    return value.strip()


def _active_project() -> str:
    active = get_history_store().get_active_project()
    if not active:
        raise RuntimeError("active_project_missing")
    return active


async def handle_host_recent_file_close_request(params: JsonObject, *, source_name: str) -> JsonObject:
    project = _active_project()
    path = _required_path(params)
    removed, open_state, foregrounds = remove_sidecar_recent_file(project, path)
    if removed:
        get_history_store().remove_file(project, path)
        await publish_document_closed(open_state, closed_path=path, affected_foregrounds=foregrounds,
                                      source=f"{source_name}:recent_file_close",
                                      project_generation=current_project_generation(open_state["projectPath"]))
    return {"removed": removed, "openState": dict(open_state)}


async def handle_host_client_foreground_clear_request(params: JsonObject, *, source_name: str) -> JsonObject:
    client_instance_id = params.get("clientInstanceId")
    if not isinstance(client_instance_id, str) or not client_instance_id:
        raise ValueError("client_identity_required")
    if params.get("clientRole") != "secondary":
        raise PermissionError("secondary_client_required")
    project = _active_project()
    foreground = write_client_foreground(project, None, client_instance_id, reason=SECONDARY_CLOSED,
                                         client_role="secondary")
    close_secondary_content(client_instance_id)
    open_state = read_sidecar_open_state(project, reason=SECONDARY_CLOSED)
    await publish_client_foreground_changed(open_state, foreground, source=f"{source_name}:secondary_editor_close",
                                            project_generation=current_project_generation(project),
                                            project_editor_snapshot=True)
    return {"ok": True, "clientForeground": dict(foreground)}
