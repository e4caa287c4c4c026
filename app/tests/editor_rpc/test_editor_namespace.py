"""The "/rpc/editor" namespace in process: admission, rooms, the connect snapshot, delivery to a
connection or its browser client, and the intake's answers."""

import pytest

from app.apps.code_zov.monaco_editor.editor_client_registry import editor_client_identity
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EditorRpcProtocolError
from app.apps.code_zov.native_socketio import ConnectionRefusedError
from app.tests.editor_rpc.channel import A, B


@pytest.mark.parametrize("auth, query, refusal", [
    (None, "client_instance_id=" + A, "missing_rpc_codec"),
    ({}, "client_instance_id=" + A, "unsupported_rpc_codec"),
    ({"rpcCodec": "json"}, "", "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-v1"}, "", "client_identity_required"),
    ({"rpcCodec": "msgpack-v1"}, "client_instance_id=bad", "client_identity_required"),
])
def test_refused_connects_leave_no_trace(channel, auth, query, refusal):
    environ = {"QUERY_STRING": query}
    with pytest.raises(ConnectionRefusedError, match=f"^{refusal}$"):
        channel.domain.run(channel.server.namespace_handlers["/rpc/editor"].on_connect("s1", environ, auth))
    assert editor_client_identity("s1") is None and channel.bridge.ops == []


@pytest.mark.parametrize("codec", ["msgpack-v1", "msgpack-gzip-v1"])
def test_a_connect_joins_its_rooms_and_gets_the_snapshot_first(channel, codec):
    channel.connect("s1", auth={"rpcCodec": codec})
    assert channel.members()["code_zov"] == {"s1"} and channel.members()["code_zov:client:" + A] == {"s1"}
    first = channel.to("s1")[0]
    assert first["method"] == "editor.state.ssot" and first["params"]["project"] == str(channel.project)
    assert first["params"]["clientInstanceId"] == A
    second = channel.to("s1")[1]
    assert second["method"] == "editor.adapter.state"
    assert second["params"] == {"status": "idle", "project": None, "error": None}


def test_a_connect_gets_the_adapter_state_of_the_moment(channel, monkeypatch):
    from app.apps.code_zov.workbench_adapter_shell_manager import state

    monkeypatch.setattr(state, "_adapter_state", {"status": "ready", "project": "/p", "error": None})
    channel.connect("s1")
    assert channel.notified("s1", "editor.adapter.state") == [{"status": "ready", "project": "/p", "error": None}]


def test_client_notifications_reach_both_windows_of_the_client_only(channel):
    channel.connect("a1", A)
    channel.connect("a2", A, query=f"client_instance_id={A}&client_role=secondary")
    channel.connect("b1", B)
    namespace = channel.server.namespace_handlers["/rpc/editor"]
    from app.apps.code_zov.monaco_editor.editor_session_service import EditorNotification
    channel.domain.run(namespace._deliver_notification("a1", EditorNotification("client", "editor.notify", {"n": 1})))
    channel.domain.run(namespace._deliver_notification("a1", EditorNotification("connection", "editor.notify",
                                                                                 {"n": 2})))
    assert [p["n"] for p in channel.notified("a1", "editor.notify")] == [1, 2]
    assert [p["n"] for p in channel.notified("a2", "editor.notify")] == [1]
    assert channel.notified("b1", "editor.notify") == []


def test_a_disconnect_unregisters_and_leaves(channel):
    channel.connect("a1", A)
    channel.event("a1", "disconnect")
    assert editor_client_identity("a1") is None
    assert channel.members()["code_zov"] == set() and channel.members()["code_zov:client:" + A] == set()
    channel.event("never", "disconnect")
    assert channel.bridge.ops[-1] == {"op": "leave", "sid": "never", "room": "code_zov", "namespace": "/rpc/editor"}


# message, expected answer id, code, message, data
INTAKE_ERRORS = [
    ({"jsonrpc": "2.0", "id": 5, "method": "editor.nothing", "params": {}}, 5, -32601, "method_not_found",
     {"method": "editor.nothing"}),
    ({"jsonrpc": "2.0", "id": 6, "method": "editor.open", "params": [1]}, None, -32602, "params_must_be_object", None),
    ({"jsonrpc": "2.0", "id": 7, "method": "editor.open", "params": {}}, None, -32602, "missing_path", None),
    ({"jsonrpc": "2.0", "id": 8, "method": "editor.mention.request", "params": {"path": " "}}, None, -32602,
     "Missing path for editor mention", None),
    ({"jsonrpc": "2.0", "id": 9, "method": "editor.jumpToLine", "params": {}}, None, -32602, "missing_line", None),
    ({"jsonrpc": "2.0", "id": 11, "method": "editor.draftDiff.get", "params": {"path": "/elsewhere/f"}}, None,
     -32602, "outside_project", None),
    ({"jsonrpc": "2.0", "method": "editor.nothing", "params": {}}, None, -32601, "method_not_found",
     {"method": "editor.nothing"}),
    ({"id": 10, "params": {}}, None, -32600, None, None),
]


@pytest.mark.parametrize("message, answer_id, code, text, data", INTAKE_ERRORS)
def test_the_intake_error_table(channel, message, answer_id, code, text, data):
    channel.connect("a1", A)
    before = len(channel.to("a1"))
    channel.rpc("a1", message)
    channel.settle()
    answers = channel.to("a1")[before:]
    assert len(answers) == 1, answers
    error = answers[0]["error"]
    assert answers[0]["id"] == answer_id and error["code"] == code
    if text is not None:
        assert error["message"] == text
    assert error.get("data") == data


def test_a_served_notification_is_not_answered_and_an_unknown_sender_never(channel):
    channel.connect("a1", A)
    before = len(channel.bridge.ops)
    channel.rpc("a1", {"jsonrpc": "2.0", "method": "editor.focus", "params": {}})
    channel.settle()
    assert all(op["namespace"] != "/rpc/editor" for op in channel.bridge.ops[before:])
    before = len(channel.bridge.ops)
    with pytest.raises(EditorRpcProtocolError, match="client_identity_missing"):
        channel.rpc("stranger", {"jsonrpc": "2.0", "id": 1, "method": "editor.themes.list", "params": {}})
    assert channel.bridge.ops[before:] == []


def test_an_answer_reaches_the_requesting_connection_alone(channel):
    channel.connect("a1", A)
    channel.connect("a2", A)
    answer = channel.request("a1", "editor.themes.list")
    assert answer["result"]["themes"][0]["id"] == "github-dark-default"
    assert [data for data in channel.to("a2") if "result" in data] == []
