"""The UI host's request dispatcher: each "/ui_ipc" request method to its handler, called in the
form its row fixes, and the handler's JSON object handed back unchanged."""

import importlib
from typing import Any

from app.apps.code_zov import boot_snapshot_backend, file_tabs_projection, theme_catalog
from app.apps.code_zov.host import (code_server_backend, diagnostics_export_backend, draft_backend,
                                    editor_actions_backend, editor_preferences_backend,
                                    extension_webview_backend, extensions_backend, file_ops_backend, git_backend,
                                    page_preview_backend, project_intent_backend, projects_backend,
                                    recent_files_backend, run_profiles_config_backend, runner_profiles_backend,
                                    state_backend, terminal_actions_backend, transport_state_backend,
                                    user_settings_backend)
from app.apps.code_zov.ui_ipc import rpc_contract as c
from app.apps.code_zov.ui_ipc import edit_tracking, sidebar_ws

UI_IPC_RPC_METHOD_HOST_TERMINAL_DESTINATION = "ui.host.terminal.destination"
HISTORY_OPEN_REFUSAL = "Secondary identity and History ticket are required"

# Handlers of components outside this code, looked up per request so an absent one fails only its
# own method.
_TERMINAL_INTENT_MODULE = "app.apps.code_zov.host.terminal_intent_backend"
_CODE_INSPECTOR_MODULE = "app.apps.code_zov.code_inspector_backend"
_COMPARISON_MODULE = "app.apps.code_zov.host.comparison_actions_backend"
_HISTORY_ACTIVATION_MODULE = "app.apps.code_zov.host.history_activation"

# Form A: params positional, the requester's name by keyword.
_FORM_A = {
    c.UI_IPC_RPC_METHOD_HOST_PROJECTS_RESET: projects_backend.handle_projects_reset,
    c.UI_IPC_RPC_METHOD_HOST_PROJECTS_REMOVE: projects_backend.handle_projects_remove,
    c.UI_IPC_RPC_METHOD_HOST_PROJECTS_OPEN: projects_backend.handle_projects_open,
    c.UI_IPC_RPC_METHOD_HOST_DIAGNOSTICS_EXPORT: diagnostics_export_backend.handle_diagnostics_export,
    c.UI_IPC_RPC_METHOD_HOST_FILE_SAVE: file_ops_backend.handle_host_save_request,
    c.UI_IPC_RPC_METHOD_HOST_DRAFT_DISCARD: draft_backend.handle_host_draft_discard_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_PREFERENCE_UPDATE: editor_preferences_backend.handle_host_editor_preference_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_COMMAND: editor_actions_backend.handle_host_editor_command_request,
    c.UI_IPC_RPC_METHOD_HOST_FILE_RUN: terminal_actions_backend.handle_host_run_active_file_request,
    c.UI_IPC_RPC_METHOD_HOST_PAGE_PREVIEW_TEMPLATE_INSTALL:
        page_preview_backend.handle_host_page_preview_template_install_request,
    c.UI_IPC_RPC_METHOD_HOST_RUN_PROFILES_GET: run_profiles_config_backend.handle_host_run_profiles_get_request,
    c.UI_IPC_RPC_METHOD_HOST_RUN_PROFILES_SAVE: run_profiles_config_backend.handle_host_run_profiles_save_request,
    c.UI_IPC_RPC_METHOD_HOST_RUN_PROFILE_STATE_GET: runner_profiles_backend.handle_run_profile_state_get_request,
    c.UI_IPC_RPC_METHOD_HOST_RUN_PROFILE_STOP: runner_profiles_backend.handle_run_profile_stop_request,
    c.UI_IPC_RPC_METHOD_HOST_EXTENSION_WEBVIEW_DISPOSE:
        extension_webview_backend.handle_host_extension_webview_dispose_request,
    c.UI_IPC_RPC_METHOD_HOST_EXTENSION_WEBVIEW_CLIENT_STATE_RESET:
        extension_webview_backend.handle_host_extension_webview_client_state_reset_request,
    c.UI_IPC_RPC_METHOD_HOST_BOOT_SNAPSHOT_GET: boot_snapshot_backend.handle_boot_snapshot_request,
    c.UI_IPC_RPC_METHOD_HOST_LANGUAGE_BACKEND_SET: code_server_backend.handle_host_language_backend_set_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_JUMP_TO_LINE: editor_actions_backend.handle_host_editor_jump_to_line_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_GIT_BASELINES_GET: editor_actions_backend.handle_host_editor_git_baselines_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_FIND: editor_actions_backend.handle_host_editor_find_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_ISSUES_COMMAND: editor_actions_backend.handle_host_editor_issues_command_request,
    c.UI_IPC_RPC_METHOD_HOST_EDITOR_ISSUES_DUMP: editor_actions_backend.handle_host_editor_issues_dump_request,
    c.UI_IPC_RPC_METHOD_HOST_DIAGNOSTICS_MENTION: editor_actions_backend.handle_host_diagnostics_mention_request,
    c.UI_IPC_RPC_METHOD_HOST_GIT_BRANCHES_LIST: git_backend.handle_host_git_branches_list_request,
    c.UI_IPC_RPC_METHOD_HOST_GIT_BRANCH_CHECKOUT: git_backend.handle_host_git_branch_checkout_request,
    c.UI_IPC_RPC_METHOD_HOST_GIT_BRANCH_CREATE: git_backend.handle_host_git_branch_create_request,
    c.UI_IPC_RPC_METHOD_HOST_GIT_REMOTE_ADD: git_backend.handle_host_git_remote_add_request,
    c.UI_IPC_RPC_METHOD_HOST_STATE_FILE_SCROLL_UPDATE: state_backend.handle_host_file_scroll_update_request,
    c.UI_IPC_RPC_METHOD_HOST_RECENT_FILE_CLOSE: recent_files_backend.handle_host_recent_file_close_request,
    c.UI_IPC_RPC_METHOD_HOST_CLIENT_FOREGROUND_CLEAR:
        recent_files_backend.handle_host_client_foreground_clear_request,
    # The IDE page's extension manager and editor settings.
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSIONS_LIST: extensions_backend.handle_extensions_list,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_DETAIL: extensions_backend.handle_extension_detail,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_TOGGLE: extensions_backend.handle_extension_toggle,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_CONFIGURE: extensions_backend.handle_extension_configure,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_UNINSTALL: extensions_backend.handle_extension_uninstall,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_UPLOAD_BEGIN: extensions_backend.handle_extension_upload_begin,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_UPLOAD_CHUNK: extensions_backend.handle_extension_upload_chunk,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_UPLOAD_CANCEL: extensions_backend.handle_extension_upload_cancel,
    c.UI_IPC_PAGE_METHOD_HOST_EXTENSION_INSTALL: extensions_backend.handle_extension_install,
    c.UI_IPC_PAGE_METHOD_HOST_LANGUAGE_SLOT_TOGGLE: extensions_backend.handle_language_slot_toggle,
    c.UI_IPC_PAGE_METHOD_HOST_USER_SETTINGS_GET: user_settings_backend.handle_user_settings_get,
    c.UI_IPC_PAGE_METHOD_HOST_USER_SETTINGS_UPDATE: user_settings_backend.handle_user_settings_update,
    c.UI_IPC_PAGE_METHOD_FILE_TABS_DECORATIONS_GET: file_tabs_projection.handle_file_tab_decorations_request,
}

# Form B: no arguments; the request's params are not read.
_FORM_B = {
    c.UI_IPC_RPC_METHOD_HOST_THEMES_LIST: theme_catalog.get_theme_catalog,
    c.UI_IPC_RPC_METHOD_HOST_PROJECTS_LIST: projects_backend.handle_projects_list,
    edit_tracking.UI_IPC_RPC_METHOD_HOST_EDIT_TRACKING_STATUS_GET: edit_tracking.handle_edit_tracking_status_get,
}

# Form C: params only. The sidebar handlers are read from their module per request.
_FORM_C_SIDEBAR = {
    c.UI_IPC_RPC_METHOD_SIDEBAR_WINDOW_CREATE: "handle_ui_sidebar_window_create_request",
    c.UI_IPC_RPC_METHOD_SIDEBAR_WINDOW_ACTIVATE: "handle_ui_sidebar_window_activate_request",
    c.UI_IPC_RPC_METHOD_SIDEBAR_WINDOW_CLOSE: "handle_ui_sidebar_window_close_request",
    c.UI_IPC_RPC_METHOD_SIDEBAR_APP_WINDOWS_CLOSE: "handle_ui_sidebar_app_windows_close_request",
    c.UI_IPC_RPC_METHOD_SIDEBAR_ACTIVE_SHORTCUT_SET: "handle_ui_sidebar_active_shortcut_set_request",
}


def _outside_handler(module: str, name: str) -> Any:
    return getattr(importlib.import_module(module), name)


def _json_result(method: str, result: Any) -> dict[str, Any]:
    if not isinstance(result, dict):
        raise TypeError(f"{method} answered {type(result).__name__}, not a JSON object")
    return result


async def _history_open(params: dict[str, Any]) -> dict[str, Any]:
    client_instance_id = params.get("clientInstanceId")
    ticket = params.get("ticket")
    if not isinstance(client_instance_id, str) or params.get("clientRole") != "secondary" or not isinstance(ticket, str):
        raise ValueError(HISTORY_OPEN_REFUSAL)
    activate = _outside_handler(_HISTORY_ACTIVATION_MODULE, "activate_history_ticket")
    await activate(client_instance_id, "secondary", ticket)
    return {"ok": True}


async def _call(method: str, params: dict[str, Any], source_name: str) -> Any:
    if method == UI_IPC_RPC_METHOD_HOST_TERMINAL_DESTINATION:
        handler = _outside_handler(_TERMINAL_INTENT_MODULE, "resolve_terminal_destination")
        return await handler(params, client_id=source_name)
    if method in _FORM_B:
        return await _FORM_B[method]()
    if method in _FORM_A:
        return await _FORM_A[method](params, source_name=source_name)
    if method == c.UI_IPC_RPC_METHOD_HOST_PROJECT_DIRECTORY:
        return await project_intent_backend.handle_project_directory_intent(params, client_id=source_name)
    if method == c.UI_IPC_RPC_METHOD_HOST_EDITOR_STATE_GET:
        return transport_state_backend.handle_editor_state_get()
    if method == c.UI_IPC_RPC_METHOD_HOST_SESSION_UPDATE:
        return transport_state_backend.handle_session_update(params)
    if method == c.UI_IPC_RPC_METHOD_HOST_FILE_OPEN:
        return await file_ops_backend.handle_host_open_request(params, source_name=source_name,
                                                               request_prefix="ui_open")
    if method == c.UI_IPC_RPC_METHOD_HOST_CODE_INSPECTOR_COMMAND:
        handler = _outside_handler(_CODE_INSPECTOR_MODULE, "handle_code_inspector_command")
        return await handler(params, source_name=source_name)
    if method == c.UI_IPC_RPC_METHOD_HOST_COMPARISON:
        handler = _outside_handler(_COMPARISON_MODULE, "handle_comparison_request")
        return await handler(params, source_name)
    if method == c.UI_IPC_RPC_METHOD_HOST_HISTORY_OPEN:
        return await _history_open(params)
    if method in _FORM_C_SIDEBAR:
        return await getattr(sidebar_ws, _FORM_C_SIDEBAR[method])(params)
    raise RuntimeError(f"Unreachable UI IPC RPC method: {method}")


async def dispatch_ui_ipc_rpc_request(method: str, params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    return _json_result(method, await _call(method, params, source_name))
