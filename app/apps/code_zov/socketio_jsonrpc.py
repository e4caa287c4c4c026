"""One JSON-RPC 2.0 message as the app's socket.io channels receive it, already decoded from the
wire: a map with `jsonrpc` "2.0" and a `method` of non-empty text, whose `id`, when present, is a
scalar: text of at most 256 characters, a 64-bit integer, a number or null. Anything else is an
invalid request (-32600)."""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

__all__ = ["JsonRpcEnvelopeError", "JsonRpcMessage", "coerce_jsonrpc_envelope", "is_jsonrpc_id",
           "normalize_jsonrpc_params"]

JSONRPC_VERSION = "2.0"
INVALID_REQUEST = -32600
MAX_ID_LENGTH = 256
_INTEGER_IDS = range(-(2**63), 2**63)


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


def _check_id(value: Any) -> None:
    """Refuses an id no JSON-RPC peer sends: anything but a scalar, and scalars too long to be
    echoed back (a number that is no integer or null passes: such a message is no request)."""
    if isinstance(value, str):
        if len(value) > MAX_ID_LENGTH:
            raise JsonRpcEnvelopeError(INVALID_REQUEST, "id_too_long")
    elif isinstance(value, int) and not isinstance(value, bool):
        if value not in _INTEGER_IDS:
            raise JsonRpcEnvelopeError(INVALID_REQUEST, "id_out_of_range")
    elif value is not None and not isinstance(value, float):
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "invalid_id")


def coerce_jsonrpc_envelope(payload: Any) -> JsonRpcMessage:
    if not isinstance(payload, Mapping):
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "invalid_request")
    if "jsonrpc" not in payload:
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "jsonrpc_required")
    if payload["jsonrpc"] != JSONRPC_VERSION:
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "unsupported_jsonrpc_version")
    if "id" in payload:
        _check_id(payload["id"])
    method = payload.get("method")
    if not isinstance(method, str) or not method:
        raise JsonRpcEnvelopeError(INVALID_REQUEST, "method_required")
    return JsonRpcMessage(has_id="id" in payload, request_id=payload.get("id"), method=method,
                          params=payload.get("params"))


def normalize_jsonrpc_params(params: Mapping[str, Any] | None) -> dict[str, Any]:
    """A new map: the params' entries, or none."""
    return dict(params) if isinstance(params, Mapping) else {}
