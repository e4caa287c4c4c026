"""The explorer's JSON-RPC 2.0 wire contract on "/rpc/explorer": its namespace and notification event,
the parse of one "rpc" request, the table of request methods, and the envelopes that acknowledge it."""

import math
import os
from collections.abc import Mapping
from typing import Any

EXPLORER_RPC_NAMESPACE = "/rpc/explorer"
EXPLORER_RPC_NOTIFICATION_EVENT = "rpc.notify"

JSONRPC_INVALID_REQUEST = -32600
JSONRPC_METHOD_NOT_FOUND = -32601
JSONRPC_INVALID_PARAMS = -32602
MAX_METHOD_LENGTH = 128
MAX_REQUEST_ID_LENGTH = 256
_MAX_PAYLOAD_DEPTH = 64

RequestId = str | int


class ExplorerRpcProtocolError(Exception):
    """A message that is not a request this contract accepts; its acknowledgement is `to_json()`."""

    def __init__(self, message: str, *, code: int = JSONRPC_INVALID_REQUEST,
                 request_id: RequestId | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.request_id = request_id

    def to_json(self) -> dict[str, Any]:
        return build_jsonrpc_error(request_id=self.request_id, code=self.code, message=str(self))


def build_jsonrpc_notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "method": method, "params": dict(params)}


def build_jsonrpc_error(*, request_id: RequestId | None, code: int, message: str,
                        data: Mapping[str, Any] | None = None) -> dict[str, Any]:
    error: dict[str, Any] = {"code": code, "message": message}
    if data is not None:
        error["data"] = dict(data)
    return {"jsonrpc": "2.0", "id": request_id, "error": error}


def build_jsonrpc_result(request_id: RequestId | None, result: Mapping[str, Any]) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": request_id, "result": dict(result)}


def build_default_jsonrpc_success(request_id: RequestId | None) -> dict[str, Any]:
    return build_jsonrpc_result(request_id, {})


def _request_id(data: Mapping[str, Any]) -> RequestId | None:
    """A request's id: a non-empty string, or an integer as the editor channel takes it."""
    request_id = data.get("id")
    if request_id is None:
        return None
    if isinstance(request_id, int) and not isinstance(request_id, bool):
        return request_id
    if not isinstance(request_id, str) or not request_id or len(request_id) > MAX_REQUEST_ID_LENGTH:
        raise ExplorerRpcProtocolError(
            f"Invalid Request: id must be an integer or a non-empty string of at most {MAX_REQUEST_ID_LENGTH} "
            "characters")
    return request_id


def parse_explorer_rpc_request(data: Any) -> dict[str, Any]:
    """{"method", "request_id", "params"} of one JSON-RPC 2.0 request or notification."""
    if not isinstance(data, Mapping):
        raise ExplorerRpcProtocolError("Invalid Request: expected a JSON-RPC 2.0 object")
    request_id = _request_id(data)
    if data.get("jsonrpc") != "2.0":
        raise ExplorerRpcProtocolError('Invalid Request: "jsonrpc" must be "2.0"', request_id=request_id)
    method = data.get("method")
    if not isinstance(method, str) or not method or len(method) > MAX_METHOD_LENGTH:
        raise ExplorerRpcProtocolError(
            f"Invalid Request: method must be a non-empty string of at most {MAX_METHOD_LENGTH} characters",
            request_id=request_id)
    params = data.get("params", {})
    if params is None:
        params = {}
    if not isinstance(params, Mapping):
        raise ExplorerRpcProtocolError("Invalid params: expected an object", code=JSONRPC_INVALID_PARAMS,
                                       request_id=request_id)
    return {"method": method, "request_id": request_id, "params": dict(params)}


_MESSAGE_TYPES: dict[str, str] = {}


def register_explorer_rpc_method(method: str, message_type: str) -> None:
    """Maps a request method to the dispatcher's message type; a method maps to one type only."""
    known = _MESSAGE_TYPES.get(method)
    if known is not None and known != message_type:
        raise ValueError(f"explorer method {method} already maps to {known}")
    _MESSAGE_TYPES[method] = message_type


def dispatcher_message_type_from_rpc_method(method: str, *, request_id: RequestId | None = None) -> str:
    message_type = _MESSAGE_TYPES.get(method)
    if message_type is None:
        raise ExplorerRpcProtocolError(f"Method not found: {method}", code=JSONRPC_METHOD_NOT_FOUND,
                                       request_id=request_id)
    return message_type


def _normalized(value: Any, depth: int) -> Any:
    if depth > _MAX_PAYLOAD_DEPTH:
        raise ValueError(f"payload nested deeper than {_MAX_PAYLOAD_DEPTH} levels")
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        # JSON has no NaN or infinity; the browser's decoder would choke on them.
        return value if math.isfinite(value) else None
    if isinstance(value, Mapping):
        return {str(key): _normalized(item, depth + 1) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_normalized(item, depth + 1) for item in value]
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return str(value)


def normalize_payload(payload: Mapping[str, Any]) -> dict[str, Any]:
    """A copy holding only what the "/rpc/explorer" codec carries: text keys, finite numbers, lists."""
    return _normalized(payload, 0)
