"""The editor runtime hub: the one road from the app's back end to browser editors. One submodule
per concern over one module state (`state`); this package exports their names. It registers the
notices of a project switch with the explorer's switch below it when it loads."""

from app.apps.code_zov.explorer.services import project_switch as explorer_project_switch

from app.apps.code_zov.monaco_editor.editor_ws.browser_reports import (editor_runtime_handle_breadcrumb_navigate,
                                                                       editor_runtime_handle_model_ready,
                                                                       editor_runtime_handle_scroll_state)
from app.apps.code_zov.monaco_editor.editor_ws.context import (_active_project, _coerce_generation, _is_under_project,
                                                               _normalize_abs_path, _notify_draft_state_changed_safe,
                                                               _runtime_meta, editor_runtime_active_project,
                                                               editor_runtime_coerce_generation,
                                                               editor_runtime_get_cached_document,
                                                               editor_runtime_is_under_project, editor_runtime_meta,
                                                               editor_runtime_normalize_abs_path,
                                                               editor_runtime_notify_draft_state_changed,
                                                               editor_runtime_record_file_activity,
                                                               editor_runtime_record_save_sha,
                                                               editor_runtime_record_sidecar_open_file)
from app.apps.code_zov.monaco_editor.editor_ws.open_state import (_emit_open_state_changed,
                                                                  editor_runtime_emit_open_state_changed)
from app.apps.code_zov.monaco_editor.editor_ws.project_switch import (_emit_project_switch_notification,
                                                                      _next_project_switch_id,
                                                                      editor_runtime_emit_project_switched,
                                                                      editor_runtime_emit_project_switching)
from app.apps.code_zov.monaco_editor.editor_ws.round_trips import (editor_runtime_handle_issues_dump_response,
                                                                   editor_runtime_request_issues_dump,
                                                                   editor_runtime_request_save_snapshot,
                                                                   editor_runtime_resolve_save_snapshot_response)
from app.apps.code_zov.monaco_editor.editor_ws.routing import (_emit_editor_rpc_notification_to_room,
                                                               _emit_ui_ipc_editor_notification,
                                                               _rpc_notification_for_legacy_event,
                                                               _ui_ipc_notification_for_legacy_event,
                                                               emit_ui_ipc_editor_notice,
                                                               editor_runtime_emit_client_notification,
                                                               editor_runtime_emit_room_event,
                                                               emit_editor_search_highlight_from_backend)
from app.apps.code_zov.monaco_editor.editor_ws.state import (_CLIENT_SCOPED_EDITOR_EVENTS, _ISSUES_DUMP_WAITING,
                                                             _LAST_SAVE_SHA, _SAVE_SNAPSHOT_WAITING, ActiveProjectFn,
                                                             EmitEditorOpenFn, IsUnderProjectFn, NormalizeAbsPathFn,
                                                             ReadFilePayloadFn, _history_store, _preferences_store,
                                                             _wb_log)

from app.apps.code_zov.monaco_editor.editor_ws.external_changes import (_read_disk_text, _read_file_payload,
                                                                        editor_runtime_read_disk_text,
                                                                        editor_runtime_read_file_payload,
                                                                        editor_runtime_reload_disk_content_if_active,
                                                                        handle_external_file_change)
from app.apps.code_zov.monaco_editor.editor_ws.backend_open import emit_editor_open_from_backend
from app.apps.code_zov.monaco_editor.editor_ws.git_baselines import (_git_head_text,
                                                                     broadcast_git_baselines_for_active_file,
                                                                     editor_runtime_git_head_text)
from app.apps.code_zov.monaco_editor.editor_ws.snapshot import (editor_runtime_build_connect_snapshot,
                                                                editor_runtime_emit_client_ssot,
                                                                editor_runtime_replay_sidecar_open_state)
from app.apps.code_zov.open_state_events import configure_client_editor_ssot_projector

__all__ = [
    "ActiveProjectFn",
    "EmitEditorOpenFn",
    "IsUnderProjectFn",
    "NormalizeAbsPathFn",
    "ReadFilePayloadFn",
    "_CLIENT_SCOPED_EDITOR_EVENTS",
    "_ISSUES_DUMP_WAITING",
    "_LAST_SAVE_SHA",
    "_SAVE_SNAPSHOT_WAITING",
    "_active_project",
    "_coerce_generation",
    "_emit_editor_rpc_notification_to_room",
    "_emit_open_state_changed",
    "_emit_project_switch_notification",
    "_emit_ui_ipc_editor_notification",
    "_git_head_text",
    "_history_store",
    "_is_under_project",
    "_next_project_switch_id",
    "_normalize_abs_path",
    "_notify_draft_state_changed_safe",
    "_preferences_store",
    "_read_disk_text",
    "_read_file_payload",
    "_rpc_notification_for_legacy_event",
    "_runtime_meta",
    "_ui_ipc_notification_for_legacy_event",
    "_wb_log",
    "editor_runtime_active_project",
    "editor_runtime_build_connect_snapshot",
    "editor_runtime_coerce_generation",
    "editor_runtime_emit_client_ssot",
    "editor_runtime_emit_open_state_changed",
    "editor_runtime_emit_project_switched",
    "editor_runtime_emit_project_switching",
    "editor_runtime_emit_room_event",
    "emit_ui_ipc_editor_notice",
    "editor_runtime_get_cached_document",
    "editor_runtime_handle_breadcrumb_navigate",
    "editor_runtime_handle_issues_dump_response",
    "editor_runtime_handle_model_ready",
    "editor_runtime_handle_scroll_state",
    "editor_runtime_is_under_project",
    "editor_runtime_meta",
    "editor_runtime_normalize_abs_path",
    "editor_runtime_notify_draft_state_changed",
    "editor_runtime_read_disk_text",
    "editor_runtime_read_file_payload",
    "editor_runtime_record_file_activity",
    "editor_runtime_record_save_sha",
    "editor_runtime_record_sidecar_open_file",
    "editor_runtime_reload_disk_content_if_active",
    "editor_runtime_replay_sidecar_open_state",
    "editor_runtime_request_issues_dump",
    "editor_runtime_request_save_snapshot",
    "editor_runtime_resolve_save_snapshot_response",
    "emit_editor_open_from_backend",
    "broadcast_git_baselines_for_active_file",
    "editor_runtime_git_head_text",
    "emit_editor_search_highlight_from_backend",
    "editor_runtime_emit_client_notification",
    "handle_external_file_change",
]

# From here on a window whose foreground changes is sent its exact snapshot.
configure_client_editor_ssot_projector(editor_runtime_emit_client_ssot)
explorer_project_switch.set_project_switch_notices(switching=editor_runtime_emit_project_switching,
                                                   switched=editor_runtime_emit_project_switched,
                                                   open_state_changed=editor_runtime_emit_open_state_changed)
