"""The JSON-RPC messages the app sends on "/rpc/editor": the JSON-safe conversion every sent value
passes, and the result, error and notification envelopes. An envelope shares no map or list with
the caller's values."""

from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.monaco_editor.editor_rpc_contract import (JSONRPC_VERSION, JsonRpcErrorEnvelope, JsonRpcErrorObject,
                                                                 JsonRpcId, JsonRpcNotificationEnvelope,
                                                                 JsonRpcSuccessEnvelope)

JsonSafe = None | bool | int | float | str | list["JsonSafe"] | dict[str, "JsonSafe"]

# Containers nest at most this deep (the top value is depth 0); deeper ones become null.
MAX_DEPTH = 64


def _json_safe(value: Any, *, seen: set[int] | None = None, depth: int = 0) -> JsonSafe:
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if depth > MAX_DEPTH:
        return None
    if seen is None:
        seen = set()
    if isinstance(value, Mapping):
        if id(value) in seen:
            return None  # a cycle: the container is being converted further up
        seen.add(id(value))
        try:
            return {key: _json_safe(item, seen=seen, depth=depth + 1)
                    for key, item in value.items() if isinstance(key, str)}
        finally:
            seen.discard(id(value))
    if isinstance(value, (list, tuple)):
        if id(value) in seen:
            return None
        seen.add(id(value))
        try:
            return [_json_safe(item, seen=seen, depth=depth + 1) for item in value]
        finally:
            seen.discard(id(value))
    return str(value)


def _json_safe_object(value: Any) -> dict[str, JsonSafe]:
    converted = _json_safe(value)
    return converted if isinstance(converted, dict) else {}


def build_editor_rpc_result(request_id: JsonRpcId, result: Any) -> JsonRpcSuccessEnvelope:
    return {"jsonrpc": JSONRPC_VERSION, "id": request_id, "result": _json_safe(result)}


def build_editor_rpc_error(request_id: JsonRpcId | None, code: int, message: str, *,
                           data: Mapping[str, Any] | None = None) -> JsonRpcErrorEnvelope:
    error: JsonRpcErrorObject = {"code": code, "message": message}
    envelope: JsonRpcErrorEnvelope = {"jsonrpc": JSONRPC_VERSION, "id": request_id, "error": error}
    if data:
        error["data"] = _json_safe_object(data)
    return envelope


def build_editor_rpc_notification(method: str, params: Mapping[str, Any]) -> JsonRpcNotificationEnvelope:
    return {"jsonrpc": JSONRPC_VERSION, "method": method, "params": _json_safe_object(params)}
