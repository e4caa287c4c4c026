import asyncio
import logging
import math

import pytest

from app.apps.code_zov import explorer_runtime, socketio_gateway
from app.apps.code_zov.explorer.transport import rpc_socketio
from app.apps.code_zov.native_socketio import ConnectionRefusedError

AUTH = {"rpcCodec": "msgpack-v1"}
CLIENT = "client_0123456789ab"
ENVIRON = {"QUERY_STRING": f"client_instance_id={CLIENT}"}


class Scripted:
    """A dispatcher whose answers the test scripts: `script(shim, message_type, params, request_id)`."""
    script = None
    gate = None
    fail_initialize = None

    def __init__(self, shim):
        self.shim, self.cleaned, self.refreshed = shim, 0, 0
        self.project_root = "/p"
        self.calls = []

    async def initialize(self):
        if Scripted.gate is not None:
            await Scripted.gate.wait()
        if Scripted.fail_initialize is not None:
            raise Scripted.fail_initialize

    async def dispatch_message(self, message_type, params, request_id):
        self.calls.append((message_type, params, request_id))
        if Scripted.script is not None:
            await Scripted.script(self.shim, message_type, params, request_id)

    async def cleanup(self):
        self.cleaned += 1

    async def handle_explorer_refresh(self, params, request_id):
        assert (params, request_id) == ({}, None)
        self.refreshed += 1


@pytest.fixture
def namespace(monkeypatch, bridge, domain):
    monkeypatch.setattr(explorer_runtime, "ExplorerDispatcher", Scripted)
    for name in ("script", "gate", "fail_initialize"):
        monkeypatch.setattr(Scripted, name, None)
    handler = socketio_gateway.CODE_ZOV_SIO.namespace_handlers["/rpc/explorer"]
    yield handler
    for sid in list(handler.rpc_sockets):
        domain.run(handler.on_disconnect(sid, "test end"))


def connect(domain, namespace, sid="s1", auth=AUTH, environ=ENVIRON):
    domain.run(namespace.on_connect(sid, environ, auth))
    return namespace.dispatchers[sid]


def request(method="explorer.list", request_id="r1", params=None):
    message = {"jsonrpc": "2.0", "method": method, "params": params or {}}
    if request_id is not None:
        message["id"] = request_id
    return message


@pytest.mark.parametrize("auth, environ, refusal", [
    (None, ENVIRON, "missing_rpc_codec"),
    ("msgpack-v1", ENVIRON, "missing_rpc_codec"),
    ([AUTH], ENVIRON, "missing_rpc_codec"),
    ({}, ENVIRON, "unsupported_rpc_codec"),
    ({"rpcCodec": None}, ENVIRON, "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-gzip-v1"}, ENVIRON, "unsupported_rpc_codec"),
    ({"rpcCodec": "json"}, ENVIRON, "unsupported_rpc_codec"),
    (AUTH, {}, "client_identity_required"),
    (AUTH, {"QUERY_STRING": "client_instance_id=client_short"}, "client_identity_required"),
    (AUTH, {"QUERY_STRING": "window_id=w"}, "client_identity_required"),
])
def test_refused_connections_leave_nothing(domain, namespace, auth, environ, refusal):
    with pytest.raises(ConnectionRefusedError) as refused:
        domain.run(namespace.on_connect("s1", environ, auth))
    assert str(refused.value) == refusal
    assert "s1" not in namespace.dispatchers and "s1" not in namespace.rpc_sockets


def test_a_failed_initialize_registers_nothing_and_is_not_cleaned(domain, namespace):
    Scripted.fail_initialize = OSError("no bootstrap")
    with pytest.raises(OSError):
        domain.run(namespace.on_connect("s1", ENVIRON, AUTH))
    assert namespace.dispatchers == {} and namespace.rpc_sockets == {}


def test_requests_while_initializing_are_not_ready(domain, namespace):
    async def scenario():
        Scripted.gate = asyncio.Event()
        connecting = asyncio.ensure_future(namespace.on_connect("s1", ENVIRON, AUTH))
        await asyncio.sleep(0.01)
        early = await namespace.on_rpc("s1", request())
        Scripted.gate.set()
        await connecting
        return early, await namespace.on_rpc("s1", request())
    early, admitted = domain.run(scenario())
    assert early == {"jsonrpc": "2.0", "id": None,
                     "error": {"code": -32000, "message": "Explorer RPC session not ready"}}
    assert admitted == {"jsonrpc": "2.0", "id": "r1", "result": {}}
    assert namespace.dispatchers["s1"].shim is namespace.rpc_sockets["s1"]
    assert namespace.rpc_sockets["s1"].client_instance_id == CLIENT


def reply_with(action, delay=0.0):
    async def script(shim, message_type, params, request_id):
        async def later():
            await asyncio.sleep(delay)
            await action(shim, request_id)
        if delay:
            asyncio.ensure_future(later())
        else:
            await action(shim, request_id)
    return script




def completing(result):
    async def action(shim, request_id):
        shim.complete_rpc_request(request_id, result)
    return action


def failing(message, data=None):
    async def action(shim, request_id):
        shim.fail_rpc_request(request_id, message, data)
    return action


def sending(message):
    async def action(shim, request_id):
        await shim.send_message({"jsonrpc": "2.0", "id": request_id, **message})
    return action


def ok(result=None):
    return {"jsonrpc": "2.0", "id": "r1", "result": result or {}}


def error(code, message, data=None):
    body = {"code": code, "message": message}
    if data is not None:
        body["data"] = data
    return {"jsonrpc": "2.0", "id": "r1", "error": body}


@pytest.mark.parametrize("script, ack", [
    (None, ok()),
    (reply_with(completing({"a": 1, "n": math.nan, "t": (1, 2)})), ok({"a": 1, "n": None, "t": [1, 2]})),
    (reply_with(completing([1])), ok()),
    (reply_with(failing("boom", {"path": "x"})), error(-32000, "boom", {"path": "x"})),
    (reply_with(failing("")), error(-32000, "Explorer RPC request failed")),
    (reply_with(sending({"result": {"b": math.inf}})), ok({"b": None})),
    (reply_with(sending({"error": {"code": 1, "message": "bad", "data": {"k": 1}}})),
     error(-32000, "bad", {"k": 1})),
    (reply_with(sending({"error": {"message": None}})), error(-32000, "Explorer RPC request failed")),
    (reply_with(sending({"error": "text"})), ok()),
    (reply_with(sending({"other": 1})), ok()),
    (reply_with(completing({"late": 10}), delay=0.01), ok({"late": 10})),
    (reply_with(completing({"late": 80}), delay=0.08), ok()),
])
def test_acknowledgements(domain, namespace, script, ack):
    Scripted.script = script
    connect(domain, namespace)
    assert domain.run(namespace.on_rpc("s1", request())) == ack
    domain.run(asyncio.sleep(0.1))  # a reply after the acknowledgement settles nothing
    assert namespace.rpc_sockets["s1"]._pending_requests == {}


async def raising(shim, message_type, params, request_id):
    raise KeyError("missing")


def test_a_raising_handler_is_an_internal_error_and_a_notification_gets_none(domain, namespace, caplog):
    Scripted.script = raising
    connect(domain, namespace)
    caplog.set_level(logging.ERROR, logger=rpc_socketio.logger.name)
    assert domain.run(namespace.on_rpc("s1", request())) == error(-32603, "'missing'")
    assert domain.run(namespace.on_rpc("s1", request(request_id=None))) is None
    assert [record.getMessage() for record in caplog.records] == [
        "[ExplorerRPC] handler failure sid=s1 method=explorer.list"] * 2
    assert namespace.rpc_sockets["s1"]._pending_requests == {}


@pytest.mark.parametrize("message, ack", [
    ("text", {"jsonrpc": "2.0", "id": None,
              "error": {"code": -32600, "message": "Invalid Request: expected a JSON-RPC 2.0 object"}}),
    ({"jsonrpc": "2.0", "id": "r1", "method": "explorer.nothing"},
     {"jsonrpc": "2.0", "id": "r1", "error": {"code": -32601, "message": "Method not found: explorer.nothing"}}),
    ({"jsonrpc": "2.0", "id": "r1", "method": "explorer.list", "params": [1]},
     {"jsonrpc": "2.0", "id": "r1", "error": {"code": -32602, "message": "Invalid params: expected an object"}}),
])
def test_protocol_errors_are_acknowledged_and_dispatch_nothing(domain, namespace, message, ack):
    dispatcher = connect(domain, namespace)
    assert domain.run(namespace.on_rpc("s1", message)) == ack
    assert dispatcher.calls == []


def test_a_disconnect_fails_the_waiting_request(domain, namespace):
    async def slow(shim, message_type, params, request_id):
        pass
    Scripted.script = slow

    async def scenario():
        waiting = asyncio.ensure_future(namespace.on_rpc("s1", request()))
        await asyncio.sleep(0.01)
        await namespace.on_disconnect("s1", None)
        return await waiting
    dispatcher = connect(domain, namespace)
    assert domain.run(scenario()) == error(-32000, "Explorer RPC disconnected: disconnect")
    assert dispatcher.cleaned == 1 and namespace.dispatchers == {} and namespace.rpc_sockets == {}
    domain.run(namespace.on_disconnect("s1", "again"))
    assert dispatcher.cleaned == 1


def test_a_disconnect_through_the_socket_layer_names_transport_close(domain, namespace):
    async def hold(shim, message_type, params, request_id):
        await socketio_gateway.CODE_ZOV_SIO.deliver({"namespace": "/rpc/explorer", "sid": "s1",
                                                    "event": "disconnect"})
    Scripted.script = hold
    connect(domain, namespace)
    assert domain.run(namespace.on_rpc("s1", request())) == error(
        -32000, "Explorer RPC disconnected: transport close")


def test_refresh_only_the_first_dispatcher_of_a_current_project(domain, namespace, monkeypatch):
    generations = {"/p": 3}
    monkeypatch.setattr(rpc_socketio, "current_project_generation", lambda root: generations.get(root))
    first, second = connect(domain, namespace, "s1"), connect(domain, namespace, "s2")
    assert domain.run(rpc_socketio.refresh_active_explorer_project("/p", 2)) is False
    assert domain.run(rpc_socketio.refresh_active_explorer_project("/other", 3)) is False
    assert (first.refreshed, second.refreshed) == (0, 0)
    assert domain.run(rpc_socketio.refresh_active_explorer_project("/p", 3)) is True
    assert (first.refreshed, second.refreshed) == (1, 0)
    generations["/nobody"] = 1
    assert domain.run(rpc_socketio.refresh_active_explorer_project("/nobody", 1)) is False


@pytest.mark.parametrize("script", [reply_with(completing({"a": 1})), reply_with(sending({"result": {"a": 1}}))])
def test_an_integer_id_is_answered_with_the_same_integer(domain, namespace, script):
    Scripted.script = script
    connect(domain, namespace)
    assert domain.run(namespace.on_rpc("s1", request(request_id=42))) == {"jsonrpc": "2.0", "id": 42,
                                                                         "result": {"a": 1}}
    assert namespace.rpc_sockets["s1"]._pending_requests == {}
