"""The terminal back end of the code app: the "/terminal" namespace and its socket bindings,
registration with its screen replay, live output, input, resize and actions, the request channel,
the per-project terminal catalogue, shell resolution, terminal lists and the Play action. Module
state lives in `state` alone."""

from app.apps.code_zov.terminal_backend.catalogue import (
    _C_EXTS, _CPP_EXTS, TerminalHistoryStore, _compiler_for_ext, _create_editor_shell, _destroy_editor_shell,
    _ensure_terminal_shell, _get_shell_create_lock, _is_c_family_source, _next_sequence_for_project,
    _record_terminal_manager_shell, _shell_lock_key, _terminal_sequence, get_history_store)
from app.apps.code_zov.terminal_backend.controls import (
    _resize_editor_shell, _terminal_action, _terminal_input, _terminal_resize)
from app.apps.code_zov.terminal_backend.creation import _create_terminal_shell_for_project
from app.apps.code_zov.terminal_backend.registration import (
    _emit_terminal_history_to_sid, _register_terminal, _start_terminal_history_task, _terminal_history_data)
from app.apps.code_zov.terminal_backend.requests import (
    _activate_terminal_shell_data, _active_terminal_project, _create_terminal_shell_data, _handle_terminal_request,
    _set_terminal_shell_title_data)
from app.apps.code_zov.terminal_backend.command_end import wait_for_terminal_command_end
from app.apps.code_zov.terminal_backend.run_file import RUNNABLE_COMMANDS, check_runnable, handle_run_active_file_request
from app.apps.code_zov.terminal_backend.binding import (
    _bind_terminal_sid, _detach_terminal_sid, _next_terminal_bind_generation)
from app.apps.code_zov.terminal_backend.delivery import (
    _broadcast_active_project_terminal_shell_list, _broadcast_terminal_shell_list, _emit_terminal_shell_list_to_sid)
from app.apps.code_zov.terminal_backend.destruction import _destroy_terminal_shell_data, _terminal_stdout_log_path
from app.apps.code_zov.terminal_backend.events import TerminalSocketIONamespace
from app.apps.code_zov.terminal_backend.live_output import (
    _drop_removed_terminal_projections, _forward_terminal_zez_chunk, _rebind_terminal_zez_stream,
    _remove_terminal_zez_projection, _reset_terminal_zez_projection)
from app.apps.code_zov.terminal_backend.namespace import (
    JsonObject, ShellRecordLike, TerminalShellManager, TerminalSocketLike, _as_int, _emit_terminal_to_shell,
    _emit_terminal_to_sid, _get_terminal_manager, _json_object, _socket, _terminal_client_room, _terminal_shell_room)
from app.apps.code_zov.terminal_backend.rebind import _resolve_terminal_event_shell, close_active_terminal_sockets
from app.apps.code_zov.terminal_backend.resolution import _resolve_terminal_shell_id
from app.apps.code_zov.terminal_backend.shell_list import (
    _build_terminal_shell_list, _terminal_display_label, _terminal_shell_list_data, _terminal_status_tag)
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.state import attach_terminal_socketio_server
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.apps.code_zov.terminal_shell_facts import configure_terminal_facts_changed
from app.apps.code_zov.worker_services.run_profile_zez_bridge import configure_terminal_log_stream

# Every change of the terminal facts refreshes the active project's terminals.
configure_terminal_facts_changed(_broadcast_active_project_terminal_shell_list)
configure_terminal_log_stream(on_chunk=_forward_terminal_zez_chunk, on_reconnect=_rebind_terminal_zez_stream,
                              on_reset=_reset_terminal_zez_projection, on_remove=_remove_terminal_zez_projection,
                              on_snapshot=_drop_removed_terminal_projections)
# The screen of a shell a socket shows is kept whatever the number of terminals.
terminal_screen_projections.in_use = lambda shell_id: shell_id in state._terminal_sid_shells.values()

__all__ = [
    "RUNNABLE_COMMANDS", "_activate_terminal_shell_data", "_active_terminal_project",
    "_create_terminal_shell_data", "_create_terminal_shell_for_project", "_emit_terminal_history_to_sid",
    "_handle_terminal_request", "_register_terminal", "_resize_editor_shell", "_set_terminal_shell_title_data",
    "_start_terminal_history_task", "_terminal_action", "_terminal_history_data", "_terminal_input",
    "_terminal_resize", "check_runnable", "handle_run_active_file_request", "wait_for_terminal_command_end",
    "JsonObject", "ShellRecordLike", "_broadcast_active_project_terminal_shell_list",
    "_broadcast_terminal_shell_list", "_emit_terminal_shell_list_to_sid", "_destroy_terminal_shell_data",
    "_terminal_stdout_log_path", "_drop_removed_terminal_projections", "_forward_terminal_zez_chunk",
    "_rebind_terminal_zez_stream",
    "_remove_terminal_zez_projection", "_reset_terminal_zez_projection", "TerminalHistoryStore", "TerminalShellManager", "TerminalSocketIONamespace",
    "TerminalSocketLike", "_C_EXTS", "_as_int", "_bind_terminal_sid", "_detach_terminal_sid",
    "_emit_terminal_to_shell", "_emit_terminal_to_sid", "_get_terminal_manager", "_next_terminal_bind_generation",
    "_resolve_terminal_event_shell", "_socket", "_terminal_client_room", "_terminal_shell_room",
    "close_active_terminal_sockets",
    "_CPP_EXTS", "_build_terminal_shell_list", "_compiler_for_ext", "_create_editor_shell",
    "_destroy_editor_shell", "_ensure_terminal_shell", "_get_shell_create_lock", "_is_c_family_source",
    "_json_object", "_next_sequence_for_project", "_record_terminal_manager_shell", "_resolve_terminal_shell_id",
    "_shell_lock_key", "_terminal_display_label", "_terminal_sequence",
    "_terminal_shell_list_data", "_terminal_status_tag", "attach_terminal_socketio_server", "get_history_store",
]


def __getattr__(name: str):
    # The module state is read where it lives, so a rebinding there is seen here too.
    from app.apps.code_zov.terminal_backend import state

    if name.startswith("_") and hasattr(state, name):
        return getattr(state, name)
    raise AttributeError(name)
