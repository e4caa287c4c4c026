"""Sends the projections of sidebar window facts: the UI lane to every browser UI client, the
sidebar lane to one client's room or to every sidebar connection. A failed delivery is logged and
dropped, so one broken socket never stops the rest of a fact's notifications."""

import logging
from typing import Any

from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio
from app.apps.code_zov.ui_ipc.notifications import emit_ui_ipc_rpc_notification
from app.apps.code_zov.ui_ipc.sidebar_projection_service import SidebarProjection, SidebarProjectionScope
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_ROOM, SIDEBAR_IPC_RPC_NAMESPACE,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_EVENT,
                                                           build_jsonrpc_notification)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _norm

logger = logging.getLogger(__name__)


def _client_room(client_id: Any) -> str:
    return f"sidebar:client:{_norm(client_id) or 'unknown'}"


async def deliver_window_fact_projection(projection: SidebarProjection) -> None:
    if projection.lane == "ui":
        await _emit_ui_sidebar_notification(projection.method, projection.payload)
        return
    await _emit_sidebar_notification(projection.method, projection.payload, client_id=projection.target,
                                     skip_sid=projection.exclude_connection,
                                     scope="client" if projection.scope == "client" else "global")


async def _emit_ui_sidebar_notification(method: str, payload: dict[str, Any]) -> None:
    try:
        await emit_ui_ipc_rpc_notification(method, payload)
    except Exception as error:
        logger.debug("[sidebar_window_events] ui emit failed method=%s error=%s", method, error)


async def _emit_sidebar_notification(method: str, payload: dict[str, Any], *, client_id: str | None = None,
                                     skip_sid: str | None = None, scope: SidebarProjectionScope) -> None:
    try:
        room = _client_room(client_id) if scope == "client" and isinstance(client_id, str) and client_id \
            else SIDEBAR_IPC_ROOM
        notification = build_jsonrpc_notification(method, payload)
        if not isinstance(notification, dict):
            raise TypeError(f"notification must be a JSON object, not {type(notification).__name__}")
        await emit_code_zov_socketio(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT, notification, room=room,
                                     skip_sid=skip_sid, namespace=SIDEBAR_IPC_RPC_NAMESPACE)
    except Exception as error:
        logger.debug("[sidebar_window_events] sidebar emit failed method=%s scope=%s client=%s error=%s", method,
                     scope, client_id or "", error)
