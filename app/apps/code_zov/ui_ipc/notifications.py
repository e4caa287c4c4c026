"""Notifications to the browser UI on "/ui_ipc": to one socket, one browser client's room, or a
room (every UI client by default)."""

from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio
from app.apps.code_zov.ui_ipc.rpc_contract import (UI_IPC_NAMESPACE, UI_IPC_NOTIFICATION_EVENT, UI_IPC_ROOM,
                                                   build_jsonrpc_notification)


async def emit_ui_ipc_rpc_notification(method: str, params: Mapping[str, Any], *, skip_sid: str | None = None,
                                       to_sid: str | None = None, room: str = UI_IPC_ROOM,
                                       client_instance_id: str | None = None) -> None:
    envelope = build_jsonrpc_notification(method, params)
    target = client_presentation_room(client_instance_id) if client_instance_id is not None else room
    if to_sid:
        await emit_code_zov_socketio(UI_IPC_NOTIFICATION_EVENT, envelope, to=to_sid, namespace=UI_IPC_NAMESPACE)
        return
    await emit_code_zov_socketio(UI_IPC_NOTIFICATION_EVENT, envelope, room=target, skip_sid=skip_sid,
                                 namespace=UI_IPC_NAMESPACE)
