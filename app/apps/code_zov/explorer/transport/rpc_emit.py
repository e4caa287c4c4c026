"""Notifications to browser explorers on "/rpc/explorer". Until explorer connections are registered
per project, a project's notification goes to every explorer client."""

from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio

EXPLORER_RPC_NAMESPACE = "/rpc/explorer"
EXPLORER_RPC_NOTIFICATION_EVENT = "rpc.notify"


async def emit_explorer_rpc_notification(method: str, params: Mapping[str, Any]) -> None:
    await emit_code_zov_socketio(EXPLORER_RPC_NOTIFICATION_EVENT,
                                 {"jsonrpc": "2.0", "method": method, "params": dict(params)},
                                 namespace=EXPLORER_RPC_NAMESPACE)


async def emit_project_explorer_rpc_notification(project_path: str | None, method: str,
                                                 params: Mapping[str, Any]) -> None:
    await emit_explorer_rpc_notification(method, params)
