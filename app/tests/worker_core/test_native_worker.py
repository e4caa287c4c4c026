"""The native worker's entry points, each test in its own interpreter (the module's state is per
process), with a recording bridge in place of the worker's."""

import pytest

from app.tests.worker_core.support import child_results, run_worker_child

NAMESPACES = ["/rpc/editor", "/rpc/explorer", "/ui_ipc", "/sidebar_ipc", "/terminal", "/documents"]


def test_start_returns_the_ready_record_and_stop_ends_the_domain_thread(tmp_path):
    done = run_worker_child(tmp_path, """
        from app.apps.code_zov import native_worker as nw
        try:
            nw.control(frame())
        except RuntimeError as error:
            report(str(error))
        bridge = RecordingBridge()
        ready = nw.start(bridge)
        report(ready)
        report(sorted(ready))
        try:
            nw.start(bridge)
        except RuntimeError as error:
            report(str(error))
        thread = nw._thread
        report([thread.name, thread.daemon])
        nw.stop("native worker stopping")
        thread.join(10)
        report([thread.is_alive(), nw._loop.is_closed(), nw._done.result(0)])
        try:
            nw.submit({"kind": "loop"})
        except RuntimeError as error:
            report(str(error))
    """)
    not_initialized, ready, keys, again, thread, after, unavailable = child_results(done)
    assert not_initialized == "native pipe not initialized"
    assert ready == {"namespaces": NAMESPACES, "agentIconDir": str(tmp_path / "data" / "code_zov" / "agent_icons")}
    assert keys == ["agentIconDir", "namespaces"]
    assert again == "native worker already started"
    assert thread == ["code-zov-domain", True]
    assert after == [False, True, None]
    assert unavailable == "native domain loop unavailable"


def test_the_stop_order(tmp_path):
    done = run_worker_child(tmp_path, """
        import contextlib
        from app.apps.code_zov import intelligence_bootstrap, main, native_worker as nw
        from app.apps.code_zov.app_intent_pipe import AppIntentPipe
        from app.libs import pipe_runtime
        from app.libs.runtime_debug_pipe import RuntimeDebugPipe

        trace = []

        def traced(cls, name):
            original = getattr(cls, name)
            def wrapper(self, *args):
                trace.append(f"{cls.__name__}.{name}")
                return original(self, *args)
            setattr(cls, name, wrapper)

        traced(RuntimeDebugPipe, "close")
        traced(AppIntentPipe, "close")
        original_close = pipe_runtime.close_transport
        pipe_runtime.close_transport = lambda reason: (trace.append(f"close_transport {reason}"), original_close(reason))
        original_stop = main.zov_app_stop

        async def app_stop():
            trace.append("zov_app_stop")
            await original_stop()

        main.zov_app_stop = app_stop

        @contextlib.asynccontextmanager
        async def bootstrap():
            trace.append("bootstrap entered")
            yield
            trace.append("bootstrap left")

        intelligence_bootstrap.zov_worker_bootstrap = bootstrap
        nw.start(RecordingBridge())
        trace.append("ready")
        original_set = nw._done.set_result
        nw._done.set_result = lambda value: (trace.append("done"), original_set(value))
        nw.stop("native worker stopping")
        nw._thread.join(10)
        report(trace)
    """)
    [trace] = child_results(done)
    assert trace == [
        "bootstrap entered", "ready",
        "AppIntentPipe.close", "close_transport native worker stopping", "RuntimeDebugPipe.close",
        "RuntimeDebugPipe.close", "AppIntentPipe.close", "zov_app_stop", "bootstrap left", "done",
        "AppIntentPipe.close",
    ]


def test_a_failing_start_hook_fails_start_at_once(tmp_path):
    done = run_worker_child(tmp_path, """
        from app.apps.code_zov import main, native_worker as nw
        stopped = []

        async def broken_start():
            raise LookupError("start hook broke")

        async def app_stop():
            stopped.append(True)

        main.zov_app_start = broken_start
        main.zov_app_stop = app_stop
        began = time.monotonic()
        try:
            nw.start(RecordingBridge())
        except LookupError as error:
            report(["start", str(error), time.monotonic() - began < 30])
        # The start's failure, not the time-out of a lifecycle still running: the stop waits for nothing.
        try:
            nw.stop("native worker stopping")
        except LookupError as error:
            report(["stop", str(error)])
        report(stopped)
    """)
    assert child_results(done) == [["start", "start hook broke", True], ["stop", "start hook broke"], []]


def test_a_stop_during_start_up_shuts_down_right_after_ready(tmp_path):
    done = run_worker_child(tmp_path, """
        import asyncio
        from app.apps.code_zov import main, native_worker as nw
        from app.libs import pipe_runtime
        entered, gate = threading.Event(), threading.Event()
        original_start = main.zov_app_start

        async def slow_start():
            entered.set()
            await asyncio.get_running_loop().run_in_executor(None, gate.wait)
            await original_start()

        main.zov_app_start = slow_start
        bridge = RecordingBridge()
        outcome = {}
        starter = threading.Thread(target=lambda: outcome.update(started=nw.start(bridge)))
        starter.start()
        entered.wait(20)
        # An intent while the start hook runs: the intent pipe is not bound yet.
        nw.control(frame(id="i-1", method="app.intent.deliver", opId="op-1"))
        stopper = threading.Thread(target=lambda: outcome.update(stopped=nw.stop("native worker stopping")))
        stopper.start()
        deadline = time.monotonic() + 20
        while not nw._stop.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        report(nw._stop.is_set())
        gate.set()
        starter.join(20)
        stopper.join(20)
        report(outcome["started"]["namespaces"][0])
        report(["stopped", outcome["stopped"]])
        report(bridge.sent[0]["error"]["code"])
    """)
    assert child_results(done) == [True, "/rpc/editor", ["stopped", None], "appIntent.unavailable"]


def test_a_stop_before_the_stop_event_exists_is_remembered(tmp_path):
    (tmp_path / "gated_bootstrap.py").write_text(
        "import builtins\n"
        "builtins.BOOTSTRAP_GATE.wait(20)\n"
        "from app.apps.code_zov.intelligence_bootstrap import zov_worker_bootstrap\n")
    done = run_worker_child(tmp_path, f"""
        import builtins
        sys.path.insert(0, {str(tmp_path)!r})
        builtins.BOOTSTRAP_GATE = threading.Event()
        from app.apps.code_zov import native_worker as nw
        nw.BOOTSTRAP_MODULE = "gated_bootstrap"
        outcome = dict()
        starter = threading.Thread(target=lambda: outcome.update(started=nw.start(RecordingBridge())))
        starter.start()
        while nw._loop is None:
            time.sleep(0.01)
        stopper = threading.Thread(target=lambda: outcome.update(stopped=nw.stop("native worker stopping")))
        stopper.start()
        while not nw._stop_requested:
            time.sleep(0.01)
        report(nw._stop is None)
        builtins.BOOTSTRAP_GATE.set()
        starter.join(20)
        stopper.join(20)
        report([sorted(outcome["started"]), ["stopped", outcome["stopped"]]])
    """)
    assert child_results(done) == [True, [["agentIconDir", "namespaces"], ["stopped", None]]]


def test_stop_without_start_closes_the_transport_then_times_out(tmp_path):
    done = run_worker_child(tmp_path, """
        from app.apps.code_zov import native_worker as nw
        from app.libs import pipe_runtime
        closed = []
        pipe_runtime.close_transport = closed.append
        began = time.monotonic()
        try:
            nw.stop("native worker stopping")
        except TimeoutError:
            report([closed, time.monotonic() - began >= nw.DONE_TIMEOUT_SECONDS])
    """)
    assert child_results(done) == [[["native worker stopping"], True]]


FRAMES = [
    ("a list", "[1, 2]", ("error", None, "protocol.invalidFrame", "envelope must be a map, not list")),
    ("a bad kind", "frame(kind='shout')", ("error", None, "protocol.invalidFrame", "unknown kind 'shout'")),
    ("a request without id", "frame(id=None)", ("error", None, "protocol.invalidFrame", "request id is required")),
    ("hello", "frame(kind='hello', id=None, method=None)",
     ("error", None, "protocol.expectedRequest", "pipe worker only accepts request/response/error envelopes")),
    ("an unserved method", "frame(id='u-1', method='editor.open')",
     ("error", "u-1", "protocol.methodNotFound", "Method not found: editor.open")),
]


def test_every_frame_gets_exactly_one_answer_and_the_next_request_is_served(tmp_path):
    values = ", ".join(value for _, value, _ in FRAMES)
    done = run_worker_child(tmp_path, f"""
        from app.apps.code_zov import native_worker as nw
        bridge = RecordingBridge()
        nw.start(bridge)
        for value in [{values}]:
            nw.control(value)  # never raises
        nw.control(frame(id="d-1", method="runtime.debug.status"))
        sent = bridge.wait_sent({len(FRAMES) + 1})
        time.sleep(0.2)
        report([[e["kind"], e["id"], e["error"]["code"], e["error"]["message"], e["error"]["retryable"]]
                for e in bridge.sent])
        report(sorted(bridge.sent[0]))
        nw.stop("native worker stopping")
    """)
    answers, keys = child_results(done)
    expected = [list(answer) + [False] for _, _, answer in FRAMES]
    expected.append(["error", "d-1", "runtimeDebug.disabled", "runtimeDebug.disabled", False])
    assert [a[:3] for a in answers] == [e[:3] for e in expected]
    for answer, wanted in zip(answers, expected):
        assert answer[3].startswith(wanted[3]) and answer[4] is False
    assert keys == sorted(["jsonrpc", "protocolVersion", "kind", "id", "method", "originNid", "originName",
                           "targetNid", "targetName", "projectGeneration", "workspaceRoot", "correlationId", "opId",
                           "sequence", "params", "result", "error", "reason"])


@pytest.mark.parametrize("value, enabled", [("TRUE", True), ("Yes", True), ("1", True), ("on", False),
                                            ("0", False), (None, False), (" 1", False)])
def test_the_runtime_debug_switch(tmp_path, value, enabled):
    done = run_worker_child(tmp_path, """
        import os
        from app.apps.code_zov import native_worker as nw
        nw.start(RecordingBridge())
        report(nw._debug._enabled)
        nw.stop("native worker stopping")
    """, env={"ZOV_RUNTIME_DEBUG": "" if value is None else value})
    assert child_results(done) == [enabled]


def test_submit_kinds_and_the_loop_probe(tmp_path):
    outside = tmp_path / "outside.json"
    outside.write_text('{"secret": true}')
    done = run_worker_child(tmp_path, """
        import concurrent.futures, os
        from app.apps.code_zov import native_worker, socketio_gateway
        from app.apps.code_zov.native_socketio import NativeNamespace
        nw = native_worker
        nw.start(RecordingBridge())

        class Echo(NativeNamespace):
            async def on_connect(self, sid, environ, auth):
                return "connected"

            async def trigger_event(self, event, *args):
                if event == "connect":
                    return await super().trigger_event(event, *args)
                return {"event": event, "args": list(args)}

        socketio_gateway.CODE_ZOV_SIO.register_namespace(Echo("/echo"))

        def outcome(value):
            try:
                return ["ok", nw.submit(value).result(10)]
            except Exception as error:
                return ["failed", type(error).__name__, str(error)]

        probe = outcome({"kind": "loop"})
        report([list(probe[1]), list(probe[1]["data"]), probe[1]["data"]["pid"] == os.getpid()])
        report(probe[1]["data"]["loop_module"].startswith("asyncio"))
        for value in ({"kind": "grammar", "id": "python", "revision": "1"},
                      {"kind": "grammar", "id": "python", "revision": "1", "sha256": "ab"},
                      {"kind": "extension_icon", "id": "../../outside", "version": "1"},
                      {"kind": "theme", "extension": "..", "file": "../outside.json"},
                      {"kind": "Loop", "namespace": "/echo", "sid": "s", "event": "ev", "data": 1},
                      {"kind": 1, "namespace": "/echo", "sid": "s", "event": "ev"},
                      {"namespace": "/echo", "sid": "s", "event": "connect"},
                      {"namespace": "/nowhere", "sid": "s", "event": "ev"}):
            report(outcome(value))
        try:
            nw.submit(["not", "a", "map"])
        except TypeError:
            report("type error")
        nw.stop("native worker stopping")
    """)
    probe, asyncio_loop, *outcomes, type_error = child_results(done)
    assert probe == [["ok", "data"], ["process_kind", "app_id", "pid", "loop_module", "loop_class", "is_uvloop"], True]
    assert asyncio_loop is True
    assert outcomes[1][2].startswith("textmate revision 1 is superseded by ")  # no grammar has revision "1"
    assert outcomes == [
        ["failed", "KeyError", "'sha256'"],
        ["failed", "TextmateProjectionError", outcomes[1][2]],
        ["failed", "RuntimeError", "Installed extension icon unavailable"],
        ["ok", None],
        ["ok", {"event": "ev", "args": ["s", 1]}],
        ["ok", {"event": "ev", "args": ["s", None]}],
        ["ok", "connected"],
        ["failed", "KeyError", "'/nowhere'"],
    ]
    assert type_error == "type error"


def test_outbound_envelopes_reach_the_bridge_as_wire_maps(tmp_path):
    done = run_worker_child(tmp_path, """
        from app.apps.code_zov.native_worker import NativePipeTransport
        from app.libs.pipe_protocol import PipeEnvelope, PipeError

        class Short:
            __struct_fields__ = ("a", "b", "c")
            __struct_encode_fields__ = ("A", "B")
            a, b, c = 1, 2, 3

        bridge = RecordingBridge()
        transport = NativePipeTransport(bridge)
        order = []
        transport.write(PipeEnvelope(kind="notification", method="m", origin_nid=300, origin_name="w"),
                        before_write=lambda: order.append(len(bridge.sent)))
        transport.write(PipeEnvelope(kind="error", origin_nid=300, origin_name="w", error=PipeError("a.b", "m", False)))
        def failing():
            raise OSError("stop")
        try:
            transport.write(PipeEnvelope(kind="hello", origin_nid=1, origin_name="w"), before_write=failing)
        except OSError:
            report(len(bridge.sent))
        report(bridge.sent)
        report(order)
        from app.apps.code_zov.native_worker import _struct_values
        report(_struct_values(Short()))
    """)
    count, sent, order, short = child_results(done)
    assert count == 2 and order == [0]
    first, second = sent
    assert list(first)[:5] == ["jsonrpc", "protocolVersion", "kind", "id", "method"] and len(first) == 18
    assert (first["kind"], first["method"], first["error"], first["id"]) == ("notification", "m", None, None)
    assert second["error"] == {"code": "a.b", "message": "m", "retryable": False, "details": None}
    assert short == {"A": 1, "B": 2}


def test_a_refused_frame_fails_only_the_call_it_answers_or_asks(tmp_path):
    done = run_worker_child(tmp_path, """
        import threading
        from app.apps.code_zov import native_worker as nw
        from app.libs import pipe_runtime
        bridge = RecordingBridge()
        nw.start(bridge)
        outcomes = {}

        def calling(name):
            try:
                outcomes[name] = ["ok", pipe_runtime.call(name, {}, timeout_seconds=30)]
            except pipe_runtime.PipeCallError as error:
                outcomes[name] = [error.code, error.error.message]

        callers = [threading.Thread(target=calling, args=(name,)) for name in ("search.content.get", "fs.stat")]
        for caller in callers:
            caller.start()
        requests = {e["method"]: e for e in bridge.wait_sent(2)}
        # The reply of the first call could not be decoded; the second one's arrives whole.
        nw.refuse_frame(frame(kind="response", id=requests["search.content.get"]["id"], method=None),
                        "container node budget exceeded")
        nw.control(frame(kind="response", id=requests["fs.stat"]["id"], method=None, result={"size": 3}))
        for caller in callers:
            caller.join(30)
        report(outcomes)
        # A request that could not be decoded is answered; one without an id gets a bare error.
        nw.refuse_frame(frame(id="r-9", method="fs.readFile"), "value depth/node budget exceeded")
        nw.refuse_frame({"jsonrpc": "2.0"}, "duplicate map key")
        sent = bridge.wait_sent(4)[2:]
        report([[e["kind"], e["id"], e["targetName"], e["correlationId"], e["error"]["code"], e["error"]["message"]]
                for e in sent])
        nw.stop("native worker stopping")
    """)
    outcomes, answers = child_results(done)
    assert outcomes == {
        "search.content.get": ["protocol.invalidFrame", "frame not decoded: container node budget exceeded"],
        "fs.stat": ["ok", {"size": 3}],
    }
    assert answers == [
        ["error", "r-9", "framework.tarnik", "r-9", "protocol.invalidFrame",
         "frame not decoded: value depth/node budget exceeded"],
        ["error", None, None, None, "protocol.invalidFrame", "frame not decoded: duplicate map key"],
    ]


def test_a_submitted_call_is_answered_in_its_last_step_and_cancelled_with_its_future(tmp_path):
    # The host gives a call's admission permit back at the answer: the answer must not wait behind
    # what else the loop has queued, or a client sending its next call on the reply finds it taken.
    done = run_worker_child(tmp_path, """
        import asyncio, threading
        from app.apps.code_zov import native_worker as nw, socketio_gateway
        from app.apps.code_zov.native_socketio import NativeNamespace
        nw.start(RecordingBridge())
        gate, started, cancelled = threading.Event(), threading.Event(), threading.Event()
        order = []

        class Probe(NativeNamespace):
            async def trigger_event(self, event, *args):
                if event == "connect":
                    return await super().trigger_event(event, *args)
                if event == "forever":
                    started.set()
                    try:
                        await asyncio.Event().wait()
                    except asyncio.CancelledError:
                        cancelled.set()
                        raise
                while not gate.is_set():
                    await asyncio.sleep(0.005)
                asyncio.get_running_loop().call_soon(order.append, "queued")
                return "answer"

        socketio_gateway.CODE_ZOV_SIO.register_namespace(Probe("/probe"))
        answer = nw.submit({"namespace": "/probe", "sid": "s", "event": "ev"})
        answer.add_done_callback(lambda _: order.append("answered"))
        gate.set()
        report(answer.result(10))
        forever = nw.submit({"namespace": "/probe", "sid": "s", "event": "forever"})
        started.wait(10)
        report([forever.cancel(), cancelled.wait(10)])
        report(order)
        nw.stop("native worker stopping")
    """)
    assert child_results(done) == ["answer", [True, True], ["answered", "queued"]]
