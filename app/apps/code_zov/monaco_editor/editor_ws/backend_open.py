"""Opening a file in one client's editor from the back end: the open pipeline over the hub's own
operations, each lookup replaceable by the caller."""

from collections.abc import Awaitable, Mapping
from typing import Any

from app.apps.code_zov.monaco_editor.editor_backend_services import open_service
from app.apps.code_zov.monaco_editor.editor_ws.context import (_active_project, _is_under_project,
                                                               _normalize_abs_path,
                                                               editor_runtime_record_sidecar_open_file)
from app.apps.code_zov.monaco_editor.editor_ws.external_changes import _read_file_payload
from app.apps.code_zov.monaco_editor.editor_ws.open_state import editor_runtime_emit_open_state_changed
from app.apps.code_zov.monaco_editor.editor_ws.routing import (editor_runtime_emit_open_to_every_editor,
                                                               editor_runtime_emit_room_event)
from app.apps.code_zov.open_state_backend import write_sidecar_open_file
from app.apps.code_zov.monaco_editor.editor_ws.state import (ActiveProjectFn, EmitEditorOpenFn, IsUnderProjectFn,
                                                             NormalizeAbsPathFn, ReadFilePayloadFn)


async def emit_editor_open_from_backend(
    payload_in: Mapping[str, Any] | None = None, *, source_client: str, request_id: str,
    active_project: ActiveProjectFn | None = None, normalize_abs_path: NormalizeAbsPathFn | None = None,
    is_under_project: IsUnderProjectFn | None = None, read_file_payload: ReadFilePayloadFn | None = None,
    emit_editor_open: EmitEditorOpenFn | None = None, external_source_context: Mapping[str, Any] | None = None,
    external_requester_app_id: str | None = None, every_editor: bool = False,
) -> dict[str, Any]:
    def to_source_client(payload: Mapping[str, Any]) -> Awaitable[None]:
        return editor_runtime_emit_room_event("editor:open", dict(payload), client_instance_id=source_client)

    record_open = editor_runtime_record_sidecar_open_file
    if every_editor:
        # For a requester that is no browser page (a sidebar host under its connection id,
        # "main_page"): the document joins the project's open documents and every editor is told;
        # no page's foreground moves.
        def record_open(project: str, abs_path: str, *, client_instance_id: str,
                        reason: str = "file_open") -> tuple[dict[str, Any], None]:
            return write_sidecar_open_file(project, abs_path, reason=reason), None

        def to_source_client(payload: Mapping[str, Any]) -> Awaitable[None]:
            return editor_runtime_emit_open_to_every_editor(dict(payload))

    result = await open_service.emit_editor_open_from_backend(
        payload_in, source_client=source_client, request_id=request_id,
        active_project=active_project or _active_project,
        normalize_abs_path=normalize_abs_path or _normalize_abs_path,
        is_under_project=is_under_project or _is_under_project,
        read_file_payload=read_file_payload or _read_file_payload,
        emit_editor_open=emit_editor_open or to_source_client,
        record_sidecar_open_file=record_open,
        emit_open_state_changed=editor_runtime_emit_open_state_changed,
        external_source_context=dict(external_source_context) if external_source_context is not None else None,
        external_requester_app_id=external_requester_app_id)
    if not isinstance(result, dict):
        raise TypeError("the open pipeline must answer a map")
    return result
