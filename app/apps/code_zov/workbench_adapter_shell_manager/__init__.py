"""Supervisor of the workbench adapter: one adapter process per app as a worker-native pipe shell.
Its state lives in `state`; the other submodules read it there."""

from app.apps.code_zov.workbench_adapter_shell_manager.connection import (_adopt_live_adapter_session,
                                                                         _connect_prepared_adapter)
from app.apps.code_zov.workbench_adapter_shell_manager.lookup import _get_alive, get_shell_record
from app.apps.code_zov.workbench_adapter_shell_manager.preparation import (_ensure_workbench_adapter_shell,
                                                                          _expected_port, _label,
                                                                          _matches_expected_target, _project_hash,
                                                                          ensure_workbench_adapter_shell)
from app.apps.code_zov.workbench_adapter_shell_manager.pushes import (
    _clear_pending_pushes, _drain_pushes, _handle_push_event, _queue_push, _zov_push_event)
from app.apps.code_zov.workbench_adapter_shell_manager.reader import (
    _clear_stdout_subscription, _ensure_live_adapter_io, _ensure_stdout_subscription, _stdout_reader_loop,
    stop_adapter_io)
from app.apps.code_zov.workbench_adapter_shell_manager.rpc import _rpc_result, adapter_rpc
from app.apps.code_zov.workbench_adapter_shell_manager.state import (
    APP_ID, SHELLSPEC_DIR, SHELLSPEC_REF, WORKBENCH_ADAPTER_FIXED_PORT, JsonObject, PendingPush,
    _adapter_state_is_ready_for, _fail_pending_rpcs, _json_object, _normalized_project_path,
    _publish_adapter_state_fact, _publish_ready_if_changed, _set_adapter_state, adopt_adapter_ready_event,
    get_adapter_shell_id, get_adapter_state, log, mark_adapter_workspace_error, mark_adapter_workspace_ready,
    mark_adapter_workspace_switching, publish_current_adapter_state)
from app.apps.code_zov.workbench_adapter_shell_manager.termination import terminate_adapter_shell

__all__ = [
    "APP_ID", "SHELLSPEC_DIR", "SHELLSPEC_REF", "WORKBENCH_ADAPTER_FIXED_PORT", "JsonObject", "PendingPush",
    "_adapter_state_is_ready_for", "_fail_pending_rpcs", "_get_alive", "_json_object", "_normalized_project_path",
    "_publish_adapter_state_fact", "_publish_ready_if_changed", "_set_adapter_state", "adopt_adapter_ready_event",
    "get_adapter_shell_id", "get_adapter_state", "get_shell_record", "log", "mark_adapter_workspace_error",
    "mark_adapter_workspace_ready", "mark_adapter_workspace_switching", "publish_current_adapter_state",
    "terminate_adapter_shell", "_clear_pending_pushes", "_drain_pushes", "_handle_push_event", "_queue_push",
    "_zov_push_event", "_clear_stdout_subscription", "_ensure_live_adapter_io", "_ensure_stdout_subscription",
    "_stdout_reader_loop", "stop_adapter_io", "_rpc_result", "adapter_rpc", "_adopt_live_adapter_session",
    "_connect_prepared_adapter", "_ensure_workbench_adapter_shell", "_expected_port", "_label",
    "_matches_expected_target", "_project_hash", "ensure_workbench_adapter_shell",
]
