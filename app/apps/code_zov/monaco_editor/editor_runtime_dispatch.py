"""The editor method dispatcher bound to the live editor runtime hub, with room events scoped to the
requesting client."""

from typing import Any

from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.monaco_editor.editor_rpc_dispatch import dispatch_editor_rpc_request


async def dispatch_editor_runtime_request(method: str, params: dict[str, Any], *, source_client: str) -> Any:
    def emit_to_room(event_name: str, payload: dict[str, Any]):
        return editor_ws.editor_runtime_emit_room_event(event_name, payload, client_instance_id=source_client)

    return await dispatch_editor_rpc_request(
        method, params, source_client=source_client,
        active_project=editor_ws.editor_runtime_active_project,
        normalize_abs_path=editor_ws.editor_runtime_normalize_abs_path,
        is_under_project=editor_ws.editor_runtime_is_under_project,
        runtime_meta=editor_ws.editor_runtime_meta,
        read_file_payload=editor_ws.editor_runtime_read_file_payload,
        read_disk_text=editor_ws.editor_runtime_read_disk_text,
        get_cached_document=editor_ws.editor_runtime_get_cached_document,
        record_sidecar_open_file=editor_ws.editor_runtime_record_sidecar_open_file,
        emit_open_state_changed=editor_ws.editor_runtime_emit_open_state_changed,
        emit_to_room=emit_to_room,
        notify_draft_state_changed=editor_ws.editor_runtime_notify_draft_state_changed,
        record_save_sha=editor_ws.editor_runtime_record_save_sha,
        record_file_activity=editor_ws.editor_runtime_record_file_activity,
        handle_scroll_state=editor_ws.editor_runtime_handle_scroll_state,
        handle_model_ready=editor_ws.editor_runtime_handle_model_ready,
        resolve_save_snapshot_response=editor_ws.editor_runtime_resolve_save_snapshot_response,
        handle_issues_dump_response=editor_ws.editor_runtime_handle_issues_dump_response,
        handle_breadcrumb_navigate=editor_ws.editor_runtime_handle_breadcrumb_navigate,
    )
