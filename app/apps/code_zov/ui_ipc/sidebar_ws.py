"""The sidebar IPC: its "rpc" entry on "/sidebar_ipc" and its entry points for requests from other
apps and the UI host. No sidebar host can register in this build yet, so there is never a live sidebar
client to serve a request, and only the project requests are answered."""

import importlib
import sys
import time
from typing import Any

from app.apps.code_zov.host import project_backend
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_RPC_METHOD_PROJECT_CREATE,
                                                           SIDEBAR_IPC_RPC_METHOD_PROJECT_LOOKUP,
                                                           SIDEBAR_IPC_RPC_METHOD_PROJECT_OPEN,
                                                           SIDEBAR_IPC_ROOM, SIDEBAR_IPC_RPC_NAMESPACE,
                                                           SidebarIpcRpcProtocolError, build_jsonrpc_error,
                                                           build_jsonrpc_notification, build_jsonrpc_result,
                                                           parse_sidebar_ipc_rpc_notification,
                                                           parse_sidebar_ipc_rpc_request)

NO_LIVE_HOST = "Sidebar target client is not connected"


def resolve_sidebar_request_client(
    params: dict[str, Any], *, require_presentation: bool = False, requester_app_id: str
) -> tuple[str, dict[str, Any]]:
    """The sidebar client that serves the request and the params routed to it."""
    raise ValueError(NO_LIVE_HOST)


def require_live_sidebar_host(client_id: str) -> None:
    """Passes only for a client with a registered sidebar host; none can register in this build."""
    raise ValueError(NO_LIVE_HOST)


def _current_cwd() -> str:
    from app.apps.code_zov.explorer.services.file_ops import get_project_root
    from app.apps.code_zov.stores import get_history_store

    active = get_history_store().get_active_project()
    cwd = active if isinstance(active, str) and active else str(get_project_root())
    return cwd.strip()


def _cwd_payload(reason: str = "sync") -> dict[str, Any]:
    return {"cwd": _current_cwd(), "reason": str(reason or "") or "sync", "ts": int(time.time() * 1000)}


async def emit_sidebar_cwd_set_global(*, reason: str = "sync") -> None:
    """Tells every sidebar the workbench's working directory, from outside any sidebar handler."""
    server = importlib.import_module("app.apps.code_zov.ui_ipc.ui_ipc_socketio").UI_IPC_SIO
    payload = _cwd_payload(reason)
    if not isinstance(server, NativeSocketServer):
        raise TypeError(f"the UI socket server is a {type(server).__name__}, not a NativeSocketServer")
    envelope = build_jsonrpc_notification("sidebar.cwd.set", payload)
    await server.emit("rpc.notify", envelope, namespace=SIDEBAR_IPC_RPC_NAMESPACE, room=SIDEBAR_IPC_ROOM)
    sys.stdout.write(f"[sidebar_ipc] cwd_set(global) reason={payload['reason']} cwd={payload['cwd']}\n")
    sys.stdout.flush()


async def handle_sidebar_document_open(
    params: dict[str, Any], *, require_presentation: bool = False, requester_app_id: str
) -> dict[str, Any]:
    resolve_sidebar_request_client(params, require_presentation=require_presentation,
                                   requester_app_id=requester_app_id)
    return {"ok": True}


async def emit_sidebar_mention_targeted(payload: dict[str, Any], *, skip_sid: str | None = None) -> dict[str, Any]:
    """Sends an editor mention to the sidebar it is meant for."""
    raise ValueError(NO_LIVE_HOST)


SIDEBAR_SOURCE_NAME = "sidebar_ipc_rpc"
SIDEBARS_UNAVAILABLE = "sidebar windows are not available in this build"


async def on_sidebar_rpc(ns: Any, sid: str, data: Any) -> dict[str, Any] | None:
    try:
        request = parse_sidebar_ipc_rpc_request(data)
        if request is None:
            notification = parse_sidebar_ipc_rpc_notification(data)
            await _dispatch_sidebar_rpc_notification(ns, sid, notification["method"], notification["params"])
            return None
        result = await _dispatch_sidebar_rpc_request(ns, sid, request["method"], request["params"])
        return build_jsonrpc_result(request["id"], result)
    except SidebarIpcRpcProtocolError as error:
        return error.to_json()
    except Exception as error:
        return build_jsonrpc_error(request_id=None, code=-32603, message=str(error))


async def _dispatch_sidebar_rpc_request(ns: Any, sid: str, method: str, params: dict[str, Any]) -> dict[str, Any]:
    if method == SIDEBAR_IPC_RPC_METHOD_PROJECT_LOOKUP:
        handler = project_backend.handle_sidebar_project_lookup_request
    elif method == SIDEBAR_IPC_RPC_METHOD_PROJECT_OPEN:
        handler = project_backend.handle_sidebar_project_open_request
    elif method == SIDEBAR_IPC_RPC_METHOD_PROJECT_CREATE:
        handler = project_backend.handle_sidebar_project_create_request
    else:
        raise RuntimeError(f"Unhandled sidebar IPC RPC method: {method}")
    result = await handler(params, source_name=SIDEBAR_SOURCE_NAME)
    if not isinstance(result, dict):
        raise TypeError(f"{method} answered {type(result).__name__}, not a JSON object")
    return result


async def _dispatch_sidebar_rpc_notification(ns: Any, sid: str, method: str, params: dict[str, Any]) -> None:
    """No sidebar notification has a receiver in this build."""


async def on_sidebar_disconnect(ns: Any, sid: str) -> None:
    """Nothing is registered for a connection in this build, so nothing is forgotten."""


async def handle_ui_sidebar_window_create_request(params: dict[str, Any]) -> dict[str, Any]:
    raise RuntimeError(SIDEBARS_UNAVAILABLE)


async def handle_ui_sidebar_window_activate_request(params: dict[str, Any]) -> dict[str, Any]:
    raise RuntimeError(SIDEBARS_UNAVAILABLE)


async def handle_ui_sidebar_window_close_request(params: dict[str, Any]) -> dict[str, Any]:
    raise RuntimeError(SIDEBARS_UNAVAILABLE)


async def handle_ui_sidebar_app_windows_close_request(params: dict[str, Any]) -> dict[str, Any]:
    raise RuntimeError(SIDEBARS_UNAVAILABLE)


async def handle_ui_sidebar_active_shortcut_set_request(params: dict[str, Any]) -> dict[str, Any]:
    raise RuntimeError(SIDEBARS_UNAVAILABLE)
