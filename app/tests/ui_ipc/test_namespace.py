"""Admission, disconnect, event routing and the "/ui_ipc" JSON-RPC entry of the UI namespaces, on a
real socket facade over a recording bridge."""

import pytest

from app.apps.code_zov.host import terminal_intent_backend
from app.apps.code_zov.native_socketio import ConnectionRefusedError
from app.apps.code_zov.ui_ipc import rpc_dispatch, ui_ipc_ws
from app.apps.code_zov.ui_ipc.ui_ipc_ws import _native_client_identity, list_ui_ipc_browser_clients
from app.tests.ui_ipc.support import BROWSER_ID, MSGPACK, OTHER_BROWSER_ID, UiSockets

LONG_ID = "n" * 129

IDENTITIES = [
    ("not a map", None, ("", "", None)),
    ("no query", {}, ("", "", None)),
    ("browser", {"QUERY_STRING": f"client_instance_id={BROWSER_ID}"}, ("", "", None)),
    ("source in other case", {"QUERY_STRING": "source=ANDROID_NATIVE&client_id=a"}, ("", "", None)),
    ("empty source", {"QUERY_STRING": "source=&client_id=a"}, ("", "", None)),
    ("android", {"QUERY_STRING": "source=+android_native+&client_id=+phone+"}, ("android_native", "phone", None)),
    ("first value counts", {"QUERY_STRING": "source=electron_native&source=x&client_id=a&client_id=b"},
     ("electron_native", "a", None)),
    ("129-character id cut", {"QUERY_STRING": f"source=electron_native&client_id={LONG_ID}"},
     ("electron_native", "n" * 128, None)),
    ("presentation normalised", {"QUERY_STRING": f"source=electron_native&presentation_client_id={BROWSER_ID.upper()}"},
     ("electron_native", "", BROWSER_ID)),
    ("empty presentation", {"QUERY_STRING": "source=electron_native&presentation_client_id="},
     ("electron_native", "", None)),
    ("percent escapes", {"QUERY_STRING": "source=android%5Fnative&client_id=a%20b"}, ("android_native", "a b", None)),
]


@pytest.mark.parametrize("case, environ, expected", IDENTITIES, ids=[case for case, _, _ in IDENTITIES])
def test_native_client_identity(case, environ, expected):
    assert _native_client_identity(environ) == expected


def test_a_bad_presentation_id_of_a_native_is_refused():
    with pytest.raises(ValueError, match="invalid_native_presentation_client_id"):
        _native_client_identity({"QUERY_STRING": "source=android_native&presentation_client_id=client_x"})
    # a browser's stray key is no native's
    assert _native_client_identity({"QUERY_STRING": "presentation_client_id=client_x"}) == ("", "", None)


@pytest.fixture
def sockets(domain, monkeypatch):
    return UiSockets(domain, monkeypatch)


@pytest.fixture
def routes(monkeypatch):
    """The run-target service answering a fixed projection without the server."""
    projection = {"dto": "RunTargetRouteProjection", "version": 1, "groups": []}

    async def snapshot(emitter):
        await emitter(projection)

    monkeypatch.setattr(ui_ipc_ws.run_target_service, "emit_run_target_routes_snapshot", snapshot)
    return projection


def test_browser_admission(sockets, capsys):
    query = f"client_instance_id={BROWSER_ID.upper()}&window_id=window_abcdefghij0123456789&client_role=secondary"
    assert sockets.connect("s1", query) is None
    sockets.domain.settle()
    ops = sockets.bridge.ops
    assert ops[:2] == [{"op": "join", "sid": "s1", "room": "ui_ipc", "namespace": "/ui_ipc"},
                       {"op": "join", "sid": "s1", "room": "code_zov:client:" + BROWSER_ID, "namespace": "/ui_ipc"}]
    assert sockets.session("s1") == {"source": "browser", "clientId": BROWSER_ID, "windowId": "window_abcdefghij0123456789",
                                     "clientRole": "secondary"}
    assert ops[2] == {"op": "emit", "event": "rpc.notify", "room": "s1", "skipSid": None, "namespace": "/ui_ipc",
                      "data": {"jsonrpc": "2.0", "method": "ui.adapter.state",
                               "params": {"status": "idle", "project": None, "error": None}}}
    assert list_ui_ipc_browser_clients() == [BROWSER_ID]
    assert "[ui_ipc] connect sid=s1" in capsys.readouterr().out.splitlines()


def test_native_admission_gets_its_routes_alone(sockets, routes, capsys):
    query = f"source=android_native&client_id=phone&presentation_client_id={BROWSER_ID}"
    assert sockets.connect("n1", query) is None
    assert sockets.bridge.ops == [
        {"op": "join", "sid": "n1", "room": "ui_ipc", "namespace": "/ui_ipc"},
        {"op": "join", "sid": "n1", "room": "ui_ipc_native", "namespace": "/ui_ipc"},
        {"op": "join", "sid": "n1", "room": "code_zov:client:" + BROWSER_ID, "namespace": "/ui_ipc"},
        {"op": "emit", "event": "rpc.notify", "room": "n1", "skipSid": None, "namespace": "/ui_ipc",
         "data": {"jsonrpc": "2.0", "method": "ui.runTarget.routes.changed", "params": routes}},
    ]
    assert sockets.session("n1") == {"source": "android_native", "clientId": "phone",
                                     "presentationClientId": BROWSER_ID}
    assert list_ui_ipc_browser_clients() == []
    assert capsys.readouterr().out.splitlines() == ["[ui_ipc] connect sid=n1"]


def test_native_without_routes_is_refused_after_the_log_line(sockets, monkeypatch, capsys):
    async def broken(emitter):
        raise RuntimeError("server gone")

    monkeypatch.setattr(ui_ipc_ws.run_target_service, "emit_run_target_routes_snapshot", broken)
    with pytest.raises(ConnectionRefusedError, match="^Native run-target projection is unavailable$"):
        sockets.connect("n1", "source=electron_native")
    assert capsys.readouterr().out.splitlines() == [
        "[ui_ipc] rejecting native sid=n1: run-target projection unavailable: server gone"]
    # a browser does not depend on the routes
    assert sockets.connect("s1", f"client_instance_id={BROWSER_ID}") is None


def test_sidebar_admission_needs_no_codec_and_gets_no_session(sockets, capsys):
    assert sockets.connect("b1", "", auth=None, namespace="/sidebar_ipc") is None
    sockets.domain.settle()
    assert sockets.bridge.ops == [{"op": "join", "sid": "b1", "room": "sidebar_ipc", "namespace": "/sidebar_ipc"}]
    assert sockets.session("b1", "/sidebar_ipc") == {}
    assert capsys.readouterr().out.splitlines() == ["[sidebar_ipc] connect sid=b1"]


REFUSALS = [
    ("auth absent", "/ui_ipc", f"client_instance_id={BROWSER_ID}", None, "missing_rpc_codec", 0),
    ("gzip codec", "/ui_ipc", f"client_instance_id={BROWSER_ID}", {"rpcCodec": "msgpack-gzip-v1"},
     "unsupported_rpc_codec", 0),
    ("no client id", "/ui_ipc", "", MSGPACK, "client_identity_required", 1),
    ("upper-case source is a browser", "/ui_ipc", "source=ANDROID_NATIVE&client_id=a", MSGPACK,
     "client_identity_required", 1),
    ("bad native presentation", "/ui_ipc", "source=android_native&presentation_client_id=nope", MSGPACK,
     "invalid_native_presentation_client_id", 0),
    ("bad native presentation on sidebar", "/sidebar_ipc", "source=android_native&presentation_client_id=nope", None,
     "invalid_native_presentation_client_id", 0),
]


@pytest.mark.parametrize("case, namespace, query, auth, message, joins", REFUSALS, ids=[c for c, *_ in REFUSALS])
def test_refusals(sockets, case, namespace, query, auth, message, joins):
    with pytest.raises(ConnectionRefusedError, match=f"^{message}$"):
        sockets.connect("x1", query, auth=auth, namespace=namespace)
    assert [op["op"] for op in sockets.bridge.ops] == ["join"] * joins
    assert list_ui_ipc_browser_clients() == []


def test_disconnect_forgets_the_browser_and_cancels_its_destination(sockets, routes, monkeypatch, capsys):
    cancelled = []
    monkeypatch.setattr(terminal_intent_backend, "cancel_terminal_destination", cancelled.append)
    sockets.connect("s1", f"client_instance_id={OTHER_BROWSER_ID}")
    sockets.connect("s2", f"client_instance_id={OTHER_BROWSER_ID}")
    sockets.connect("s3", f"client_instance_id={BROWSER_ID}")
    sockets.connect("n1", "source=android_native")
    assert list_ui_ipc_browser_clients() == [OTHER_BROWSER_ID, BROWSER_ID]
    sockets.deliver("/ui_ipc", "disconnect", "s1", reason=None)
    assert cancelled == [OTHER_BROWSER_ID]
    assert list_ui_ipc_browser_clients() == [OTHER_BROWSER_ID, BROWSER_ID]
    sockets.deliver("/ui_ipc", "disconnect", "s2", reason="transport close")
    sockets.deliver("/ui_ipc", "disconnect", "n1", reason="ping timeout")
    sockets.deliver("/sidebar_ipc", "disconnect", "b1")
    assert cancelled == [OTHER_BROWSER_ID, OTHER_BROWSER_ID]
    assert list_ui_ipc_browser_clients() == [BROWSER_ID]
    lines = capsys.readouterr().out.splitlines()
    assert "[ui_ipc] disconnect sid=s1 reason=None" in lines
    assert "[ui_ipc] disconnect sid=n1 reason=ping timeout" in lines
    assert "[sidebar_ipc] disconnect sid=b1 reason=transport close" in lines
    assert sockets.session("s2") == {}  # the facade dropped it


def test_the_real_terminal_cancel_is_synchronous_and_quiet():
    assert terminal_intent_backend.cancel_terminal_destination(BROWSER_ID) is None


@pytest.fixture
def dispatched(monkeypatch):
    calls = []

    async def dispatch(method, params, *, source_name):
        calls.append((method, params, source_name))
        return {"echo": method}

    monkeypatch.setattr(ui_ipc_ws, "dispatch_ui_ipc_rpc_request", dispatch)
    return calls


def request(method="ui.host.themes.list", params=None, id="q1"):
    frame = {"jsonrpc": "2.0", "method": method, "id": id}
    if params is not None:
        frame["params"] = params
    return frame


def test_a_browser_request_carries_its_session_identity(sockets, dispatched):
    sockets.connect("s1", f"client_instance_id={BROWSER_ID}")
    forged = {"clientInstanceId": OTHER_BROWSER_ID, "windowId": "w9", "clientRole": "secondary", "k": 1}
    reply = sockets.rpc("s1", request(params=forged))
    assert reply == {"jsonrpc": "2.0", "id": "q1", "result": {"echo": "ui.host.themes.list"}}
    assert dispatched == [("ui.host.themes.list", {"clientInstanceId": BROWSER_ID, "windowId": None,
                                                   "clientRole": "primary", "k": 1}, BROWSER_ID)]
    assert forged["clientInstanceId"] == OTHER_BROWSER_ID


def test_native_and_sessionless_requests_pass_params_as_sent(sockets, routes, dispatched):
    sockets.connect("n1", "source=android_native&client_id=+phone+")
    sockets.rpc("n1", request(params={"clientInstanceId": "mine"}, id=3))
    sockets.domain.run(sockets.server.save_session("odd", ["not", "a", "map"], "/ui_ipc"))
    sockets.rpc("odd", request())
    sockets.domain.run(sockets.server.save_session("blank", {"source": "browser", "clientId": "  "}, "/ui_ipc"))
    sockets.rpc("blank", request())
    assert dispatched == [
        ("ui.host.themes.list", {"clientInstanceId": "mine"}, "phone"),
        ("ui.host.themes.list", {}, "ui_ipc_rpc"),
        ("ui.host.themes.list", {"clientInstanceId": "", "windowId": None, "clientRole": None}, "ui_ipc_rpc"),
    ]


def test_failures_become_replies(sockets, monkeypatch):
    sockets.connect("s1", f"client_instance_id={BROWSER_ID}")
    refused = sockets.rpc("s1", {"jsonrpc": "1.0", "id": "q1", "method": "ui.host.themes.list"})
    assert refused["error"]["code"] == -32600 and refused["id"] == "q1"
    history = sockets.rpc("s1", request("ui.host.history.open", {"ticket": "t"}))
    assert history == {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32603, "message": "Secondary identity and History ticket are required"}}
    unknown = sockets.rpc("s1", request("ui.host.themes"))
    assert unknown["id"] is None and unknown["error"]["code"] == -32603 and "ui.host.themes" in unknown["error"]["message"]
    other = ui_ipc_ws.UIIPCNamespace("/elsewhere")
    assert sockets.domain.run(other.on_rpc("s1", request())) == {
        "jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "UI IPC RPC is only available on /ui_ipc"}}


def test_a_notification_is_relayed_to_everyone_but_its_sender(sockets, routes):
    sockets.connect("s1", f"client_instance_id={BROWSER_ID}")
    sockets.connect("n1", "source=android_native")
    sockets.domain.settle()
    sockets.bridge.ops.clear()
    assert sockets.rpc("s1", {"jsonrpc": "2.0", "method": "ui.ping", "params": {"n": 1}}) is None
    assert sockets.bridge.ops == [{"op": "emit", "event": "rpc.notify", "room": "ui_ipc", "skipSid": "s1",
                                   "namespace": "/ui_ipc",
                                   "data": {"jsonrpc": "2.0", "method": "ui.ping", "params": {"n": 1}}}]


def test_a_failed_relay_is_answered_without_id(domain, monkeypatch):
    sockets = UiSockets(domain, monkeypatch)
    sockets.bridge.fail_socket_op = OSError("bridge down")
    reply = sockets.rpc("s1", {"jsonrpc": "2.0", "method": "ui.ping"})
    assert reply == {"jsonrpc": "2.0", "id": None, "error": {"code": -32603, "message": "bridge down"}}


def test_event_routing(sockets):
    seen = []

    async def handler(sid, data):
        seen.append((sid, data))
        return "ack"

    sockets.ui.on_custom_event = handler
    assert sockets.deliver("/ui_ipc", "custom:event", "s1", data=1) == "ack"
    assert sockets.deliver("/ui_ipc", "custom_event", "s1", data=2) == "ack"
    # No handler: the worker acknowledges it with null where asked, and drops it otherwise.
    assert sockets.deliver("/ui_ipc", "no:such", "s1", data=3) is NotImplemented
    assert sockets.deliver("/ui_ipc", "", "s1") is NotImplemented
    assert seen == [("s1", 1), ("s1", 2)]


def test_sidebar_rpc_never_reaches_the_ui_dispatcher(sockets, dispatched):
    unknown = sockets.rpc("b1", request("ui.host.themes.list"), namespace="/sidebar_ipc")
    assert unknown == {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32603, "message": "Unhandled sidebar IPC RPC method: ui.host.themes.list"}}
    lookup = sockets.rpc("b1", request("sidebar.project.lookup", {"path": " "}), namespace="/sidebar_ipc")
    assert lookup["error"] == {"code": -32603, "message": "path is required"}
    assert sockets.rpc("b1", {"jsonrpc": "2.0", "method": "sidebar.drawer.state"}, namespace="/sidebar_ipc") is None
    assert sockets.rpc("b1", [], namespace="/sidebar_ipc")["error"]["code"] == -32600
    assert dispatched == []


def test_sidebar_requests_reach_the_project_handlers_with_their_source(sockets, monkeypatch):
    from app.apps.code_zov.host import project_backend

    calls = []

    async def lookup(data, *, source_name):
        calls.append((data, source_name))
        return None

    monkeypatch.setattr(project_backend, "handle_sidebar_project_lookup_request", lookup)
    params = {"path": "/p", "clientInstanceId": "x"}
    reply = sockets.rpc("b1", request("sidebar.project.lookup", params, id=4), namespace="/sidebar_ipc")
    assert calls == [(params, "sidebar_ipc_rpc")]
    assert reply["error"]["code"] == -32603 and reply["id"] is None
