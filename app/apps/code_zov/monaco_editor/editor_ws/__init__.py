"""The editor runtime hub: the one road from the app's back end to browser editors. One submodule
per concern over one module state (`state`); this package exports their names."""

from typing import Any

from app.apps.code_zov.monaco_editor.editor_ws.project_switch import (_emit_project_switch_notification,
                                                                      _next_project_switch_id,
                                                                      editor_runtime_emit_project_switched,
                                                                      editor_runtime_emit_project_switching)
from app.apps.code_zov.monaco_editor.editor_ws.routing import (_emit_editor_rpc_notification_to_room,
                                                               _emit_ui_ipc_editor_notification,
                                                               _rpc_notification_for_legacy_event,
                                                               _ui_ipc_notification_for_legacy_event,
                                                               editor_runtime_emit_room_event,
                                                               emit_editor_search_highlight_from_backend)
from app.apps.code_zov.monaco_editor.editor_ws.state import (_CLIENT_SCOPED_EDITOR_EVENTS, _ISSUES_DUMP_WAITING,
                                                             _LAST_SAVE_SHA, _SAVE_SNAPSHOT_WAITING, ActiveProjectFn,
                                                             EmitEditorOpenFn, IsUnderProjectFn, NormalizeAbsPathFn,
                                                             ReadFilePayloadFn, _history_store, _preferences_store,
                                                             _wb_log)


def editor_runtime_build_connect_snapshot(
    *, role: str | None = None, client_role: str | None = None, reason: str | None = None,
    client_instance_id: str | None = None,
) -> dict[str, Any]:
    raise RuntimeError("the editor runtime hub's connect snapshot is not available in this build")
