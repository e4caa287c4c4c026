"""The JSON-safe conversion and the envelopes the app sends on "/rpc/editor", checked as they come
back from the wire's MessagePack encoding, and the emitters on a domain loop."""

import enum
import math
from pathlib import Path

import msgpack
import pytest

from app.apps.code_zov.monaco_editor.editor_rpc_emit import (emit_editor_rpc_error, emit_editor_rpc_notification,
                                                             emit_editor_rpc_result)
from app.apps.code_zov.monaco_editor.editor_rpc_messages import (build_editor_rpc_error, build_editor_rpc_notification,
                                                                 build_editor_rpc_result)
from app.tests.worker_core.support import Loop


def wire(value):
    """What the browser decodes: the value through MessagePack, as the worker frames it."""
    return msgpack.unpackb(msgpack.packb(value), raw=False, strict_map_key=True)


def sent(value):
    return wire(build_editor_rpc_notification("editor.notify", {"v": value}))["params"]["v"]


class Colour(enum.IntEnum):
    RED = 3


class Mode(enum.StrEnum):
    FAST = "fast"


class Plain(enum.Enum):
    ONE = object()


def nested_lists(count):
    value = "leaf"
    for _ in range(count):
        value = [value]
    return value


def depth_of(value):
    depth = 0
    while isinstance(value, list):
        depth += 1
        value = value[0]
    return depth, value


@pytest.mark.parametrize("value, expected", [
    ({1: "one", "b": 2}, {"b": 2}),
    ((1, 2), [1, 2]),
    ({"t": ((1,), ("x",))}, {"t": [[1], ["x"]]}),
    ({3}, "{3}"),
    (b"\x00ab", "b'\\x00ab'"),
    (Path("/srv/p"), "/srv/p"),
    (Colour.RED, 3),
    (Mode.FAST, "fast"),
    (True, True),
    (2 ** 63 - 1, 2 ** 63 - 1),
    (None, None),
])
def test_conversion_table(value, expected):
    assert sent(value) == expected
    assert type(sent(value)) is type(expected)


def test_unusual_values_become_text_or_pass():
    assert sent(Plain.ONE) == "Plain.ONE"
    assert math.isnan(sent(float("nan")))
    assert sent(float("-inf")) == float("-inf")


def test_only_true_cycles_are_cut():
    looped = [1]
    looped.append(looped)
    assert sent(looped) == [1, None]
    mapped = {"a": 1}
    mapped["self"] = {"back": mapped}
    assert sent(mapped) == {"a": 1, "self": {"back": None}}
    shared = [1, 2]
    assert sent({"x": shared, "y": shared, "z": [shared, shared]}) == {"x": [1, 2], "y": [1, 2], "z": [[1, 2], [1, 2]]}


def test_containers_nest_at_most_65_deep():
    # The result is the conversion's top value (depth 0): the 66th list sits at depth 65.
    assert depth_of(wire(build_editor_rpc_result(1, nested_lists(66)))["result"]) == (65, None)
    # A scalar at depth 65 is kept.
    assert depth_of(wire(build_editor_rpc_result(1, nested_lists(65)))["result"]) == (65, "leaf")


def test_envelopes_share_nothing_with_the_caller():
    params = {"list": [1, {"k": "v"}]}
    envelope = build_editor_rpc_notification("editor.notify", params)
    params["list"][1]["k"] = "changed"
    params["list"].append(2)
    assert envelope["params"] == {"list": [1, {"k": "v"}]}


@pytest.mark.parametrize("args, kwargs, expected", [
    ((7, -32602, "bad"), {}, {"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "bad"}}),
    ((None, -32603, "x"), {"data": {}}, {"jsonrpc": "2.0", "id": None, "error": {"code": -32603, "message": "x"}}),
    (("r", -32000, "x"), {"data": {1: "only"}},
     {"jsonrpc": "2.0", "id": "r", "error": {"code": -32000, "message": "x", "data": {}}}),
    (("r", -32603, "x"), {"data": {"kind": "editor_rpc_internal", "t": (1,)}},
     {"jsonrpc": "2.0", "id": "r", "error": {"code": -32603, "message": "x",
                                              "data": {"kind": "editor_rpc_internal", "t": [1]}}}),
])
def test_error_envelopes(args, kwargs, expected):
    envelope = build_editor_rpc_error(*args, **kwargs)
    assert wire(envelope) == expected
    assert list(envelope) == ["jsonrpc", "id", "error"]
    assert list(envelope["error"]) == list(expected["error"])


def test_result_and_notification_envelopes():
    assert wire(build_editor_rpc_result("r-1", None)) == {"jsonrpc": "2.0", "id": "r-1", "result": None}
    assert wire(build_editor_rpc_result(2, ["a", (1,)])) == {"jsonrpc": "2.0", "id": 2, "result": ["a", [1]]}
    assert wire(build_editor_rpc_notification("editor.ready", {})) == {"jsonrpc": "2.0", "method": "editor.ready", "params": {}}
    assert build_editor_rpc_notification("editor.ready", ["not", "a", "map"])["params"] == {}


@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


def test_emitters_hand_the_envelope_to_the_emit_operation(domain):
    seen = []

    async def emit(event, payload):
        seen.append((event, payload))
        return "dropped"

    async def run():
        return [
            await emit_editor_rpc_result(emit, 1, {"ok": True}),
            await emit_editor_rpc_error(emit, None, -32603, "x", data={"kind": "k"}),
            await emit_editor_rpc_notification(emit, "editor.notify", {"n": (1,)}),
        ]

    assert domain.run(run()) == [None, None, None]
    assert seen == [
        ("rpc", {"jsonrpc": "2.0", "id": 1, "result": {"ok": True}}),
        ("rpc", {"jsonrpc": "2.0", "id": None, "error": {"code": -32603, "message": "x", "data": {"kind": "k"}}}),
        ("rpc", {"jsonrpc": "2.0", "method": "editor.notify", "params": {"n": [1]}}),
    ]


def test_a_failing_emit_reaches_the_caller(domain):
    async def emit(event, payload):
        raise ConnectionResetError("gone")

    with pytest.raises(ConnectionResetError, match="gone"):
        domain.run(emit_editor_rpc_notification(emit, "editor.notify", {}))


def test_a_failing_text_conversion_sends_nothing(domain):
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    seen = []

    async def emit(event, payload):
        seen.append(payload)

    with pytest.raises(RuntimeError, match="no text"):
        domain.run(emit_editor_rpc_result(emit, 1, {"x": Broken()}))
    assert seen == []
