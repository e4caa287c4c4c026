"""The two JSON-RPC contracts and the UI notification builder and emitter."""

import pytest

from app.apps.code_zov.ui_ipc import rpc_contract, sidebar_rpc_contract
from app.apps.code_zov.ui_ipc.notifications import build_ui_ipc_notification, emit_ui_ipc_rpc_notification
from app.apps.code_zov.ui_ipc.rpc_contract import UiIpcRpcProtocolError
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import SidebarIpcRpcProtocolError
from app.tests.ui_ipc.support import BROWSER_ID, UiSockets

PARSERS = [
    (rpc_contract.parse_ui_ipc_rpc_request, rpc_contract.parse_ui_ipc_rpc_notification, UiIpcRpcProtocolError),
    (sidebar_rpc_contract.parse_sidebar_ipc_rpc_request, sidebar_rpc_contract.parse_sidebar_ipc_rpc_notification,
     SidebarIpcRpcProtocolError),
]

REFUSED = [
    ("null", None, -32600),
    ("list", [1], -32600),
    ("text", "rpc", -32600),
    ("no version", {"id": 1, "method": "m"}, -32600),
    ("version 1.0", {"jsonrpc": "1.0", "id": 1, "method": "m"}, -32600),
    ("no method", {"jsonrpc": "2.0", "id": 1}, -32600),
    ("numeric method", {"jsonrpc": "2.0", "id": 1, "method": 5}, -32600),
    ("float id", {"jsonrpc": "2.0", "id": 1.5, "method": "m"}, -32600),
    ("boolean id", {"jsonrpc": "2.0", "id": True, "method": "m"}, -32600),
    ("object id", {"jsonrpc": "2.0", "id": {}, "method": "m"}, -32600),
    ("list params", {"jsonrpc": "2.0", "id": 1, "method": "m", "params": [1]}, -32602),
    ("text params", {"jsonrpc": "2.0", "method": "m", "params": "x"}, -32602),
]


@pytest.mark.parametrize("parse_request, parse_notification, error", PARSERS)
@pytest.mark.parametrize("case, payload, code", REFUSED, ids=[case for case, _, _ in REFUSED])
def test_refused_frames_carry_their_own_reply(parse_request, parse_notification, error, case, payload, code):
    with pytest.raises(error) as raised:
        parse_request(payload)
    reply = raised.value.to_json()
    assert reply["jsonrpc"] == "2.0" and reply["error"]["code"] == code and "result" not in reply


ACCEPTED = [
    ("text id", {"jsonrpc": "2.0", "id": "a-1", "method": "x.y", "params": {"k": 1}}, "a-1", {"k": 1}),
    ("integer id", {"jsonrpc": "2.0", "id": 7, "method": "x.y", "params": {}}, 7, {}),
    ("zero id", {"jsonrpc": "2.0", "id": 0, "method": "x.y"}, 0, {}),
    ("unknown method passes", {"jsonrpc": "2.0", "id": "z", "method": "UI.HOST.nothing"}, "z", {}),
]


@pytest.mark.parametrize("parse_request, parse_notification, error", PARSERS)
@pytest.mark.parametrize("case, payload, request_id, params", ACCEPTED, ids=[case for case, *_ in ACCEPTED])
def test_requests_keep_their_id_and_params(parse_request, parse_notification, error, case, payload, request_id,
                                           params):
    parsed = parse_request(payload)
    assert parsed["method"] == payload["method"] and parsed["params"] == params
    assert parsed["request_id"] == str(request_id)
    assert rpc_contract.build_jsonrpc_result(parsed["id"], {"ok": True}) == {
        "jsonrpc": "2.0", "id": request_id, "result": {"ok": True}}


@pytest.mark.parametrize("parse_request, parse_notification, error", PARSERS)
def test_a_frame_without_id_is_a_notification(parse_request, parse_notification, error):
    payload = {"jsonrpc": "2.0", "method": "ui.ping", "params": {"n": 1}}
    assert parse_request(payload) is None
    assert parse_notification(payload) == {"method": "ui.ping", "params": {"n": 1}}
    assert parse_request({"jsonrpc": "2.0", "id": None, "method": "m"}) is None


def test_builders():
    assert rpc_contract.build_jsonrpc_error(request_id=None, code=-32603, message="boom") == {
        "jsonrpc": "2.0", "id": None, "error": {"code": -32603, "message": "boom"}}
    first = build_ui_ipc_notification("ui.x", {"a": 1})
    second = build_ui_ipc_notification("ui.x", {"a": 1})
    first["extra"] = 1
    first["params"]["a"] = 2
    assert second == {"jsonrpc": "2.0", "method": "ui.x", "params": {"a": 1}}


def test_constant_names_follow_their_values():
    import re

    for module, prefixes in ((rpc_contract, ("UI_IPC_RPC_METHOD_",)),
                             (sidebar_rpc_contract, ("SIDEBAR_IPC_RPC_METHOD_", "SIDEBAR_IPC_RPC_NOTIFICATION_"))):
        for name in dir(module):
            prefix = next((p for p in prefixes if name.startswith(p)), None)
            if prefix is None or name == "SIDEBAR_IPC_RPC_NOTIFICATION_EVENT":
                continue
            value = getattr(module, name)
            words = re.sub(r"([A-Z])", r" \1", " ".join(value.split(".")[1:])).upper().split()
            assert name == prefix + "_".join(words), (name, value)
    assert len([n for n in dir(rpc_contract) if n.startswith("UI_IPC_RPC_METHOD_")]) == 45
    assert len([n for n in dir(sidebar_rpc_contract) if n.startswith("SIDEBAR_IPC_RPC_METHOD_")]) == 31


TARGETS = [
    ("default room", {}, {"room": "ui_ipc", "skipSid": None}),
    ("room and skip", {"room": "ui_ipc_native", "skip_sid": "s2"}, {"room": "ui_ipc_native", "skipSid": "s2"}),
    ("client room, normalised", {"client_instance_id": "  " + BROWSER_ID.upper() + " "},
     {"room": "code_zov:client:" + BROWSER_ID, "skipSid": None}),
    ("to_sid wins, skip ignored", {"to_sid": "s9", "skip_sid": "s2", "client_instance_id": BROWSER_ID},
     {"room": "s9", "skipSid": None}),
    ("empty to_sid is absent", {"to_sid": "", "skip_sid": "s2"}, {"room": "ui_ipc", "skipSid": "s2"}),
]


@pytest.mark.parametrize("case, options, expected", TARGETS, ids=[case for case, _, _ in TARGETS])
def test_notification_targets(domain, monkeypatch, case, options, expected):
    sockets = UiSockets(domain, monkeypatch)
    domain.run(emit_ui_ipc_rpc_notification("ui.test", {"v": 1}, **options))
    assert sockets.emits() == [{"op": "emit", "event": "rpc.notify", "namespace": "/ui_ipc",
                                "data": {"jsonrpc": "2.0", "method": "ui.test", "params": {"v": 1}}, **expected}]


@pytest.mark.parametrize("client_id", ["client_abc", "client_abcdef12345", "client_abcdef12345-", "main_page"])
def test_a_bad_client_id_fails_before_anything_is_sent(domain, monkeypatch, client_id):
    sockets = UiSockets(domain, monkeypatch)
    with pytest.raises(ValueError, match="invalid_client_instance_id"):
        domain.run(emit_ui_ipc_rpc_notification("ui.test", {}, to_sid="s1", client_instance_id=client_id))
    assert sockets.bridge.ops == []


def test_the_server_handle_is_the_runtime_server_at_each_access(domain, monkeypatch):
    from app.apps.code_zov import socketio_runtime

    monkeypatch.setattr(socketio_runtime, "_server", None)
    from app.apps.code_zov.ui_ipc.ui_ipc_socketio import UI_IPC_SIO as before
    sockets = UiSockets(domain, monkeypatch)
    from app.apps.code_zov.ui_ipc.ui_ipc_socketio import UI_IPC_SIO as after
    assert before is None and after is sockets.server
