import math
import pytest

from app.apps.code_zov.explorer.transport.rpc_contract import (ExplorerRpcProtocolError, build_default_jsonrpc_success,
                                                               build_jsonrpc_error, build_jsonrpc_result,
                                                               normalize_payload, parse_explorer_rpc_request)


@pytest.mark.parametrize("message, parsed", [
    ({"jsonrpc": "2.0", "id": "r1", "method": "explorer.list", "params": {"path": "a"}},
     {"method": "explorer.list", "request_id": "r1", "params": {"path": "a"}}),
    ({"jsonrpc": "2.0", "method": "explorer.refresh"}, {"method": "explorer.refresh", "request_id": None, "params": {}}),
    ({"jsonrpc": "2.0", "id": None, "method": "m", "params": None}, {"method": "m", "request_id": None, "params": {}}),
    # Integer ids as the editor channel takes them, kept as integers for the answer.
    ({"jsonrpc": "2.0", "id": 7, "method": "m"}, {"method": "m", "request_id": 7, "params": {}}),
    ({"jsonrpc": "2.0", "id": 0, "method": "m"}, {"method": "m", "request_id": 0, "params": {}}),
])
def test_valid_requests(message, parsed):
    assert parse_explorer_rpc_request(message) == parsed


@pytest.mark.parametrize("message, code, request_id, text", [
    (None, -32600, None, "expected a JSON-RPC 2.0 object"),
    ([{"jsonrpc": "2.0", "method": "m"}], -32600, None, "expected a JSON-RPC 2.0 object"),
    ("m", -32600, None, "expected a JSON-RPC 2.0 object"),
    ({"id": "r", "method": "m"}, -32600, "r", '"jsonrpc" must be "2.0"'),
    ({"jsonrpc": 2.0, "id": "r", "method": "m"}, -32600, "r", '"jsonrpc" must be "2.0"'),
    ({"jsonrpc": "2.0", "id": "r"}, -32600, "r", "method must be"),
    ({"jsonrpc": "2.0", "id": "r", "method": ""}, -32600, "r", "method must be"),
    ({"jsonrpc": "2.0", "id": "r", "method": ["m"]}, -32600, "r", "method must be"),
    ({"jsonrpc": "2.0", "id": "r", "method": "m" * 129}, -32600, "r", "method must be"),
    ({"jsonrpc": "2.0", "id": True, "method": "m"}, -32600, None, "id must be"),
    ({"jsonrpc": "2.0", "id": "", "method": "m"}, -32600, None, "id must be"),
    ({"jsonrpc": "2.0", "id": "x" * 257, "method": "m"}, -32600, None, "id must be"),
    ({"jsonrpc": "2.0", "id": "r", "method": "m", "params": [1]}, -32602, "r", "Invalid params"),
    ({"jsonrpc": "2.0", "id": "r", "method": "m", "params": "p"}, -32602, "r", "Invalid params"),
])
def test_malformed_messages_are_protocol_errors_acknowledged_with_their_id(message, code, request_id, text):
    with pytest.raises(ExplorerRpcProtocolError) as caught:
        parse_explorer_rpc_request(message)
    ack = caught.value.to_json()
    assert ack["jsonrpc"] == "2.0" and ack["id"] == request_id and ack["error"]["code"] == code
    assert text in ack["error"]["message"] and "data" not in ack["error"]


def test_envelopes():
    assert build_jsonrpc_result("r", {"a": 1}) == {"jsonrpc": "2.0", "id": "r", "result": {"a": 1}}
    assert build_default_jsonrpc_success("r") == {"jsonrpc": "2.0", "id": "r", "result": {}}
    assert build_jsonrpc_error(request_id=None, code=-32000, message="no") == {
        "jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": "no"}}
    assert build_jsonrpc_error(request_id="r", code=-32000, message="no", data={}) == {
        "jsonrpc": "2.0", "id": "r", "error": {"code": -32000, "message": "no", "data": {}}}


def test_normalized_payload_holds_only_what_the_codec_carries(tmp_path):
    source = {"path": tmp_path, "n": (1, 2.5, math.nan), 3: {"inf": -math.inf, "b": b"\x00"}, "flag": True,
              "none": None, "other": frozenset()}
    normalized = normalize_payload(source)
    assert normalized == {"path": str(tmp_path), "n": [1, 2.5, None], "3": {"inf": None, "b": b"\x00"},
                          "flag": True, "none": None, "other": "frozenset()"}
    assert source["path"] is tmp_path and isinstance(source["n"], tuple) and 3 in source


def test_a_payload_nested_without_end_is_refused():
    deep: dict = {}
    cursor = deep
    for _ in range(100):
        cursor["c"] = {}
        cursor = cursor["c"]
    with pytest.raises(ValueError, match="nested deeper"):
        normalize_payload(deep)
    looped: dict = {}
    looped["self"] = looped
    with pytest.raises(ValueError, match="nested deeper"):
        normalize_payload(looped)
