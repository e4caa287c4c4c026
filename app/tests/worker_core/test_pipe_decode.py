"""Decoding inbound frame values into envelopes, and this worker's identity from its environment."""

import pytest

from app.libs.pipe_protocol import (
    PipeEnvelope,
    PipeError,
    PipeIdentity,
    PipeProtocolError,
    decode_envelope,
    encode_frame,
)
from app.tests.libs.pipe_support import unpack

BASE = {"jsonrpc": "2.0", "protocolVersion": 1, "originNid": 1, "originName": "framework.tarnik"}

FULL = PipeEnvelope(kind="request", id="r", method="app.intent.deliver", origin_nid=1, origin_name="framework.tarnik",
                    target_nid=300, target_name="code_zov.worker", project_generation=2**64 - 1,
                    workspace_root="/w", correlation_id="r", op_id="op", sequence=3, params={"a": [1, None]},
                    result=[True], error=PipeError("a.b", "m", False, {"d": 1}), reason="why")


def test_a_frame_decodes_to_the_envelope_it_came_from():
    assert decode_envelope(unpack(encode_frame(FULL))) == FULL
    hello = decode_envelope({**BASE, "kind": "hello", "unknownKey": {"skipped": True}, "id": None})
    assert hello == PipeEnvelope(kind="hello", origin_nid=1, origin_name="framework.tarnik")


REFUSED = [
    ("a list", [1, 2], "envelope must be a map, not list"),
    ("text", "request", "envelope must be a map, not str"),
    ("no kind", {**BASE}, "missing field kind"),
    ("no originName", {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "hello", "originNid": 1},
     "missing field originName"),
    ("bad kind", {**BASE, "kind": "shout"}, "unknown kind 'shout'"),
    ("kind not text", {**BASE, "kind": 3}, "kind must be a string"),
    ("bad version", {**BASE, "kind": "hello", "protocolVersion": 2}, "unsupported protocolVersion 2"),
    ("bool version", {**BASE, "kind": "hello", "protocolVersion": True}, "protocolVersion must be"),
    ("float nid", {**BASE, "kind": "hello", "originNid": 1.0}, "originNid must be an unsigned 32-bit integer"),
    ("nid too big", {**BASE, "kind": "hello", "originNid": 2**32}, "originNid must be"),
    ("negative sequence", {**BASE, "kind": "hello", "sequence": -1}, "sequence must be"),
    ("request without id", {**BASE, "kind": "request", "method": "m"}, "request id is required"),
    ("request with empty method", {**BASE, "kind": "request", "id": "1", "method": ""},
     "request method is required"),
    ("id not text", {**BASE, "kind": "response", "id": 7}, "id must be a string"),
    ("error not a map", {**BASE, "kind": "error", "error": "boom"}, "error must be a map"),
    ("error without retryable", {**BASE, "kind": "error", "error": {"code": "a", "message": "b"}},
     "error.retryable must be a boolean"),
    ("key not text", {**BASE, "kind": "hello", 1: 2}, "envelope keys must be strings"),
]


@pytest.mark.parametrize("case, value, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_every_malformed_value_is_a_protocol_error(case, value, message):
    with pytest.raises(PipeProtocolError) as raised:
        decode_envelope(value)
    assert str(raised.value).startswith(message)


IDENTITIES = [
    ({"ZV_APP_ID": "code_zov"}, "code_zov.worker"),
    ({"ZV_APP_ID": " ", "ZV_PIPE_NAMES": ""}, "app.worker"),
    ({"ZV_APP_ID": "code_zov", "ZV_PIPE_NAME": " ; code_zov.main, other"}, "code_zov.main"),
    ({"ZV_PIPE_NAMES": "b,c"}, "b"),
]


@pytest.mark.parametrize("environ, name", IDENTITIES)
def test_identity_from_the_environment(environ, name):
    assert PipeIdentity.from_env(environ) == PipeIdentity(300, name)


def test_an_unusable_pipe_name_is_refused():
    with pytest.raises(PipeProtocolError, match="ZV_PIPE_NAME"):
        PipeIdentity.from_env({"ZV_PIPE_NAME": "bad\nname"})
