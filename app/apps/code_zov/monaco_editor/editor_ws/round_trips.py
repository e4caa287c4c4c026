"""Asking one browser editor for what only it has (its buffer for a save, its issues) and waiting
for the answer, matched by request id and by the answering client. Each request removes its own
waiting entry however it ends."""

import asyncio
import time
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EDITOR_RPC_NOTIFICATION_SAVE_SNAPSHOT_REQUEST
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.monaco_editor.editor_ws.routing import (_emit_editor_rpc_notification_to_room,
                                                               editor_runtime_emit_room_event)

SAVE_SNAPSHOT_TIMEOUT_S = 3.0
ISSUES_DUMP_TIMEOUT_S = 10.0


def _now_ms() -> int:
    return int(time.time() * 1000)


async def _round_trip(table: dict[str, state.Waiting], request_id: str, client_instance_id: str, timeout_s: float,
                      ask) -> dict[str, Any]:
    future: asyncio.Future[dict[str, Any]] = asyncio.get_running_loop().create_future()
    entry = (client_instance_id, future)
    table[request_id] = entry
    try:
        await ask()
        return await asyncio.wait_for(future, timeout_s)
    finally:
        # A newer request under the same id keeps its own entry.
        if table.get(request_id) is entry:
            del table[request_id]


async def editor_runtime_request_save_snapshot(request_id: str, *, timeout_s: float = SAVE_SNAPSHOT_TIMEOUT_S,
                                               client_instance_id: str) -> dict[str, Any]:
    async def ask() -> None:
        await _emit_editor_rpc_notification_to_room(
            EDITOR_RPC_NOTIFICATION_SAVE_SNAPSHOT_REQUEST,
            {"requestId": request_id, "request_id": request_id, "requestedAtMs": _now_ms()},
            room=client_presentation_room(client_instance_id))

    return await _round_trip(state._SAVE_SNAPSHOT_WAITING, request_id, client_instance_id, timeout_s, ask)


async def editor_runtime_request_issues_dump(request_id: str, *, timeout_s: float = ISSUES_DUMP_TIMEOUT_S,
                                             client_instance_id: str) -> dict[str, Any]:
    async def ask() -> None:
        await editor_runtime_emit_room_event("editor:issues_dump_request",
                                             {"requestId": request_id, "requestedAtMs": _now_ms()},
                                             client_instance_id=client_instance_id)

    return await _round_trip(state._ISSUES_DUMP_WAITING, request_id, client_instance_id, timeout_s, ask)


def _request_id(data: Mapping[str, Any]) -> Any:
    return data.get("requestId") or data.get("request_id")


def editor_runtime_resolve_save_snapshot_response(data: Mapping[str, Any]) -> None:
    request_id, source_client = _request_id(data), data.get("source_client")
    if not isinstance(request_id, str) or not isinstance(source_client, str):
        return
    entry = state._SAVE_SNAPSHOT_WAITING.get(request_id)
    if entry is None or entry[0] != source_client or entry[1].done():
        return
    entry[1].set_result(dict(data))


async def editor_runtime_handle_issues_dump_response(source_client: str, data: Mapping[str, Any]) -> None:
    request_id = _request_id(data)
    if not isinstance(request_id, str) or not request_id:
        return
    entry = state._ISSUES_DUMP_WAITING.get(request_id)
    if entry is None or entry[0] != source_client:
        return
    del state._ISSUES_DUMP_WAITING[request_id]
    if not entry[1].done():
        entry[1].set_result({"requestId": request_id, "dump": data.get("dump")})
