"""Decoded "rpc" payloads taken as requests or notifications of the editor channel, and the
channel's two error kinds."""

import pytest

from app.apps.code_zov.monaco_editor import editor_rpc_contract as contract
from app.apps.code_zov.monaco_editor.editor_rpc_contract import (EditorRpcDispatchError, EditorRpcProtocolError,
                                                                 coerce_jsonrpc_notification_envelope,
                                                                 coerce_jsonrpc_request_envelope)

PARAMS_ERROR = ("protocol", -32602, "params_must_be_object")
INVALID = ("protocol", -32600)


def outcome(coerce, payload):
    try:
        return coerce(payload)
    except EditorRpcProtocolError as error:
        assert str(error) == error.message and error.data == {}
        return ("protocol", error.code, error.message) if error.code == -32602 else ("protocol", error.code)


@pytest.mark.parametrize("payload, as_request, as_notification", [
    # no id: not a request, but a notification
    ({"jsonrpc": "2.0", "method": "editor.focus", "params": {"a": 1}}, None,
     {"jsonrpc": "2.0", "method": "editor.focus", "params": {"a": 1}}),
    # ids that are neither text nor integer are no request ids
    ({"jsonrpc": "2.0", "id": None, "method": "editor.open"}, None,
     {"jsonrpc": "2.0", "method": "editor.open", "params": {}}),
    ({"jsonrpc": "2.0", "id": 1.5, "method": "editor.open"}, None,
     {"jsonrpc": "2.0", "method": "editor.open", "params": {}}),
    ({"jsonrpc": "2.0", "id": True, "method": "editor.open"}, None,
     {"jsonrpc": "2.0", "method": "editor.open", "params": {}}),
    ({"jsonrpc": "2.0", "id": [1], "method": "editor.open"}, None,
     {"jsonrpc": "2.0", "method": "editor.open", "params": {}}),
    # text and integer ids, params absent or null
    ({"jsonrpc": "2.0", "id": "r-1", "method": "editor.open"},
     {"jsonrpc": "2.0", "id": "r-1", "method": "editor.open", "params": {}},
     {"jsonrpc": "2.0", "method": "editor.open", "params": {}}),
    ({"id": 0, "method": "editor.save", "params": None},
     {"jsonrpc": "2.0", "id": 0, "method": "editor.save", "params": {}},
     {"jsonrpc": "2.0", "method": "editor.save", "params": {}}),
    ({"id": -7, "method": "editor.nope", "params": {"p": [1]}},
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
    # not a JSON-RPC message at all
    ({"jsonrpc": "1.0", "id": 1, "method": "m"}, INVALID, INVALID),
    ({"jsonrpc": 2, "method": "m"}, INVALID, INVALID),
    ({"id": 1, "method": ""}, INVALID, INVALID),
    ({"id": 1, "method": 5}, INVALID, INVALID),
    ({"id": 1}, INVALID, INVALID),
    ([{"id": 1, "method": "m"}], INVALID, INVALID),
    ("editor.open", INVALID, INVALID),
    (None, INVALID, INVALID),
])
def test_coercion_table(payload, as_request, as_notification):
    assert outcome(coerce_jsonrpc_request_envelope, payload) == as_request
    assert outcome(coerce_jsonrpc_notification_envelope, payload) == as_notification


def test_envelope_members_are_in_order_and_params_are_a_copy():
    params = {"path": "a.py"}
    request = coerce_jsonrpc_request_envelope({"params": params, "method": "editor.open", "id": 9, "jsonrpc": "2.0"})
    notification = coerce_jsonrpc_notification_envelope({"params": params, "method": "editor.open", "id": 9})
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
