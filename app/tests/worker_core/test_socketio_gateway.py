"""The socket.io gateway's one server and the late-bound emit runtime, in children: the gateway is
loaded once per process."""

import pytest

from app.tests.worker_core.support import child_results, run_worker_child


def test_emits_before_and_after_the_gateway(tmp_path):
    done = run_worker_child(tmp_path, """
        import asyncio, importlib
        from app.apps.code_zov import socketio_runtime
        from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio, set_code_zov_socketio_server

        def outcome(coroutine):
            try:
                asyncio.run(coroutine)
                return "ok"
            except Exception as error:
                return [type(error).__name__, str(error)]

        report(outcome(emit_code_zov_socketio("e", namespace="/ui_ipc")))
        from app.apps.code_zov import socketio_gateway as gateway
        report(outcome(emit_code_zov_socketio("e", namespace="/ui_ipc")))
        bridge = RecordingBridge()
        gateway.CODE_ZOV_SIO.attach(bridge)
        report(outcome(emit_code_zov_socketio("e", {"x": 1}, to="r", skip_sid="s", namespace="")))
        report(outcome(emit_code_zov_socketio("e", namespace=None)))
        report(outcome(emit_code_zov_socketio(5, namespace="/x")))
        report(outcome(emit_code_zov_socketio("e", room=3, namespace="/x")))
        try:
            emit_code_zov_socketio("e")
        except TypeError:
            report("no namespace")
        report(bridge.ops)
        report(list(gateway.CODE_ZOV_SIO.namespace_handlers))
        report([type(h).__name__ for h in gateway.CODE_ZOV_SIO.namespace_handlers.values()])
        from app.apps.code_zov import terminal_backend
        report(terminal_backend._terminal_sio is gateway.CODE_ZOV_SIO)
        report(socketio_runtime._server is gateway.CODE_ZOV_SIO)
        first = gateway.CODE_ZOV_SIO
        importlib.import_module("app.apps.code_zov.socketio_gateway")
        report(importlib.import_module("app.apps.code_zov.socketio_gateway").CODE_ZOV_SIO is first)
        report(gateway.CODE_ZOV_SOCKETIO_MAX_HTTP_BUFFER_SIZE)
        report(sorted(socketio_runtime.__all__))

        class Other:
            def __init__(self):
                self.calls = []
            async def emit(self, event, data=None, **kw):
                self.calls.append([event, data, kw])

        other = Other()
        set_code_zov_socketio_server(other)
        asyncio.run(emit_code_zov_socketio("later", 2, namespace="/terminal"))
        report(other.calls)
    """)
    (before, unattached, attached, null_ns, bad_event, bad_room, no_ns, ops, names, kinds, terminal, runtime,
     once, buffer, exported, second) = child_results(done)
    assert before == ["RuntimeError", "code_zov_socketio_not_configured"]
    assert unattached == ["RuntimeError", "native Socket.IO bridge is not attached"]
    assert attached == "ok"
    assert null_ns[0] == bad_event[0] == bad_room[0] == "TypeError" and no_ns == "no namespace"
    assert ops == [{"op": "emit", "event": "e", "data": {"x": 1}, "room": "r", "skipSid": "s", "namespace": "/"}]
    assert names == ["/rpc/editor", "/rpc/explorer", "/ui_ipc", "/sidebar_ipc", "/terminal", "/documents"]
    assert kinds == ["EditorRpcSocketIONamespace", "ExplorerRpcSocketIONamespace", "UIIPCNamespace",
                     "UIIPCNamespace", "TerminalSocketIONamespace", "DocumentsNamespace"]
    assert terminal and runtime and once and buffer == 8_388_608
    assert exported == ["emit_code_zov_socketio", "set_code_zov_socketio_server"]
    assert second == [["later", 2, {"to": None, "room": None, "skip_sid": None, "namespace": "/terminal"}]]


@pytest.mark.parametrize("fail_initialize", [False, True])
def test_the_worker_runtime_binds_and_drains_the_bus(tmp_path, fail_initialize):
    done = run_worker_child(tmp_path, f"""
        import asyncio
        from app.apps.code_zov import native_zez
        from app.apps.code_zov.worker_services import event_bus, runtime

        trace = []
        observer = []

        class RefusingObserver:
            def zez_start(self, url):
                observer.append("zez_start")
                raise ValueError("invalid ZEZ URL")

            def zez_stop(self):
                observer.append("zez_stop")

        native_zez.configure_native(RefusingObserver())

        def initialize():
            trace.append(["initialize", threading.current_thread().name != "MainThread"])
            if {fail_initialize}:
                raise OSError("disk")

        async def eager():
            trace.append("eager started")
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                trace.append("eager cancelled")
                raise

        async def handler(event):
            trace.append(["fact", event.payload["n"]])

        async def run():
            event_bus.subscribe("FileSaved", handler)
            try:
                await runtime.start_worker_runtime(initialize, eager)
            except OSError as error:
                trace.append(["start failed", str(error)])
            trace.append(["bound", event_bus._loop is asyncio.get_running_loop()])
            await asyncio.sleep(0)
            await event_bus.publish(event_bus.build_event("FileSaved", source="t", payload={{"n": 1}}))
            await runtime.stop_worker_runtime()
            trace.append(["unbound", event_bus._loop is None])
            trace.append(["observer", observer])

        asyncio.run(run())
        report(trace)
    """)
    [trace] = child_results(done)
    if fail_initialize:
        assert trace[:5] == [["initialize", True], ["start failed", "disk"], ["bound", True], ["fact", 1], ["unbound", True]]
    else:
        assert trace[:3] == [["initialize", True], ["bound", True], "eager started"]
        assert sorted(map(str, trace[3:5])) == sorted(map(str, ["eager cancelled", ["fact", 1]]))
        assert trace[5:6] == [["unbound", True]]
    # The event bridge started with the runtime (its refused start only logged) and its stop ended the observer.
    assert trace[-1] == ["observer", ["zez_start", "zez_stop"]]
