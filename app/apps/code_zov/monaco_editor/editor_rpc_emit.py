"""Sending JSON-RPC messages on "/rpc/editor": each emitter builds its envelope and hands it, as
the "rpc" event, to the emit operation the caller chose for its audience."""

from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from app.apps.code_zov.monaco_editor.editor_rpc_contract import EDITOR_RPC_EVENT, JsonRpcId
from app.apps.code_zov.monaco_editor.editor_rpc_messages import (build_editor_rpc_error, build_editor_rpc_notification,
                                                                 build_editor_rpc_result)

EmitFn = Callable[[str, Any], Awaitable[None]]


async def emit_editor_rpc_result(emit_fn: EmitFn, request_id: JsonRpcId, result: Any) -> None:
    await emit_fn(EDITOR_RPC_EVENT, build_editor_rpc_result(request_id, result))


async def emit_editor_rpc_error(emit_fn: EmitFn, request_id: JsonRpcId | None, code: int, message: str, *,
                                data: Mapping[str, Any] | None = None) -> None:
    await emit_fn(EDITOR_RPC_EVENT, build_editor_rpc_error(request_id, code, message, data=data))


async def emit_editor_rpc_notification(emit_fn: EmitFn, method: str, params: Mapping[str, Any]) -> None:
    await emit_fn(EDITOR_RPC_EVENT, build_editor_rpc_notification(method, params))
