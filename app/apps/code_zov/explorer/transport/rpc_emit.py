"""Notifications to browser explorers on "/rpc/explorer": to every client, to the registered
connections of one project (with or without every client when none of them was reached), or to
one window's."""

import importlib
from collections.abc import Mapping
from typing import Any, Protocol

from app.apps.code_zov.explorer.transport.rpc_contract import (EXPLORER_RPC_NAMESPACE,
                                                               EXPLORER_RPC_NOTIFICATION_EVENT,
                                                               build_jsonrpc_notification)
from app.apps.code_zov.native_socketio import NativeSocketServer


class SocketIOEmitter(Protocol):
    async def emit(self, event: str, data: Any, *, namespace: str | None = None) -> None: ...


def _manager():
    from app.apps.code_zov.explorer.transport import connection_manager
    manager = connection_manager.manager
    if not isinstance(manager, connection_manager.ConnectionManager):
        raise TypeError(f"the explorer connection register is a {type(manager).__name__}")
    return manager


def _notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    notification = build_jsonrpc_notification(method, params)
    if not isinstance(notification, dict):
        raise TypeError(f"the notification is a {type(notification).__name__}, not an object")
    return notification


async def emit_explorer_rpc_notification(method: str, params: Mapping[str, Any]) -> None:
    server = importlib.import_module("app.apps.code_zov.explorer.transport.socketio_app").EXPLORER_SIO
    if not isinstance(server, NativeSocketServer):
        raise TypeError(f"the explorer socket server is a {type(server).__name__}")
    await server.emit(EXPLORER_RPC_NOTIFICATION_EVENT, _notification(method, params),
                      namespace=EXPLORER_RPC_NAMESPACE)


async def emit_registered_project_explorer_rpc_notification(project_path: str, method: str,
                                                            params: Mapping[str, Any]) -> bool:
    """To the registered connections of `project_path` only; false when none of them was reached."""
    return await _manager().broadcast(project_path, _notification(method, params))


async def emit_project_explorer_rpc_notification(project_path: str | None, method: str,
                                                 params: Mapping[str, Any]) -> None:
    if isinstance(project_path, str) and project_path.strip():
        if await emit_registered_project_explorer_rpc_notification(project_path, method, params):
            return
    await emit_explorer_rpc_notification(method, params)


async def emit_client_explorer_rpc_notification(client_instance_id: str, method: str,
                                                params: Mapping[str, Any]) -> bool:
    manager = _manager()
    return await manager.send_client(client_instance_id, _notification(method, params))
