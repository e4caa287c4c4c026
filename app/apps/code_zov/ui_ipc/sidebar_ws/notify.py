"""The sidebar's notification senders ("rpc.notify" on "/sidebar_ipc", or relayed to "/ui_ipc") and
its view of the working directory, announced as "sidebar.cwd.set"."""

import importlib
from typing import Any

from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_ROOM, SIDEBAR_IPC_RPC_NAMESPACE,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_CWD_SET,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_EVENT,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_PROJECT_OPENED,
                                                           SidebarNamespace, build_jsonrpc_notification)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _as_object as _json_object
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _norm, _now_ms
from app.libs.log_lines import trace_line


def _envelope(method: str, params: dict[str, Any]) -> dict[str, Any]:
    envelope = build_jsonrpc_notification(method, params)
    if not isinstance(envelope, dict):
        raise TypeError(f"notification must be a JSON object, not {type(envelope).__name__}")
    return envelope


def _ui_ipc_server() -> NativeSocketServer:
    # Looked up at each call: the worker attaches its server after this module is loaded.
    server = importlib.import_module("app.apps.code_zov.ui_ipc.ui_ipc_socketio").UI_IPC_SIO
    if not isinstance(server, NativeSocketServer):
        raise TypeError(f"the UI socket server is a {type(server).__name__}, "
                        "not an app.apps.code_zov.native_socketio.NativeSocketServer")
    return server


async def _emit_rpc_notification(ns: SidebarNamespace, method: str, params: dict[str, Any], *,
                                 to_sid: str | None = None, room: str | None = None,
                                 skip_sid: str | None = None) -> None:
    envelope = _envelope(method, params)
    if isinstance(to_sid, str) and to_sid:
        await ns.emit(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT, envelope, to=to_sid)
        return
    await ns.emit(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT, envelope, room=room or SIDEBAR_IPC_ROOM, skip_sid=skip_sid)


async def _emit_sidebar_control_notification(ns: SidebarNamespace, notification_method: str,
                                             payload: dict[str, Any] | None = None, *,
                                             room: str = SIDEBAR_IPC_ROOM, skip_sid: str | None = None) -> None:
    await _emit_rpc_notification(ns, notification_method, _json_object(payload), room=room or SIDEBAR_IPC_ROOM,
                                 skip_sid=skip_sid)


async def _emit_project_opened(ns: SidebarNamespace, payload: dict[str, Any], *,
                               skip_sid: str | None = None) -> None:
    params = dict(payload)
    if "ts" not in params:
        params["ts"] = _now_ms()
    await _emit_rpc_notification(ns, SIDEBAR_IPC_RPC_NOTIFICATION_PROJECT_OPENED, params, room=SIDEBAR_IPC_ROOM,
                                 skip_sid=skip_sid)


async def _emit_ui_ipc_sidebar_notification(method: str, params: dict[str, Any]) -> None:
    notifications = importlib.import_module("app.apps.code_zov.ui_ipc.notifications")
    await notifications.emit_ui_ipc_rpc_notification(method, params)


def _current_cwd() -> str:
    from app.apps.code_zov.explorer.services.file_ops import get_project_root
    from app.apps.code_zov.stores import get_history_store

    active = get_history_store().get_active_project()
    cwd = active if isinstance(active, str) and active else str(get_project_root())
    return cwd.strip()


def _cwd_payload(reason: str = "sync") -> dict[str, Any]:
    return {"cwd": _current_cwd(), "reason": str(reason or "") or "sync", "ts": _now_ms()}


async def emit_sidebar_cwd_set(ns: SidebarNamespace, *, to_sid: str | None = None, reason: str = "sync") -> None:
    payload = _cwd_payload(reason)
    if isinstance(to_sid, str) and to_sid:
        await _emit_rpc_notification(ns, SIDEBAR_IPC_RPC_NOTIFICATION_CWD_SET, payload, to_sid=to_sid)
    else:
        await _emit_rpc_notification(ns, SIDEBAR_IPC_RPC_NOTIFICATION_CWD_SET, payload, room=SIDEBAR_IPC_ROOM)
    trace_line(f"[sidebar_ipc] cwd_set reason={payload['reason']} cwd={payload['cwd']} to={to_sid or 'room'}")


async def emit_sidebar_cwd_set_global(*, reason: str = "sync") -> None:
    """Tells every sidebar the workbench's working directory, from outside any sidebar handler."""
    payload = _cwd_payload(reason)
    await _ui_ipc_server().emit(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT, _envelope(SIDEBAR_IPC_RPC_NOTIFICATION_CWD_SET, payload),
                      namespace=SIDEBAR_IPC_RPC_NAMESPACE, room=SIDEBAR_IPC_ROOM)
    trace_line(f"[sidebar_ipc] cwd_set(global) reason={payload['reason']} cwd={payload['cwd']}")


async def _announce_cwd_to_every_sidebar(ns: SidebarNamespace, params: dict[str, Any]) -> None:
    """The app's own directory, whatever the params say; only their `reason` is taken."""
    await emit_sidebar_cwd_set(ns, reason=_norm(params.get("reason")) or "authoritative")
