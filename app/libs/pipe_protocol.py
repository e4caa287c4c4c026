"""Records of the app-worker pipe: the envelope, this worker's node, the error record, the builders
of replies, and the writer of one envelope as one MessagePack frame.

The frame writer emits exactly what zov-server's reader accepts: the present fields in declared
order, the smallest integer, string and container forms, and nothing the server would refuse (a
refused frame ends the server's whole pipe to this worker, so refusing it here is the only safe
place).
"""

import os
import struct
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, ClassVar

JSONRPC = "2.0"
PROTOCOL_VERSION = 1
MESSAGE_KINDS = ("hello", "request", "response", "notification", "progress", "cancel", "error")

MAX_FRAME_BYTES = 33_554_432
# The server's reader lets containers nest this deep, the envelope's own map being the first.
MAX_NESTING = 1023

_U16 = 0xFFFF
_U32 = 0xFFFF_FFFF
_U64 = 0xFFFF_FFFF_FFFF_FFFF
_I64_MIN = -(1 << 63)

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
    _pack_map_header(out, len(present))
    for wire, value in present:
        _pack_str(out, wire, wire)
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


def _unsigned(limit: int, width: str):
    def write(out: bytearray, value: Any, field: str) -> None:
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= limit:
            raise PipeProtocolError(f"{field} must be an unsigned {width} integer")
        _pack_int(out, int(value), field)

    return write


def _text(out: bytearray, value: Any, field: str) -> None:
    if not isinstance(value, str):
        raise PipeProtocolError(f"{field} must be a string")
    _pack_str(out, value, field)


def _json(out: bytearray, value: Any, field: str) -> None:
    _pack_json(out, value, 1, field)


def _error(out: bytearray, error: Any, field: str) -> None:
    if not isinstance(error, PipeError):
        raise PipeProtocolError("error must be a PipeError")
    if not isinstance(error.retryable, bool):
        raise PipeProtocolError("error.retryable must be a boolean")
    _pack_map_header(out, 3 if error.details is None else 4)
    _pack_str(out, "code", field)
    _text(out, error.code, "error.code")
    _pack_str(out, "message", field)
    _text(out, error.message, "error.message")
    _pack_str(out, "retryable", field)
    out.append(0xC3 if error.retryable else 0xC2)
    if error.details is not None:
        _pack_str(out, "details", field)
        _pack_json(out, error.details, 2, "error.details")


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

_END = object()


def _pack_json(out: bytearray, root: Any, parent_level: int, field: str) -> None:
    """Writes a JSON value (None, bool, int, float, str, list, tuple, dict with str keys) whose
    container would sit at parent_level + 1. Iterative, so deep values meet the nesting limit
    instead of the interpreter's recursion limit."""
    stack: list[tuple[Any, int, bool]] = [(iter((root,)), parent_level, False)]
    while stack:
        items, level, is_map = stack[-1]
        entry = next(items, _END)
        if entry is _END:
            stack.pop()
            continue
        if is_map:
            key, value = entry
            if not isinstance(key, str):
                raise PipeProtocolError(f"{field} holds a map key of type {type(key).__name__}; keys must be strings")
            _pack_str(out, key, field)
        else:
            value = entry
        if value is None:
            out.append(0xC0)
        elif isinstance(value, bool):
            out.append(0xC3 if value else 0xC2)
        elif isinstance(value, int):
            _pack_int(out, int(value), field)
        elif isinstance(value, float):
            out += b"\xcb" + struct.pack(">d", value)
        elif isinstance(value, str):
            _pack_str(out, value, field)
        elif isinstance(value, (list, tuple, dict)):
            if level + 1 > MAX_NESTING:
                raise PipeProtocolError(f"{field} nests deeper than {MAX_NESTING} levels")
            if isinstance(value, dict):
                _pack_map_header(out, len(value))
                stack.append((iter(value.items()), level + 1, True))
            else:
                _pack_array_header(out, len(value))
                stack.append((iter(value), level + 1, False))
        else:
            raise PipeProtocolError(f"{field} holds a value of type {type(value).__name__}, which is not JSON")


def _pack_int(out: bytearray, value: int, field: str) -> None:
    if value >= 0:
        if value < 0x80:
            out.append(value)
        elif value <= 0xFF:
            out += b"\xcc" + value.to_bytes(1, "big")
        elif value <= _U16:
            out += b"\xcd" + value.to_bytes(2, "big")
        elif value <= _U32:
            out += b"\xce" + value.to_bytes(4, "big")
        elif value <= _U64:
            out += b"\xcf" + value.to_bytes(8, "big")
        else:
            raise PipeProtocolError(f"{field} holds an integer above the 64-bit range")
    elif value >= -32:
        out.append(value & 0xFF)
    elif value >= -0x80:
        out += b"\xd0" + value.to_bytes(1, "big", signed=True)
    elif value >= -0x8000:
        out += b"\xd1" + value.to_bytes(2, "big", signed=True)
    elif value >= -0x8000_0000:
        out += b"\xd2" + value.to_bytes(4, "big", signed=True)
    elif value >= _I64_MIN:
        out += b"\xd3" + value.to_bytes(8, "big", signed=True)
    else:
        raise PipeProtocolError(f"{field} holds an integer below the 64-bit range")


def _pack_str(out: bytearray, text: str, field: str) -> None:
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise PipeProtocolError(f"{field} holds text that is not valid Unicode") from error
    size = len(data)
    if size < 32:
        out.append(0xA0 | size)
    elif size <= 0xFF:
        out += b"\xd9" + size.to_bytes(1, "big")
    elif size <= _U16:
        out += b"\xda" + size.to_bytes(2, "big")
    elif size <= _U32:
        out += b"\xdb" + size.to_bytes(4, "big")
    else:
        raise PipeProtocolError(f"{field} holds a string too long for the pipe")
    out += data


def _pack_array_header(out: bytearray, size: int) -> None:
    if size <= 15:
        out.append(0x90 | size)
    elif size <= _U16:
        out += b"\xdc" + size.to_bytes(2, "big")
    else:
        out += b"\xdd" + size.to_bytes(4, "big")


def _pack_map_header(out: bytearray, size: int) -> None:
    if size <= 15:
        out.append(0x80 | size)
    elif size <= _U16:
        out += b"\xde" + size.to_bytes(2, "big")
    else:
        out += b"\xdf" + size.to_bytes(4, "big")
