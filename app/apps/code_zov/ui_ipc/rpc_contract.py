"""The JSON-RPC 2.0 contract of the "/ui_ipc" namespace: namespace, event, room and method names,
the parsers of what clients send, and the builders of what goes back."""

from collections.abc import Mapping
from typing import Any, Final, Literal

UI_IPC_RPC_NAMESPACE: Final = "/ui_ipc"
SIDEBAR_IPC_RPC_NAMESPACE: Final = "/sidebar_ipc"
UI_IPC_RPC_NOTIFICATION_EVENT: Final = "rpc.notify"
UI_IPC_ROOM: Final = "ui_ipc"
UI_IPC_NATIVE_ROOM: Final = "ui_ipc_native"

JSONRPC_VERSION: Final = "2.0"
JSONRPC_INVALID_REQUEST: Final = -32600
JSONRPC_INVALID_PARAMS: Final = -32602
JSONRPC_INTERNAL_ERROR: Final = -32603

UI_IPC_RPC_METHOD_HOST_THEMES_LIST: Final = "ui.host.themes.list"
UI_IPC_RPC_METHOD_HOST_PROJECTS_LIST: Final = "ui.host.projects.list"
UI_IPC_RPC_METHOD_HOST_PROJECTS_RESET: Final = "ui.host.projects.reset"
UI_IPC_RPC_METHOD_HOST_PROJECTS_REMOVE: Final = "ui.host.projects.remove"
UI_IPC_RPC_METHOD_HOST_PROJECTS_OPEN: Final = "ui.host.projects.open"
UI_IPC_RPC_METHOD_HOST_PROJECT_DIRECTORY: Final = "ui.host.project.directory"
UI_IPC_RPC_METHOD_HOST_EDITOR_STATE_GET: Final = "ui.host.editorState.get"
UI_IPC_RPC_METHOD_HOST_SESSION_UPDATE: Final = "ui.host.session.update"
UI_IPC_RPC_METHOD_HOST_DIAGNOSTICS_EXPORT: Final = "ui.host.diagnostics.export"
UI_IPC_RPC_METHOD_HOST_HISTORY_OPEN: Final = "ui.host.history.open"
UI_IPC_RPC_METHOD_HOST_COMPARISON: Final = "ui.host.comparison"
UI_IPC_RPC_METHOD_HOST_BOOT_SNAPSHOT_GET: Final = "ui.host.bootSnapshot.get"
UI_IPC_RPC_METHOD_HOST_LANGUAGE_BACKEND_SET: Final = "ui.host.languageBackend.set"
UI_IPC_RPC_METHOD_HOST_CODE_INSPECTOR_COMMAND: Final = "ui.host.codeInspector.command"
UI_IPC_RPC_METHOD_HOST_DRAFT_DISCARD: Final = "ui.host.draft.discard"
UI_IPC_RPC_METHOD_HOST_EDITOR_FIND: Final = "ui.host.editor.find"
UI_IPC_RPC_METHOD_HOST_EDITOR_COMMAND: Final = "ui.host.editor.command"
UI_IPC_RPC_METHOD_HOST_EDITOR_GIT_BASELINES_GET: Final = "ui.host.editor.gitBaselines.get"
UI_IPC_RPC_METHOD_HOST_EDITOR_ISSUES_COMMAND: Final = "ui.host.editor.issues.command"
UI_IPC_RPC_METHOD_HOST_EDITOR_ISSUES_DUMP: Final = "ui.host.editor.issues.dump"
UI_IPC_RPC_METHOD_HOST_EDITOR_JUMP_TO_LINE: Final = "ui.host.editor.jumpToLine"
UI_IPC_RPC_METHOD_HOST_EDITOR_PREFERENCE_UPDATE: Final = "ui.host.editorPreference.update"
UI_IPC_RPC_METHOD_HOST_DIAGNOSTICS_MENTION: Final = "ui.host.diagnostics.mention"
UI_IPC_RPC_METHOD_HOST_FILE_OPEN: Final = "ui.host.file.open"
UI_IPC_RPC_METHOD_HOST_FILE_RUN: Final = "ui.host.file.run"
UI_IPC_RPC_METHOD_HOST_FILE_SAVE: Final = "ui.host.file.save"
UI_IPC_RPC_METHOD_HOST_PAGE_PREVIEW_TEMPLATE_INSTALL: Final = "ui.host.pagePreview.template.install"
UI_IPC_RPC_METHOD_HOST_RECENT_FILE_CLOSE: Final = "ui.host.recentFile.close"
UI_IPC_RPC_METHOD_HOST_CLIENT_FOREGROUND_CLEAR: Final = "ui.host.clientForeground.clear"
UI_IPC_RPC_METHOD_HOST_RUN_PROFILES_GET: Final = "ui.host.runProfiles.get"
UI_IPC_RPC_METHOD_HOST_RUN_PROFILES_SAVE: Final = "ui.host.runProfiles.save"
UI_IPC_RPC_METHOD_HOST_RUN_PROFILE_STATE_GET: Final = "ui.host.runProfile.state.get"
UI_IPC_RPC_METHOD_HOST_RUN_PROFILE_STOP: Final = "ui.host.runProfile.stop"
UI_IPC_RPC_METHOD_HOST_EXTENSION_WEBVIEW_DISPOSE: Final = "ui.host.extensionWebview.dispose"
UI_IPC_RPC_METHOD_HOST_EXTENSION_WEBVIEW_CLIENT_STATE_RESET: Final = "ui.host.extensionWebview.clientState.reset"
UI_IPC_RPC_METHOD_HOST_GIT_BRANCH_CHECKOUT: Final = "ui.host.git.branch.checkout"
UI_IPC_RPC_METHOD_HOST_GIT_BRANCH_CREATE: Final = "ui.host.git.branch.create"
UI_IPC_RPC_METHOD_HOST_GIT_BRANCHES_LIST: Final = "ui.host.git.branches.list"
UI_IPC_RPC_METHOD_HOST_GIT_REMOTE_ADD: Final = "ui.host.git.remote.add"
UI_IPC_RPC_METHOD_HOST_STATE_FILE_SCROLL_UPDATE: Final = "ui.host.state.fileScroll.update"
UI_IPC_RPC_METHOD_SIDEBAR_ACTIVE_SHORTCUT_SET: Final = "ui.sidebar.activeShortcut.set"
UI_IPC_RPC_METHOD_SIDEBAR_WINDOW_ACTIVATE: Final = "ui.sidebar.window.activate"
UI_IPC_RPC_METHOD_SIDEBAR_WINDOW_CLOSE: Final = "ui.sidebar.window.close"
UI_IPC_RPC_METHOD_SIDEBAR_APP_WINDOWS_CLOSE: Final = "ui.sidebar.appWindows.close"
UI_IPC_RPC_METHOD_SIDEBAR_WINDOW_CREATE: Final = "ui.sidebar.window.create"

# The IDE page's own requests, beside the contract's: the extension manager, the user's editor settings
# and the marks of its tabs.
UI_IPC_PAGE_METHOD_HOST_EXTENSIONS_LIST: Final = "ui.host.extensions.list"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_DETAIL: Final = "ui.host.extension.detail"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_TOGGLE: Final = "ui.host.extension.toggle"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_CONFIGURE: Final = "ui.host.extension.configure"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_UNINSTALL: Final = "ui.host.extension.uninstall"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_UPLOAD_BEGIN: Final = "ui.host.extension.upload.begin"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_UPLOAD_CHUNK: Final = "ui.host.extension.upload.chunk"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_UPLOAD_CANCEL: Final = "ui.host.extension.upload.cancel"
UI_IPC_PAGE_METHOD_HOST_EXTENSION_INSTALL: Final = "ui.host.extension.install"
UI_IPC_PAGE_METHOD_HOST_LANGUAGE_SLOT_TOGGLE: Final = "ui.host.languageSlot.toggle"
UI_IPC_PAGE_METHOD_HOST_USER_SETTINGS_GET: Final = "ui.host.userSettings.get"
UI_IPC_PAGE_METHOD_HOST_USER_SETTINGS_UPDATE: Final = "ui.host.userSettings.update"
# The marks of a window's file tabs beyond the recent files the decorations notification covers.
UI_IPC_PAGE_METHOD_FILE_TABS_DECORATIONS_GET: Final = "ui.fileTabs.decorations.get"

UiIpcRpcMethod = Literal[
    "ui.host.themes.list",
    "ui.host.projects.list",
    "ui.host.projects.reset",
    "ui.host.projects.remove",
    "ui.host.projects.open",
    "ui.host.project.directory",
    "ui.host.editorState.get",
    "ui.host.session.update",
    "ui.host.diagnostics.export",
    "ui.host.history.open",
    "ui.host.comparison",
    "ui.host.bootSnapshot.get",
    "ui.host.languageBackend.set",
    "ui.host.codeInspector.command",
    "ui.host.draft.discard",
    "ui.host.editor.find",
    "ui.host.editor.command",
    "ui.host.editor.gitBaselines.get",
    "ui.host.editor.issues.command",
    "ui.host.editor.issues.dump",
    "ui.host.editor.jumpToLine",
    "ui.host.editorPreference.update",
    "ui.host.diagnostics.mention",
    "ui.host.file.open",
    "ui.host.file.run",
    "ui.host.file.save",
    "ui.host.pagePreview.template.install",
    "ui.host.recentFile.close",
    "ui.host.clientForeground.clear",
    "ui.host.runProfiles.get",
    "ui.host.runProfiles.save",
    "ui.host.runProfile.state.get",
    "ui.host.runProfile.stop",
    "ui.host.extensionWebview.dispose",
    "ui.host.extensionWebview.clientState.reset",
    "ui.host.git.branch.checkout",
    "ui.host.git.branch.create",
    "ui.host.git.branches.list",
    "ui.host.git.remote.add",
    "ui.host.state.fileScroll.update",
    "ui.sidebar.activeShortcut.set",
    "ui.sidebar.window.activate",
    "ui.sidebar.window.close",
    "ui.sidebar.appWindows.close",
    "ui.sidebar.window.create",
]

UI_IPC_RPC_NOTIFICATION_ADAPTER_STATE: Final = "ui.adapter.state"
UI_IPC_RPC_NOTIFICATION_EXTENSIONS_CHANGED: Final = "ui.extensions.changed"
UI_IPC_RPC_NOTIFICATION_USER_SETTINGS_CHANGED: Final = "ui.userSettings.changed"
UI_IPC_RPC_NOTIFICATION_RUN_TARGET_ROUTES_CHANGED: Final = "ui.runTarget.routes.changed"
UI_IPC_RPC_NOTIFICATION_RUN_PROFILE_STATE_CHANGED: Final = "ui.runProfile.state.changed"
UI_IPC_RPC_NOTIFICATION_SIDEBAR_DRAWER_CLOSE: Final = "ui.sidebar.drawer.close"
UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOWS_CHANGED: Final = "ui.sidebar.windows.changed"
UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOW_ACTIVATED: Final = "ui.sidebar.window.activated"
UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOW_READINESS_CHANGED: Final = "ui.sidebar.window.readiness.changed"
UI_IPC_RPC_NOTIFICATION_TERMINAL_OPEN: Final = "ui.terminal.open"
# The command Play typed into a terminal has ended.
UI_IPC_RPC_NOTIFICATION_TERMINAL_COMMAND_ENDED: Final = "ui.terminal.commandEnded"
UI_IPC_RPC_NOTIFICATION_TERMINAL_DESTINATION_REQUEST: Final = "ui.terminal.destination.request"
UI_IPC_RPC_NOTIFICATION_EXTERNAL_DOCUMENT_OPENED: Final = "ui.externalDocument.opened"
UI_IPC_NOTIFICATION_EDITOR_CACHE_STATE: Final = "ui.editor.cache.state"
UI_IPC_NOTIFICATION_EDITOR_DRAFT_STATE: Final = "ui.editor.draft.state"
UI_IPC_NOTIFICATION_EDITOR_NOTIFY: Final = "ui.editor.notify"
UI_IPC_NOTIFICATION_EDITOR_OPEN_COMPLETE: Final = "ui.editor.open.complete"
UI_IPC_NOTIFICATION_EDITOR_DIAGNOSTICS_COUNTS: Final = "ui.editor.diagnostics.counts"
UI_IPC_NOTIFICATION_EDITOR_READY: Final = "ui.editor.ready"
UI_IPC_NOTIFICATION_EDITOR_SCROLL_STATE: Final = "ui.editor.scroll.state"
UI_IPC_NOTIFICATION_PROJECT_SWITCHING: Final = "ui.project.switching"
UI_IPC_NOTIFICATION_PROJECT_SWITCHED: Final = "ui.project.switched"
UI_IPC_NOTIFICATION_COMPARISON_CHANGED: Final = "ui.comparison.changed"
UI_IPC_RPC_NOTIFICATION_PREFERENCES_CHANGED: Final = "ui.preferences.changed"
UI_IPC_RPC_NOTIFICATION_EDITOR_SAVE: Final = "ui.editor.save"
UI_IPC_RPC_NOTIFICATION_EDITOR_FOCUS: Final = "ui.editor.focus"
UI_IPC_RPC_NOTIFICATION_EDITOR_BLUR: Final = "ui.editor.blur"
UI_IPC_RPC_NOTIFICATION_OPEN_STATE_CHANGED: Final = "ui.openState.changed"
UI_IPC_RPC_NOTIFICATION_HOST_ACTIVE_FILE_CHANGED: Final = "ui.host.activeFile.changed"
UI_IPC_RPC_NOTIFICATION_FILE_TABS_DECORATIONS_CHANGED: Final = "ui.fileTabs.decorations.changed"


class JsonRpcProtocolError(ValueError):
    """A frame the contract refuses; `to_json` is the whole reply the client gets."""

    def __init__(self, code: int, message: str, request_id: str | int | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.request_id = request_id

    def to_json(self) -> dict[str, Any]:
        return build_jsonrpc_error(request_id=self.request_id, code=self.code, message=self.message)


class UiIpcRpcProtocolError(JsonRpcProtocolError):
    pass


def _request_id(payload: Mapping[str, Any], error: type[JsonRpcProtocolError]) -> str | int | None:
    if "id" not in payload or payload["id"] is None:
        return None
    value = payload["id"]
    # bool is an int in Python, never an id on the wire
    if isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool)):
        return value
    raise error(JSONRPC_INVALID_REQUEST, "Invalid Request: id must be a string or an integer")


def parse_jsonrpc_frame(payload: Any, error: type[JsonRpcProtocolError]) -> tuple[str | int | None, dict[str, Any]]:
    """The request id (None for a notification) and the checked frame; refusals raise `error`."""
    if not isinstance(payload, Mapping):
        raise error(JSONRPC_INVALID_REQUEST, "Invalid Request: expected a JSON object")
    request_id = _request_id(payload, error)
    if payload.get("jsonrpc") != JSONRPC_VERSION:
        raise error(JSONRPC_INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"", request_id)
    method = payload.get("method")
    if not isinstance(method, str) or not method:
        raise error(JSONRPC_INVALID_REQUEST, "Invalid Request: method must be a non-empty string", request_id)
    params = payload.get("params", {})
    if params is None:
        params = {}
    if not isinstance(params, Mapping):
        raise error(JSONRPC_INVALID_PARAMS, "Invalid params: expected a JSON object", request_id)
    return request_id, {"method": method, "params": {str(key): value for key, value in params.items()}}


def parse_jsonrpc_request(payload: Any, error: type[JsonRpcProtocolError]) -> dict[str, Any] | None:
    request_id, frame = parse_jsonrpc_frame(payload, error)
    if request_id is None:
        return None
    # the reply carries the id back as the client sent it; the record holds its text form
    return {**frame, "request_id": str(request_id), "id": request_id}


def parse_jsonrpc_notification(payload: Any, error: type[JsonRpcProtocolError]) -> dict[str, Any]:
    request_id, frame = parse_jsonrpc_frame(payload, error)
    if request_id is not None:
        raise error(JSONRPC_INVALID_REQUEST, "Invalid Request: a notification carries no id", request_id)
    return frame


def parse_ui_ipc_rpc_request(payload: Any) -> dict[str, Any] | None:
    return parse_jsonrpc_request(payload, UiIpcRpcProtocolError)


def parse_ui_ipc_rpc_notification(payload: Any) -> dict[str, Any]:
    return parse_jsonrpc_notification(payload, UiIpcRpcProtocolError)


def build_jsonrpc_result(request_id: str | int | None, result: Any) -> dict[str, Any]:
    return {"jsonrpc": JSONRPC_VERSION, "id": request_id, "result": result}


def build_jsonrpc_error(*, request_id: str | int | None, code: int, message: str) -> dict[str, Any]:
    return {"jsonrpc": JSONRPC_VERSION, "id": request_id, "error": {"code": int(code), "message": str(message)}}


def build_jsonrpc_notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(method, str):
        raise TypeError(f"method must be text, not {type(method).__name__}")
    return {"jsonrpc": JSONRPC_VERSION, "method": method, "params": dict(params)}
