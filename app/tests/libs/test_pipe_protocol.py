"""Envelope frames against python3-msgpack, and the fields of the reply builders."""

import dataclasses

import msgpack
import pytest

from app.libs import pipe_protocol
from app.libs.pipe_protocol import (
    MAX_FRAME_BYTES,
    PipeEnvelope,
    PipeError,
    PipeProtocolError,
    encode_frame,
    error_response,
    process_error_response,
    success_response,
)
from app.tests.libs.pipe_support import SERVER, WORKER, unpack

BASE = {"jsonrpc": "2.0", "protocolVersion": 1}

# Values at every boundary of the MessagePack forms: integers, strings, arrays and maps.
JSON_VALUES = {
    "ints": [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
             -1, -32, -33, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, -(2**63)],
    "floats": [2.0, -0.5, 1e300],
    "texts": ["", "x" * 31, "x" * 32, "é" * 128, "x" * 255, "x" * 256, "x" * 65535, "x" * 65536],
    "arrays": [[], list(range(15)), list(range(16)), list(range(65536))],
    "maps": [{}, {f"k{i}": i for i in range(15)}, {f"k{i}": i for i in range(16)},
             {f"k{i}": None for i in range(65536)}],
    "scalars": [None, True, False],
    "order": {"b": 1, "a": 2},
}

ALL_FIELDS = PipeEnvelope(
    kind="request", id="r-1", method="fs.list", origin_nid=300, origin_name="worker", target_nid=2200,
    target_name="service.git", project_generation=2**64 - 1, workspace_root="/w", correlation_id="c-1",
    op_id="op-1", sequence=9, params=JSON_VALUES, result=[1], error=PipeError("x.y", "no", True, {"n": 1}),
    reason="because",
)

FRAMES = [
    ("hello", PipeEnvelope(kind="hello", origin_nid=5, origin_name="w"),
     {**BASE, "kind": "hello", "originNid": 5, "originName": "w"}),
    ("all fields", ALL_FIELDS,
     {**BASE, "kind": "request", "id": "r-1", "method": "fs.list", "originNid": 300, "originName": "worker",
      "targetNid": 2200, "targetName": "service.git", "projectGeneration": 2**64 - 1, "workspaceRoot": "/w",
      "correlationId": "c-1", "opId": "op-1", "sequence": 9, "params": JSON_VALUES, "result": [1],
      "error": {"code": "x.y", "message": "no", "retryable": True, "details": {"n": 1}}, "reason": "because"}),
    ("error without details", PipeEnvelope(kind="error", origin_nid=2**32 - 1, origin_name="w",
                                           error=PipeError("a.b", "m", False)),
     {**BASE, "kind": "error", "originNid": 2**32 - 1, "originName": "w",
      "error": {"code": "a.b", "message": "m", "retryable": False}}),
    ("tuple params", PipeEnvelope(kind="notification", method="n", origin_nid=300, origin_name="w",
                                  params=(1, (2,))),
     {**BASE, "kind": "notification", "method": "n", "originNid": 300, "originName": "w", "params": [1, [2]]}),
]


@pytest.mark.parametrize("name,envelope,wire", FRAMES, ids=[case[0] for case in FRAMES])
def test_frames_equal_msgpack_of_the_wire_map_in_field_order(name, envelope, wire):
    frame = encode_frame(envelope)
    assert frame == msgpack.packb(wire)
    decoded = unpack(frame)
    assert decoded == msgpack.unpackb(msgpack.packb(wire), raw=False)
    assert list(decoded) == list(wire)


def test_header_forms():
    assert encode_frame(FRAMES[0][1])[0] == 0x85  # fixmap of the five required fields
    assert encode_frame(ALL_FIELDS)[:3] == b"\xde\x00\x12"  # map16 of 18


def _params_frame(params) -> PipeEnvelope:
    return PipeEnvelope(kind="notification", origin_nid=1, origin_name="w", params=params)


def _nested(levels: int):
    value: list = []
    for _ in range(levels - 1):
        value = [value]
    return value


def test_nesting_up_to_the_server_reader_limit():
    # The envelope's map is the first level; the server reads 1023 levels in all.
    assert unpack(encode_frame(_params_frame(_nested(1022)))) is not None
    with pytest.raises(PipeProtocolError, match="nests deeper than 1023 levels"):
        encode_frame(_params_frame(_nested(1023)))


def test_frame_byte_limit(monkeypatch):
    assert MAX_FRAME_BYTES == 32 * 1024 * 1024
    # The limit is measured on the whole frame; a small one keeps the test light.
    monkeypatch.setattr(pipe_protocol, "MAX_FRAME_BYTES", 1000)
    probe = len(encode_frame(_params_frame("x" * 300))) - 300
    assert len(encode_frame(_params_frame("x" * (1000 - probe)))) == 1000
    with pytest.raises(PipeProtocolError, match="^frame exceeds byte limit$"):
        encode_frame(_params_frame("x" * (1000 - probe + 1)))


def test_a_cycle_meets_the_nesting_limit():
    cycle: list = []
    cycle.append(cycle)
    with pytest.raises(PipeProtocolError, match="nests deeper"):
        encode_frame(_params_frame(cycle))


REFUSED = [
    ("jsonrpc", dict(jsonrpc="1.0", protocol_version=2), "jsonrpc must be 2.0"),
    ("version", dict(protocol_version=2), "unsupported protocolVersion 2"),
    ("request id", dict(kind="request", id="", method=None), "request id is required"),
    ("request method", dict(kind="request", id="1", method=""), "request method is required"),
    ("kind", dict(kind="Request"), "unknown kind 'Request'"),
    ("origin nid", dict(origin_nid=2**32), "originNid must be an unsigned 32-bit integer"),
    ("negative nid", dict(target_nid=-1), "targetNid must be an unsigned 32-bit integer"),
    ("bool nid", dict(origin_nid=True), "originNid must be an unsigned 32-bit integer"),
    ("sequence", dict(sequence=2**64), "sequence must be an unsigned 64-bit integer"),
    ("text field", dict(id=7), "id must be a string"),
    ("bytes", dict(params={"a": b"raw"}), "params holds a value of type bytes"),
    ("set", dict(result={1}), "result holds a value of type set"),
    ("key", dict(params={1: "a"}), "params holds a map key of type int"),
    ("wide int", dict(params=[2**64]), "params holds an integer above the 64-bit range"),
    ("low int", dict(params=[-(2**63) - 1]), "params holds an integer below the 64-bit range"),
    ("surrogate", dict(params=["\ud800"]), "params holds text that is not valid Unicode"),
    ("surrogate key", dict(params={"\udfff": 1}), "params holds text that is not valid Unicode"),
    ("error record", dict(kind="error", error={"code": "x"}), "error must be a PipeError"),
    ("retryable", dict(kind="error", error=PipeError("x", "y", 0)), "error.retryable must be a boolean"),
    ("details", dict(kind="error", error=PipeError("x", "y", False, b"")), "error.details holds a value of type bytes"),
]


@pytest.mark.parametrize("name,fields,message", REFUSED, ids=[case[0] for case in REFUSED])
def test_envelopes_the_server_would_refuse_are_not_encoded(name, fields, message):
    envelope = dataclasses.replace(_params_frame(None), **fields)
    with pytest.raises(PipeProtocolError) as raised:
        encode_frame(envelope)
    assert str(raised.value).startswith(message)


def test_a_response_without_id_is_valid():
    assert unpack(encode_frame(PipeEnvelope(kind="response", origin_nid=1, origin_name="w")))["kind"] == "response"


def test_declared_and_wire_names_follow_the_record():
    for record in (PipeEnvelope, PipeError):
        assert record.__struct_fields__ == tuple(field.name for field in dataclasses.fields(record))
        assert len(record.__struct_encode_fields__) == len(record.__struct_fields__)


REQUEST = PipeEnvelope(
    kind="request", id="r-9", method="runtime.debug.status", origin_nid=1, origin_name="framework.tarnik",
    target_nid=77, target_name="someone.else", project_generation=0, workspace_root="/ws", correlation_id="c-9",
    op_id="op-9", sequence=4, params={"code": "1"}, reason="why",
)


@pytest.mark.parametrize("correlation,expected", [("c-9", "c-9"), (None, "r-9")])
def test_replies_answer_the_request_as_the_server_matches_them(correlation, expected):
    request = dataclasses.replace(REQUEST, correlation_id=correlation)
    error = PipeError("a.b", "no", False)
    for reply, kind in ((success_response(request, WORKER, {"v": 1}), "response"),
                        (error_response(request, WORKER, error), "error")):
        wire = unpack(encode_frame(reply))
        payload = {"result": {"v": 1}} if kind == "response" else {
            "error": {"code": "a.b", "message": "no", "retryable": False}}
        assert wire == {
            **BASE, "kind": kind, "id": "r-9", "originNid": WORKER.nid, "originName": WORKER.name,
            "targetNid": SERVER.nid, "targetName": SERVER.name, "projectGeneration": 0, "workspaceRoot": "/ws",
            "correlationId": expected, "opId": "op-9", **payload,
        }


def test_process_error_answers_no_request():
    reply = process_error_response(WORKER, PipeError("protocol.expectedRequest", "m", False))
    assert unpack(encode_frame(reply)) == {
        **BASE, "kind": "error", "originNid": WORKER.nid, "originName": WORKER.name,
        "error": {"code": "protocol.expectedRequest", "message": "m", "retryable": False},
    }
