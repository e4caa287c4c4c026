"""One JSON-RPC 2.0 message as the app's socket.io channels receive it, already decoded from the
wire: a map whose `method` is non-empty text, with `jsonrpc` "2.0" when that member is present.
Anything else is an invalid request (-32600)."""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

__all__ = ["JsonRpcEnvelopeError", "JsonRpcMessage", "coerce_jsonrpc_envelope", "is_jsonrpc_id",
           "normalize_jsonrpc_params"]

JSONRPC_VERSION = "2.0"
INVALID_REQUEST = -32600


class JsonRpcEnvelopeError(Exception):
    """The payload is not a JSON-RPC message; `code` and `message` are what to answer with."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


@dataclass(frozen=True, slots=True)
class JsonRpcMessage:
    has_id: bool
    request_id: Any
    method: str
    params: Any  # as received; None when absent or null


def is_jsonrpc_id(value: Any) -> bool:
    # A boolean is an int to Python, never an id to JSON-RPC.
    return isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool))


def coerce_jsonrpc_envelope(payload: Any) -> JsonRpcMessage:
    if not isinstance(payload, Mapping):
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "invalid_request")
    if "jsonrpc" in payload and payload["jsonrpc"] != JSONRPC_VERSION:
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "unsupported_jsonrpc_version")
    method = payload.get("method")
    if not isinstance(method, str) or not method:
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "method_required")
    return JsonRpcMessage(has_id="id" in payload, request_id=payload.get("id"), method=method,
                          params=payload.get("params"))


def normalize_jsonrpc_params(params: Mapping[str, Any] | None) -> dict[str, Any]:
    """A new map: the params' entries, or none."""
    return dict(params) if isinstance(params, Mapping) else {}
