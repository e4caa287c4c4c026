"""Records of the app-worker pipe: the envelope, this worker's node, the error record, the builders
of replies, and the writer of one envelope as one MessagePack frame.

The frame writer emits exactly what zov-server's reader accepts: the present fields in declared
order, the smallest integer, string and container forms, and nothing the server would refuse (a
refused frame ends the server's whole pipe to this worker, so refusing it here is the only safe
place).
"""

import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, ClassVar

from app.libs.messagepack_stream import (U16 as _U16, U32 as _U32, U64 as _U64, WriterRules, pack_array_header,
                                         pack_int, pack_map_header, pack_str, pack_value)

JSONRPC = "2.0"
PROTOCOL_VERSION = 1
MESSAGE_KINDS = ("hello", "request", "response", "notification", "progress", "cancel", "error")

MAX_FRAME_BYTES = 33_554_432
# The server's reader lets containers nest this deep, the envelope's own map being the first.
MAX_NESTING = 1023


# The worker's own node: the server addresses replies back to whatever a request names as its
# origin, so only the name has to tell workers apart in logs.
WORKER_NID = 300


class PipeProtocolError(ValueError):
    """A value that cannot be carried on the pipe as an envelope."""


@dataclass(frozen=True, slots=True)
class PipeIdentity:
    """This worker's node on the pipe."""

    nid: int
    name: str

    @classmethod
    def from_env(cls, environ: Mapping[str, str] | None = None) -> "PipeIdentity":
        """The first pipe name the launcher gave (`ZV_PIPE_NAME`, then `ZV_PIPE_NAMES`, split at
        ";" and ","), else "<ZV_APP_ID>.worker"; PipeProtocolError when that is not a usable name."""
        env = os.environ if environ is None else environ
        for variable in ("ZV_PIPE_NAME", "ZV_PIPE_NAMES"):
            names = [piece.strip() for piece in env.get(variable, "").replace(",", ";").split(";")]
            names = [name for name in names if name]
            if names:
                return cls(WORKER_NID, _node_name(names[0], variable))
        app_id = env.get("ZV_APP_ID", "").strip() or "app"
        return cls(WORKER_NID, _node_name(f"{app_id}.worker", "ZV_APP_ID"))


@dataclass(frozen=True, slots=True)
class PipeError:
    """The failure an error envelope carries."""

    code: str
    message: str
    retryable: bool
    details: Any = None

    # Declared member names and, position by position, the names they carry on the wire.
    __struct_fields__: ClassVar[tuple[str, ...]] = ("code", "message", "retryable", "details")
    __struct_encode_fields__: ClassVar[tuple[str, ...]] = ("code", "message", "retryable", "details")


@dataclass(frozen=True, slots=True, kw_only=True)
class PipeEnvelope:
    """One message on the pipe. A member that is None is absent on the wire."""

    jsonrpc: str = JSONRPC
    protocol_version: int = PROTOCOL_VERSION
    kind: str
    id: str | None = None
    method: str | None = None
    origin_nid: int
    origin_name: str
    target_nid: int | None = None
    target_name: str | None = None
    project_generation: int | None = None
    workspace_root: str | None = None
    correlation_id: str | None = None
    op_id: str | None = None
    sequence: int | None = None
    params: Any = None
    result: Any = None
    error: PipeError | None = None
    reason: str | None = None

    __struct_fields__: ClassVar[tuple[str, ...]] = (
        "jsonrpc", "protocol_version", "kind", "id", "method", "origin_nid", "origin_name",
        "target_nid", "target_name", "project_generation", "workspace_root", "correlation_id",
        "op_id", "sequence", "params", "result", "error", "reason",
    )
    __struct_encode_fields__: ClassVar[tuple[str, ...]] = (
        "jsonrpc", "protocolVersion", "kind", "id", "method", "originNid", "originName",
        "targetNid", "targetName", "projectGeneration", "workspaceRoot", "correlationId",
        "opId", "sequence", "params", "result", "error", "reason",
    )


def _node_name(name: str, variable: str) -> str:
    if len(name) > 256 or not name.isprintable():
        raise PipeProtocolError(f"{variable} does not give a usable pipe node name")
    return name


def decode_envelope(value: Any) -> PipeEnvelope:
    """The envelope that one inbound frame value (a map keyed by wire names, as the worker host
    decoded it) carries; PipeProtocolError, naming the first fault, for anything that is not one.
    Keys the envelope does not declare are skipped, as the server's reader does."""
    if not isinstance(value, Mapping):
        raise PipeProtocolError(f"envelope must be a map, not {type(value).__name__}")
    fields: dict[str, Any] = {}
    for key, item in value.items():
        if not isinstance(key, str):
            raise PipeProtocolError(f"envelope keys must be strings, not {type(key).__name__}")
        name = _WIRE_TO_NAME.get(key)
        if name is not None and item is not None:
            fields[name] = _FIELD_READERS[key](item, key)
    for wire in ("jsonrpc", "protocolVersion", "kind", "originNid", "originName"):
        if _WIRE_TO_NAME[wire] not in fields:
            raise PipeProtocolError(f"missing field {wire}")
    envelope = PipeEnvelope(**fields)
    _validate(envelope)
    return envelope


def success_response(request: PipeEnvelope, identity: PipeIdentity, result: Any) -> PipeEnvelope:
    """The response that answers `request`, sent by `identity`, carrying `result`."""
    return _answer(request, identity, "response", result=result)


def error_response(request: PipeEnvelope, identity: PipeIdentity, error: PipeError) -> PipeEnvelope:
    """The error envelope that answers `request`, sent by `identity`."""
    return _answer(request, identity, "error", error=error)


def process_error_response(identity: PipeIdentity, error: PipeError) -> PipeEnvelope:
    """An error envelope sent by `identity` that answers no request."""
    return PipeEnvelope(kind="error", origin_nid=identity.nid, origin_name=identity.name, error=error)


def _answer(request: PipeEnvelope, identity: PipeIdentity, kind: str, **payload: Any) -> PipeEnvelope:
    # The server matches a reply by its id and correlation id and by being addressed back to the
    # request's sender; the request's routing context is copied, its sequence and reason are not.
    correlation_id = request.correlation_id if request.correlation_id is not None else request.id
    return PipeEnvelope(
        kind=kind,
        id=request.id,
        origin_nid=identity.nid,
        origin_name=identity.name,
        target_nid=request.origin_nid,
        target_name=request.origin_name,
        project_generation=request.project_generation,
        workspace_root=request.workspace_root,
        correlation_id=correlation_id,
        op_id=request.op_id,
        **payload,
    )


def encode_frame(envelope: PipeEnvelope) -> bytes:
    """The envelope as one self-delimiting MessagePack value; PipeProtocolError when the server
    would refuse it."""
    _validate(envelope)
    present = [
        (wire, value)
        for name, wire in zip(PipeEnvelope.__struct_fields__, PipeEnvelope.__struct_encode_fields__)
        if (value := getattr(envelope, name)) is not None
    ]
    out = bytearray()
    pack_map_header(out, len(present))
    for wire, value in present:
        pack_str(out, wire, wire, _RULES)
        _FIELD_WRITERS[wire](out, value, wire)
    if len(out) > MAX_FRAME_BYTES:
        raise PipeProtocolError("frame exceeds byte limit")
    return bytes(out)


def _validate(envelope: PipeEnvelope) -> None:
    if envelope.jsonrpc != JSONRPC:
        raise PipeProtocolError(f"jsonrpc must be {JSONRPC}")
    if envelope.protocol_version != PROTOCOL_VERSION:
        raise PipeProtocolError(f"unsupported protocolVersion {envelope.protocol_version}")
    if envelope.kind not in MESSAGE_KINDS:
        raise PipeProtocolError(f"unknown kind {envelope.kind!r}, expected one of {', '.join(MESSAGE_KINDS)}")
    if envelope.kind == "request":
        if not envelope.id:
            raise PipeProtocolError("request id is required")
        if not envelope.method:
            raise PipeProtocolError("request method is required")
    if envelope.origin_nid is None:
        raise PipeProtocolError("originNid is required")
    if envelope.origin_name is None:
        raise PipeProtocolError("originName is required")


def _pipe_refusal(reason: str, field: str, detail: str) -> PipeProtocolError:
    texts = {
        "key": f"{field} holds a map key of type {detail}; keys must be strings",
        "kind": f"{field} holds a value of type {detail}, which is not JSON",
        "nesting": f"{field} nests deeper than {MAX_NESTING} levels",
        "above": f"{field} holds an integer above the 64-bit range",
        "below": f"{field} holds an integer below the 64-bit range",
        "unicode": f"{field} holds text that is not valid Unicode",
        "long": f"{field} holds a string too long for the pipe",
    }
    return PipeProtocolError(texts[reason])


# JSON only (no byte strings), nested as deep as the server's reader allows; no value count.
_RULES = WriterRules(MAX_NESTING, None, False, _pipe_refusal)


def _unsigned(limit: int, width: str):
    def write(out: bytearray, value: Any, field: str) -> None:
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= limit:
            raise PipeProtocolError(f"{field} must be an unsigned {width} integer")
        pack_int(out, int(value), field, _RULES)

    return write


def _text(out: bytearray, value: Any, field: str) -> None:
    if not isinstance(value, str):
        raise PipeProtocolError(f"{field} must be a string")
    pack_str(out, value, field, _RULES)


def _json(out: bytearray, value: Any, field: str) -> None:
    pack_value(out, value, 1, field, _RULES)


def _error(out: bytearray, error: Any, field: str) -> None:
    if not isinstance(error, PipeError):
        raise PipeProtocolError("error must be a PipeError")
    if not isinstance(error.retryable, bool):
        raise PipeProtocolError("error.retryable must be a boolean")
    pack_map_header(out, 3 if error.details is None else 4)
    pack_str(out, "code", field, _RULES)
    _text(out, error.code, "error.code")
    pack_str(out, "message", field, _RULES)
    _text(out, error.message, "error.message")
    pack_str(out, "retryable", field, _RULES)
    out.append(0xC3 if error.retryable else 0xC2)
    if error.details is not None:
        pack_str(out, "details", field, _RULES)
        pack_value(out, error.details, 2, "error.details", _RULES)


_FIELD_WRITERS = {
    "jsonrpc": _text,
    "protocolVersion": _unsigned(_U16, "16-bit"),
    "kind": _text,
    "id": _text,
    "method": _text,
    "originNid": _unsigned(_U32, "32-bit"),
    "originName": _text,
    "targetNid": _unsigned(_U32, "32-bit"),
    "targetName": _text,
    "projectGeneration": _unsigned(_U64, "64-bit"),
    "workspaceRoot": _text,
    "correlationId": _text,
    "opId": _text,
    "sequence": _unsigned(_U64, "64-bit"),
    "params": _json,
    "result": _json,
    "error": _error,
    "reason": _text,
}

_WIRE_TO_NAME = dict(zip(PipeEnvelope.__struct_encode_fields__, PipeEnvelope.__struct_fields__))


def _read_text(value: Any, field: str) -> str:
    if not isinstance(value, str):
        raise PipeProtocolError(f"{field} must be a string")
    return value


def _read_unsigned(limit: int, width: str):
    def read(value: Any, field: str) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= limit:
            raise PipeProtocolError(f"{field} must be an unsigned {width} integer")
        return int(value)

    return read


def _read_any(value: Any, field: str) -> Any:
    return value


def _read_error(value: Any, field: str) -> PipeError:
    if not isinstance(value, Mapping):
        raise PipeProtocolError("error must be a map")
    code = _read_text(value.get("code"), "error.code")
    message = _read_text(value.get("message"), "error.message")
    retryable = value.get("retryable")
    if not isinstance(retryable, bool):
        raise PipeProtocolError("error.retryable must be a boolean")
    return PipeError(code, message, retryable, value.get("details"))


_FIELD_READERS = {
    "jsonrpc": _read_text,
    "protocolVersion": _read_unsigned(_U16, "16-bit"),
    "kind": _read_text,
    "id": _read_text,
    "method": _read_text,
    "originNid": _read_unsigned(_U32, "32-bit"),
    "originName": _read_text,
    "targetNid": _read_unsigned(_U32, "32-bit"),
    "targetName": _read_text,
    "projectGeneration": _read_unsigned(_U64, "64-bit"),
    "workspaceRoot": _read_text,
    "correlationId": _read_text,
    "opId": _read_text,
    "sequence": _read_unsigned(_U64, "64-bit"),
    "params": _read_any,
    "result": _read_any,
    "error": _read_error,
    "reason": _read_text,
}
