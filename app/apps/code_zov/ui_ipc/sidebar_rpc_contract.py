"""The JSON-RPC 2.0 contract of the "/sidebar_ipc" namespace: its method and notification names over
the envelope rules it shares with "/ui_ipc"."""

from typing import Any, Final, Protocol

from app.apps.code_zov.ui_ipc.rpc_contract import (SIDEBAR_IPC_RPC_NAMESPACE, UI_IPC_RPC_NOTIFICATION_EVENT,
                                                   JsonRpcProtocolError, build_jsonrpc_error,
                                                   build_jsonrpc_notification, build_jsonrpc_result,
                                                   parse_jsonrpc_notification, parse_jsonrpc_request)

__all__ = ["SIDEBAR_IPC_RPC_NAMESPACE", "SidebarIpcRpcProtocolError", "build_jsonrpc_error", "build_jsonrpc_notification", "build_jsonrpc_result",
           "parse_sidebar_ipc_rpc_notification", "parse_sidebar_ipc_rpc_request"]

SIDEBAR_IPC_RPC_NOTIFICATION_EVENT: Final = UI_IPC_RPC_NOTIFICATION_EVENT
SIDEBAR_IPC_ROOM: Final = "sidebar_ipc"

SIDEBAR_IPC_RPC_METHOD_REGISTER: Final = "sidebar.register"
SIDEBAR_IPC_RPC_METHOD_CWD_GET: Final = "sidebar.cwd.get"
SIDEBAR_IPC_RPC_METHOD_CWD_SYNC: Final = "sidebar.cwd.sync"
SIDEBAR_IPC_RPC_METHOD_FILE_OPEN: Final = "sidebar.file.open"
SIDEBAR_IPC_RPC_METHOD_FILE_EDIT: Final = "sidebar.file.edit"
SIDEBAR_IPC_RPC_METHOD_MENTION: Final = "sidebar.mention"
SIDEBAR_IPC_RPC_METHOD_PROJECT_LOOKUP: Final = "sidebar.project.lookup"
SIDEBAR_IPC_RPC_METHOD_PROJECT_OPEN: Final = "sidebar.project.open"
SIDEBAR_IPC_RPC_METHOD_PROJECT_CREATE: Final = "sidebar.project.create"
SIDEBAR_IPC_RPC_METHOD_LAUNCHER_CATALOG_GET: Final = "sidebar.launcher.catalog.get"
SIDEBAR_IPC_RPC_METHOD_WINDOWS_LIST: Final = "sidebar.windows.list"
SIDEBAR_IPC_RPC_METHOD_WINDOW_CREATE: Final = "sidebar.window.create"
SIDEBAR_IPC_RPC_METHOD_WINDOW_OPEN_URL: Final = "sidebar.window.openUrl"
SIDEBAR_IPC_RPC_METHOD_WINDOW_STATE_UPDATE: Final = "sidebar.window.state.update"
SIDEBAR_IPC_RPC_METHOD_WINDOW_ACTIVATE: Final = "sidebar.window.activate"
SIDEBAR_IPC_RPC_METHOD_WINDOW_PRESENTATION_UPDATE: Final = "sidebar.window.presentation.update"
SIDEBAR_IPC_RPC_METHOD_WINDOW_CLOSE: Final = "sidebar.window.close"
SIDEBAR_IPC_RPC_METHOD_WINDOW_READINESS_UPDATE: Final = "sidebar.window.readiness.update"
SIDEBAR_IPC_RPC_METHOD_DRAFTS_LIST: Final = "sidebar.drafts.list"
SIDEBAR_IPC_RPC_METHOD_DRAFT_STATE_GET: Final = "sidebar.draftState.get"
SIDEBAR_IPC_RPC_METHOD_DRAFT_CLEAR: Final = "sidebar.draft.clear"
SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_DOCUMENT_STATE_GET: Final = "sidebar.agentEdits.documentState.get"
SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_PUBLISH: Final = "sidebar.agentEdits.publish"
SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_CLEAR: Final = "sidebar.agentEdits.clear"
SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_LIST: Final = "sidebar.agentEdits.list"
SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_DECIDE: Final = "sidebar.agentEdits.decide"
SIDEBAR_IPC_RPC_METHOD_ACTIVE_SHORTCUT_SET: Final = "sidebar.activeShortcut.set"
SIDEBAR_IPC_RPC_METHOD_ACTIVE_SHORTCUT_REFRESH: Final = "sidebar.activeShortcut.refresh"
SIDEBAR_IPC_RPC_METHOD_DRAWER_OPEN: Final = "sidebar.drawer.open"
SIDEBAR_IPC_RPC_METHOD_DRAWER_CLOSE: Final = "sidebar.drawer.close"
SIDEBAR_IPC_RPC_METHOD_DRAWER_TOGGLE: Final = "sidebar.drawer.toggle"

SIDEBAR_IPC_RPC_NOTIFICATION_ACTIVE_SHORTCUT_REFRESH: Final = "sidebar.activeShortcut.refresh"
SIDEBAR_IPC_RPC_NOTIFICATION_CWD_SET: Final = "sidebar.cwd.set"
SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_OPEN: Final = "sidebar.drawer.open"
SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_CLOSE: Final = "sidebar.drawer.close"
SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_TOGGLE: Final = "sidebar.drawer.toggle"
SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_STATE: Final = "sidebar.drawer.state"
SIDEBAR_IPC_RPC_NOTIFICATION_MENTION: Final = "sidebar.mention"
SIDEBAR_IPC_RPC_NOTIFICATION_PRESENCE: Final = "sidebar.presence"
SIDEBAR_IPC_RPC_NOTIFICATION_PROJECT_OPENED: Final = "sidebar.project.opened"
SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_FOCUSED: Final = "sidebar.window.focused"
SIDEBAR_IPC_RPC_NOTIFICATION_CLIENT_STATE: Final = "sidebar.clientState"
SIDEBAR_IPC_RPC_NOTIFICATION_WINDOWS_CHANGED: Final = "sidebar.windows.changed"
SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_ACTIVATED: Final = "sidebar.window.activated"
SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_READINESS_CHANGED: Final = "sidebar.window.readiness.changed"


class SidebarIpcRpcProtocolError(JsonRpcProtocolError):
    pass


def parse_sidebar_ipc_rpc_request(payload: Any) -> dict[str, Any] | None:
    return parse_jsonrpc_request(payload, SidebarIpcRpcProtocolError)


def parse_sidebar_ipc_rpc_notification(payload: Any) -> dict[str, Any]:
    return parse_jsonrpc_notification(payload, SidebarIpcRpcProtocolError)


class SidebarNamespace(Protocol):
    """The "/sidebar_ipc" namespace as its handlers and senders use it."""

    async def emit(self, event: str, data: Any = None, *, to: str | None = None, room: str | None = None,
                   skip_sid: str | None = None, namespace: str | None = None) -> None: ...

    async def enter_room(self, sid: str, room: str) -> None: ...

    async def save_session(self, sid: str, session: dict[str, Any]) -> None: ...

    async def get_session(self, sid: str) -> dict[str, Any]: ...
