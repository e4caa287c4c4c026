"""The app's socket.io facade and its namespace base on a real domain loop, with a recording bridge
in place of the worker's."""

import asyncio
import gc
import weakref

import pytest

from app.apps.code_zov.native_socketio import ConnectionRefusedError, NativeNamespace, NativeSocketServer
from app.tests.worker_core.support import Loop, RecordingBridge


@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


def attached():
    server = NativeSocketServer()
    bridge = RecordingBridge()
    server.attach(bridge)
    return server, bridge


EMITS = [
    ("room only", dict(room="r1"), {"room": "r1", "namespace": "/"}),
    ("to over room", dict(to="t1", room="r1"), {"room": "t1", "namespace": "/"}),
    ("empty to keeps room", dict(to="", room="r1"), {"room": "r1", "namespace": "/"}),
    ("neither: every socket", dict(), {"room": None, "namespace": "/"}),
    ("empty namespace", dict(namespace=""), {"room": None, "namespace": "/"}),
    ("namespace and skip", dict(namespace="/terminal", skip_sid="s9"),
     {"room": None, "namespace": "/terminal", "skipSid": "s9"}),
]


@pytest.mark.parametrize("case, options, expected", EMITS, ids=[case for case, _, _ in EMITS])
def test_emit_builds_one_operation_map(domain, case, options, expected):
    server, bridge = attached()
    domain.run(server.emit("ev", {"n": 1}, **options))
    op = {"op": "emit", "event": "ev", "data": {"n": 1}, "room": None, "skipSid": None, "namespace": "/"}
    op.update(expected)
    assert bridge.ops == [op]
    assert list(bridge.ops[0]) == ["op", "event", "data", "room", "skipSid", "namespace"]


ROOM_OPS = [
    ("join", lambda s: s.enter_room("s1", "r"), {"op": "join", "sid": "s1", "room": "r", "namespace": "/"}),
    ("leave", lambda s: s.leave_room("s1", "r", "/ui_ipc"),
     {"op": "leave", "sid": "s1", "room": "r", "namespace": "/ui_ipc"}),
    ("disconnect", lambda s: s.disconnect("s1", ""), {"op": "disconnect", "sid": "s1", "namespace": "/"}),
]


@pytest.mark.parametrize("name, operation, expected", ROOM_OPS, ids=[name for name, _, _ in ROOM_OPS])
def test_room_operations_and_disconnect(domain, name, operation, expected):
    server, bridge = attached()
    domain.run(operation(server))
    assert bridge.ops == [expected]
    assert list(bridge.ops[0]) == list(expected)


def test_refusals_come_before_anything_is_sent(domain):
    server = NativeSocketServer()
    with pytest.raises(RuntimeError, match="^native emit callbacks require explicit ack support$"):
        domain.run(server.emit("ev", callback=lambda *_: None))
    for operation in (server.emit("ev"), server.enter_room("s", "r"), server.leave_room("s", "r"),
                      server.disconnect("s")):
        with pytest.raises(RuntimeError, match="^native Socket.IO bridge is not attached$"):
            domain.run(operation)
    # Sessions need no bridge.
    session = domain.run(server.get_session("s1"))
    assert session == {} and domain.run(server.get_session("s1")) is session
    session["k"] = 1
    assert domain.run(server.get_session("s1", "/")) == {"k": 1}


def test_a_refusing_bridge_fails_the_operation_unchanged(domain):
    server = NativeSocketServer()
    refusal = RuntimeError("pending-connect emit queue full")
    server.attach(RecordingBridge(fail_socket_op=refusal))
    with pytest.raises(RuntimeError) as raised:
        domain.run(server.emit("ev"))
    assert raised.value is refusal


class Recorder(NativeNamespace):
    def __init__(self, namespace):
        super().__init__(namespace)
        self.calls = []

    async def on_connect(self, *args):
        self.calls.append(("connect", args))
        return "accepted"

    async def on_disconnect(self, sid, reason):
        self.calls.append(("disconnect", (sid, reason)))
        raise ValueError("handler broke")

    async def on_rpc(self, sid, data):
        self.calls.append(("rpc", (sid, data)))
        return {"ok": data}


DELIVERIES = [
    ("terminal connect: two arguments", "/terminal", {"event": "connect", "environ": {"QUERY_STRING": "a=1"}},
     ("connect", ("s1", {"QUERY_STRING": "a=1"}))),
    ("editor connect: auth third", "/rpc/editor", {"event": "connect", "auth": {"t": 1}},
     ("connect", ("s1", {}, {"t": 1}))),
    ("editor connect without auth", "/rpc/editor", {"event": "connect", "environ": {}},
     ("connect", ("s1", {}, None))),
    ("event with data", "/ui_ipc", {"event": "rpc", "data": [1]}, ("rpc", ("s1", [1]))),
    ("event without data", "/ui_ipc", {"event": "rpc"}, ("rpc", ("s1", None))),
]


@pytest.mark.parametrize("case, namespace, event, expected", DELIVERIES, ids=[d[0] for d in DELIVERIES])
def test_delivery_arguments_by_kind_and_namespace(domain, case, namespace, event, expected):
    server, _ = attached()
    handler = Recorder(namespace)
    server.register_namespace(handler)
    domain.run(server.deliver({"namespace": namespace, "sid": "s1", **event}))
    assert handler.calls == [expected]


def test_a_failing_disconnect_handler_still_removes_its_session(domain):
    server, _ = attached()
    handler = Recorder("/rpc/editor")
    server.register_namespace(handler)
    domain.run(server.save_session("s1", {"x": 1}, "/rpc/editor"))
    domain.run(server.save_session("s2", {"y": 2}, "/rpc/editor"))
    with pytest.raises(ValueError, match="handler broke"):
        domain.run(server.deliver({"namespace": "/rpc/editor", "sid": "s1", "event": "disconnect"}))
    assert handler.calls == [("disconnect", ("s1", "transport close"))]
    assert server._sessions == {("/rpc/editor", "s2"): {"y": 2}}
    with pytest.raises(ValueError):
        domain.run(server.deliver({"namespace": "/rpc/editor", "sid": "s2", "event": "disconnect",
                                   "reason": "TransportClose"}))
    assert handler.calls[-1] == ("disconnect", ("s2", "TransportClose"))
    assert server._sessions == {}


def test_unregistered_namespace_and_missing_keys(domain):
    server, _ = attached()
    domain.run(server.save_session("s1", {}, "/x"))
    with pytest.raises(KeyError, match="/x"):
        domain.run(server.deliver({"namespace": "/x", "sid": "s1", "event": "disconnect"}))
    assert ("/x", "s1") in server._sessions
    for missing in ("namespace", "sid", "event"):
        event = {"namespace": "/x", "sid": "s1", "event": "e"}
        del event[missing]
        with pytest.raises(KeyError, match=missing):
            domain.run(server.deliver(event))


def test_non_text_sid_and_namespace_are_used_in_string_form(domain):
    server, _ = attached()
    handler = Recorder("7")
    server.register_namespace(handler)
    domain.run(server.save_session("5", {}, "7"))
    with pytest.raises(ValueError):
        domain.run(server.deliver({"namespace": 7, "sid": 5, "event": "disconnect"}))
    assert handler.calls == [("disconnect", ("5", "transport close"))]
    assert server._sessions == {}


def test_registration_replaces_by_name_and_needs_a_string_name(domain):
    server, _ = attached()
    first, second = Recorder("/ui_ipc"), Recorder("/ui_ipc")
    server.register_namespace(first)
    server.register_namespace(second)
    domain.run(server.deliver({"namespace": "/ui_ipc", "sid": "s", "event": "rpc"}))
    assert (first.calls, len(second.calls)) == ([], 1)
    assert first.server is server
    nameless = Recorder(None)
    with pytest.raises(TypeError):
        server.register_namespace(nameless)
    assert list(server.namespace_handlers) == ["/ui_ipc"]


class Handlers(NativeNamespace):
    on_plain = None

    async def on_refuse(self, sid, data):
        raise ConnectionRefusedError("client_identity_required")

    async def on_cancelled(self, sid, data):
        other = asyncio.get_running_loop().create_future()
        other.cancel()
        await other

    async def on_wait(self, sid, data):
        await asyncio.sleep(3600)

    def on_sync(self, sid, data):
        return "not awaitable"


def test_trigger_event_outcomes(domain):
    namespace = Handlers()
    assert namespace.namespace == "/" and namespace.server is None
    # An event nobody handles: the worker acknowledges it with null where asked, and drops it otherwise.
    assert domain.run(namespace.trigger_event("unknown", "s", None)) is NotImplemented
    assert domain.run(namespace.trigger_event("connect", "s", {}, None)) is None
    assert domain.run(namespace.trigger_event("disconnect", "s", "transport close")) is None
    assert domain.run(namespace.trigger_event("cancelled", "s", None)) is None
    with pytest.raises(ConnectionRefusedError, match="^client_identity_required$"):
        domain.run(namespace.trigger_event("refuse", "s", None))
    assert not issubclass(ConnectionRefusedError, OSError)
    with pytest.raises(TypeError):
        domain.run(namespace.trigger_event("sync", "s", None))
    with pytest.raises(TypeError):
        domain.run(namespace.trigger_event("plain", "s", None))


def test_a_cancelled_delivery_stays_cancelled(domain):
    """Only a handler's own cancellation gives None; cancelling the delivery itself goes through."""
    namespace = Handlers()

    async def cancel_delivery():
        task = asyncio.ensure_future(namespace.trigger_event("wait", "s", None))
        await asyncio.sleep(0.01)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
        return "swallowed"

    assert domain.run(cancel_delivery()) == "cancelled"


def test_namespace_forwarding_uses_its_own_name(domain):
    server, bridge = attached()
    namespace = NativeNamespace("/rpc/explorer")
    for operation in (namespace.emit("e"), namespace.enter_room("s", "r"), namespace.get_session("s")):
        with pytest.raises(RuntimeError, match="^native namespace is not registered$"):
            domain.run(operation)
    with pytest.raises(TypeError):
        namespace._set_server(object())
    assert namespace.server is None
    server.register_namespace(namespace)
    domain.run(namespace.emit("e", 1))
    domain.run(namespace.emit("e", 2, namespace=""))
    domain.run(namespace.emit("e", 3, namespace="/other", to="r"))
    domain.run(namespace.enter_room("s", "r"))
    domain.run(namespace.leave_room("s", "r", "/third"))
    assert [(op["op"], op["namespace"]) for op in bridge.ops] == [
        ("emit", "/rpc/explorer"), ("emit", "/rpc/explorer"), ("emit", "/other"), ("join", "/rpc/explorer"),
        ("leave", "/third")]
    session = domain.run(namespace.get_session("s"))
    assert server._sessions[("/rpc/explorer", "s")] is session
    domain.run(namespace.save_session("t", {"a": 1}))
    assert server._sessions[("/rpc/explorer", "t")] == {"a": 1}


def test_a_dropped_background_task_survives_collection(domain):
    """The task waits on a future that nothing but the task holds: only the server's own reference
    keeps it from being collected mid-run."""
    server, _ = attached()
    results, handles = [], []

    async def work(value):
        future = asyncio.get_running_loop().create_future()
        handles.append(weakref.ref(future))
        results.append(await future + value)

    async def start():
        server.start_background_task(work, 1)  # the returned task is dropped at once

    domain.run(start())
    domain.settle()
    for _ in range(3):
        gc.collect()
    future = handles[0]()
    assert future is not None
    domain.loop.call_soon_threadsafe(future.set_result, 41)
    domain.settle()
    assert results == [42]
    assert not server._background_tasks


def test_background_task_returns_its_result(domain):
    server, _ = attached()

    async def double(value):
        return value * 2

    async def run():
        return await server.start_background_task(double, 21)

    assert domain.run(run()) == 42
