"""Notifications to the UI clients on "/ui_ipc": to one connection, one client's connections, or a
room (every UI client by default)."""

from collections.abc import Callable, Mapping
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio
from app.apps.code_zov.ui_ipc.rpc_contract import (UI_IPC_ROOM, UI_IPC_RPC_NAMESPACE, UI_IPC_RPC_NOTIFICATION_EVENT,
                                                   build_jsonrpc_notification)


# Who the browser clients are is known to the namespace above, which registers itself when it loads.
_browser_clients_lister: Callable[[], list[str]] | None = None


def set_ui_ipc_browser_clients_lister(lister: Callable[[], list[str]] | None) -> None:
    global _browser_clients_lister
    _browser_clients_lister = lister


def ui_ipc_browser_clients() -> list[str]:
    """The client instance ids of the browser windows connected to "/ui_ipc", sorted."""
    lister = _browser_clients_lister
    return lister() if lister is not None else []


def build_ui_ipc_notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    envelope = build_jsonrpc_notification(method, params)
    if not isinstance(envelope, dict):
        raise TypeError(f"notification must be a JSON object, not {type(envelope).__name__}")
    return dict(envelope)


async def emit_ui_ipc_rpc_notification(method: str, params: Mapping[str, Any], *, skip_sid: str | None = None,
                                       to_sid: str | None = None, room: str = UI_IPC_ROOM,
                                       client_instance_id: str | None = None) -> None:
    envelope = build_ui_ipc_notification(method, params)
    # an invalid client id fails the call even when a single connection is named
    target = client_presentation_room(client_instance_id) if client_instance_id is not None else room
    if isinstance(to_sid, str) and to_sid:
        await emit_code_zov_socketio(UI_IPC_RPC_NOTIFICATION_EVENT, envelope, to=to_sid,
                                     namespace=UI_IPC_RPC_NAMESPACE)
        return
    await emit_code_zov_socketio(UI_IPC_RPC_NOTIFICATION_EVENT, envelope, room=target, skip_sid=skip_sid,
                                 namespace=UI_IPC_RPC_NAMESPACE)
