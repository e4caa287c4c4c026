"""Decoded "rpc" payloads taken as requests or notifications of the editor channel, and the
channel's two error kinds."""

import pytest

from app.apps.code_zov.monaco_editor import editor_rpc_contract as contract
from app.apps.code_zov.monaco_editor.editor_rpc_contract import (EditorRpcDispatchError, EditorRpcProtocolError,
                                                                 coerce_jsonrpc_notification_envelope,
                                                                 coerce_jsonrpc_request_envelope)

PARAMS_ERROR = ("protocol", -32602, "params_must_be_object")


def invalid(message):
    return ("protocol", -32600, message)


def outcome(coerce, payload):
    try:
        return coerce(payload)
    except EditorRpcProtocolError as error:
        assert str(error) == error.message and error.data == {}
        return ("protocol", error.code, error.message)


def request(request_id):
    return {"jsonrpc": "2.0", "id": request_id, "method": "editor.open", "params": {}}


OPEN = {"jsonrpc": "2.0", "method": "editor.open", "params": {}}


@pytest.mark.parametrize("payload, as_request, as_notification", [
    # no id: not a request, but a notification
    ({"jsonrpc": "2.0", "method": "editor.focus", "params": {"a": 1}}, None,
     {"jsonrpc": "2.0", "method": "editor.focus", "params": {"a": 1}}),
    # null and fractions are ids of no request
    ({"jsonrpc": "2.0", "id": None, "method": "editor.open"}, None, OPEN),
    ({"jsonrpc": "2.0", "id": 1.5, "method": "editor.open"}, None, OPEN),
    # ids that are no scalar, or too long to echo, are refused
    ({"jsonrpc": "2.0", "id": True, "method": "editor.open"}, invalid("invalid_id"), invalid("invalid_id")),
    ({"jsonrpc": "2.0", "id": [1], "method": "editor.open"}, invalid("invalid_id"), invalid("invalid_id")),
    ({"jsonrpc": "2.0", "id": {"n": 1}, "method": "editor.open"}, invalid("invalid_id"), invalid("invalid_id")),
    ({"jsonrpc": "2.0", "id": b"r1", "method": "editor.open"}, invalid("invalid_id"), invalid("invalid_id")),
    ({"jsonrpc": "2.0", "id": "r" * 257, "method": "editor.open"}, invalid("id_too_long"), invalid("id_too_long")),
    ({"jsonrpc": "2.0", "id": "r" * (1 << 20), "method": "editor.open"}, invalid("id_too_long"),
     invalid("id_too_long")),
    ({"jsonrpc": "2.0", "id": 2**63, "method": "editor.open"}, invalid("id_out_of_range"), invalid("id_out_of_range")),
    ({"jsonrpc": "2.0", "id": -(2**63) - 1, "method": "editor.open"}, invalid("id_out_of_range"),
     invalid("id_out_of_range")),
    # text and integer ids up to the bounds, params absent or null
    ({"jsonrpc": "2.0", "id": "r-1", "method": "editor.open"}, request("r-1"), OPEN),
    ({"jsonrpc": "2.0", "id": "r" * 256, "method": "editor.open"}, request("r" * 256), OPEN),
    ({"jsonrpc": "2.0", "id": "", "method": "editor.open"}, request(""), OPEN),
    ({"jsonrpc": "2.0", "id": 2**63 - 1, "method": "editor.open", "params": None}, request(2**63 - 1), OPEN),
    ({"jsonrpc": "2.0", "id": -(2**63), "method": "editor.open"}, request(-(2**63)), OPEN),
    ({"jsonrpc": "2.0", "id": 0, "method": "editor.save", "params": None},
     {"jsonrpc": "2.0", "id": 0, "method": "editor.save", "params": {}},
     {"jsonrpc": "2.0", "method": "editor.save", "params": {}}),
    ({"jsonrpc": "2.0", "id": -7, "method": "editor.nope", "params": {"p": [1]}},
     {"jsonrpc": "2.0", "id": -7, "method": "editor.nope", "params": {"p": [1]}},
     {"jsonrpc": "2.0", "method": "editor.nope", "params": {"p": [1]}}),
    # members other than the four are not carried over
    ({"jsonrpc": "2.0", "id": 3, "method": "m", "params": {}, "extra": 1, "result": 2},
     {"jsonrpc": "2.0", "id": 3, "method": "m", "params": {}},
     {"jsonrpc": "2.0", "method": "m", "params": {}}),
    # array params: refused by the request coercion only when there is an id
    ({"jsonrpc": "2.0", "id": 4, "method": "m", "params": [1, 2]}, PARAMS_ERROR, PARAMS_ERROR),
    ({"jsonrpc": "2.0", "method": "m", "params": [1, 2]}, None, PARAMS_ERROR),
    ({"jsonrpc": "2.0", "id": 4, "method": "m", "params": "x"}, PARAMS_ERROR, PARAMS_ERROR),
    # not a JSON-RPC 2.0 message at all
    ({"id": 1, "method": "editor.open"}, invalid("jsonrpc_required"), invalid("jsonrpc_required")),
    ({"method": "editor.focus"}, invalid("jsonrpc_required"), invalid("jsonrpc_required")),
    ({"id": {"n": 1}, "method": "editor.open"}, invalid("jsonrpc_required"), invalid("jsonrpc_required")),
    ({"jsonrpc": "1.0", "id": 1, "method": "m"}, invalid("unsupported_jsonrpc_version"),
     invalid("unsupported_jsonrpc_version")),
    ({"jsonrpc": 2, "method": "m"}, invalid("unsupported_jsonrpc_version"), invalid("unsupported_jsonrpc_version")),
    ({"jsonrpc": None, "method": "m"}, invalid("unsupported_jsonrpc_version"),
     invalid("unsupported_jsonrpc_version")),
    ({"jsonrpc": "2.0", "id": 1, "method": ""}, invalid("method_required"), invalid("method_required")),
    ({"jsonrpc": "2.0", "id": 1, "method": 5}, invalid("method_required"), invalid("method_required")),
    ({"jsonrpc": "2.0", "id": 1}, invalid("method_required"), invalid("method_required")),
    ([{"jsonrpc": "2.0", "id": 1, "method": "m"}], invalid("invalid_request"), invalid("invalid_request")),
    ("editor.open", invalid("invalid_request"), invalid("invalid_request")),
    (None, invalid("invalid_request"), invalid("invalid_request")),
])
def test_coercion_table(payload, as_request, as_notification):
    assert outcome(coerce_jsonrpc_request_envelope, payload) == as_request
    assert outcome(coerce_jsonrpc_notification_envelope, payload) == as_notification


def test_envelope_members_are_in_order_and_params_are_a_copy():
    params = {"path": "a.py"}
    request = coerce_jsonrpc_request_envelope({"params": params, "method": "editor.open", "id": 9, "jsonrpc": "2.0"})
    notification = coerce_jsonrpc_notification_envelope({"params": params, "method": "editor.open", "id": 9,
                                                         "jsonrpc": "2.0"})
    assert list(request) == ["jsonrpc", "id", "method", "params"]
    assert list(notification) == ["jsonrpc", "method", "params"]
    params["path"] = "b.py"
    assert request["params"] == notification["params"] == {"path": "a.py"}


@pytest.mark.parametrize("kind", [EditorRpcProtocolError, EditorRpcDispatchError])
@pytest.mark.parametrize("data, expected", [
    (None, {}),
    ({}, {}),
    ({"kind": "x"}, {"kind": "x"}),
])
def test_error_kinds(kind, data, expected):
    error = kind(-32000, "boom") if data is None else kind(-32000, "boom", data=data)
    assert (error.code, error.message, error.data, str(error)) == (-32000, "boom", expected, "boom")
    assert isinstance(error, Exception)
    other = EditorRpcDispatchError if kind is EditorRpcProtocolError else EditorRpcProtocolError
    assert not isinstance(error, other)
    with pytest.raises(TypeError):
        kind(-32000, "boom", {"positional": "data"})


def test_issues_dump_response_is_a_method_and_a_notification():
    assert contract.EDITOR_RPC_NOTIFICATION_ISSUES_DUMP_RESPONSE == contract.EDITOR_RPC_METHOD_ISSUES_DUMP_RESPONSE \
        == "editor.issues.dump.response"
