"""The app-intent admission on a real domain loop, writing through the frame transport, and the
dispatcher's validation of intents with recording back ends."""

import asyncio
import dataclasses
import threading
import time

import pytest

from app.apps.code_zov import app_intent_pipe
from app.apps.code_zov.app_intent_pipe import AppIntentPipe, dispatch_app_intent
from app.libs.pipe_protocol import PipeError, encode_frame, error_response, success_response
from app.tests.libs.pipe_support import SERVER, WAIT, WORKER, FrameLog, LockedReplyWriter, request, unpack
from app.tests.worker_core.support import Loop


@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


def intent(id="i-1", **fields):
    fields.setdefault("op_id", f"op-{id}")
    origin = {"origin_nid": fields.pop("origin_nid", SERVER.nid), "origin_name": fields.pop("origin_name", SERVER.name)}
    return dataclasses.replace(request("app.intent.deliver", id=id, **fields), **origin)


def wire(envelope):
    return unpack(encode_frame(envelope))


def refusal(req, code):
    return wire(error_response(req, WORKER, PipeError(code, code, False)))


class Held:
    """A handler that holds every intent on the loop until released."""

    def __init__(self):
        self.entered = threading.Semaphore(0)
        self.cancelled = []
        self.gates = {}

    async def __call__(self, req):
        gate = self.gates[req.id] = asyncio.Event()
        self.entered.release()
        try:
            await gate.wait()
        except asyncio.CancelledError:
            self.cancelled.append(req.id)
            raise
        return {"done": req.id}

    def wait_entered(self, count):
        for _ in range(count):
            assert self.entered.acquire(timeout=WAIT)

    def release(self, domain, id):
        domain.loop.call_soon_threadsafe(self.gates[id].set)


def make(handler, reply=None):
    log = FrameLog()
    pipe = AppIntentPipe(identity=WORKER, reply=reply or LockedReplyWriter(log), handler=handler)
    return pipe, log


def bound(domain, handler):
    pipe, log = make(handler)
    domain.call(lambda: pipe.bind(domain.loop))
    return pipe, log


@pytest.mark.parametrize("method", [None, "app.intent", "runtime.debug.status", "App.intent.deliver"])
def test_other_methods_are_declined_without_a_word(domain, method):
    pipe, log = bound(domain, Held())
    assert pipe.submit(request(method, op_id="o")) is False
    domain.settle()
    assert log.frames == []


REFUSALS = [
    ("origin node", dict(origin_nid=2), "appIntent.untrustedOrigin"),
    ("origin name", dict(origin_name="framework.tarniK"), "appIntent.untrustedOrigin"),
    ("origin beats target", dict(origin_name="x", target_name="other"), "appIntent.untrustedOrigin"),
    ("target name", dict(target_name="other.worker"), "protocol.wrongTarget"),
    ("target node", dict(target_nid=301), "protocol.wrongTarget"),
    ("target beats correlation", dict(target_nid=301, op_id=""), "protocol.wrongTarget"),
    ("no correlation", dict(correlation_id=None), "appIntent.invalidCorrelation"),
    ("other correlation", dict(correlation_id="x"), "appIntent.invalidCorrelation"),
    ("empty operation", dict(op_id=""), "appIntent.invalidCorrelation"),
    ("no operation", dict(op_id=None), "appIntent.invalidCorrelation"),
]


@pytest.mark.parametrize("case, fields, code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_in_order(domain, case, fields, code):
    pipe, log = bound(domain, Held())
    req = intent(**fields)
    assert pipe.submit(req) is True
    assert log.replies() == [refusal(req, code)]


def test_matching_targets_and_empty_names_pass(domain):
    held = Held()
    pipe, log = bound(domain, held)
    for n, fields in enumerate([dict(target_name="", target_nid=None), dict(target_name=WORKER.name, target_nid=WORKER.nid)]):
        assert pipe.submit(intent(f"ok-{n}", **fields))
    held.wait_entered(2)
    pipe.close()


def test_unbound_closed_and_stopped_loops_are_unavailable(domain):
    pipe, log = make(Held())
    req = intent()
    pipe.submit(req)
    pipe.close()
    pipe.bind(domain.loop)  # after close: no effect
    pipe.submit(req)
    assert log.replies() == [refusal(req, "appIntent.unavailable")] * 2
    stopped_loop = asyncio.new_event_loop()
    try:
        other, other_log = make(Held())
        other.bind(stopped_loop)
        other.submit(req)
        with pytest.raises(RuntimeError, match="^App intent loop cannot be rebound$"):
            other.bind(stopped_loop)
        assert other_log.replies() == [refusal(req, "appIntent.unavailable")]
    finally:
        stopped_loop.close()


def test_sixteen_in_flight_then_busy_then_accepted_after_a_reply(domain):
    held = Held()
    pipe, log = bound(domain, held)
    for n in range(16):
        assert pipe.submit(intent(f"i-{n}"))
    held.wait_entered(16)
    busy = intent("i-16")
    pipe.submit(busy)
    assert log.wait(1) == [refusal(busy, "appIntent.busy")]
    held.release(domain, "i-3")
    replies = log.wait(2)
    assert replies[1] == wire(success_response(intent("i-3"), WORKER, {"done": "i-3"}))
    assert replies[1]["correlationId"] == "i-3" and replies[1]["targetNid"] == 1
    assert pipe.submit(intent("i-17"))  # the reply is out: the next intent is admitted at once
    held.wait_entered(1)
    domain.settle()
    assert len(log.replies()) == 2
    pipe.close()


@pytest.mark.parametrize("text, message", [
    ("x" * 3000, "ValueError: " + "x" * 1024),
    ("", "ValueError: "),
])
def test_handler_failures_are_answered_with_their_kind_and_cut_text(domain, text, message):
    async def fails(req):
        raise ValueError(text)

    pipe, log = bound(domain, fails)
    req = intent()
    pipe.submit(req)
    assert log.wait(1) == [wire(error_response(req, WORKER, PipeError("appIntent.failed", message, False)))]


def test_close_while_handlers_run_answers_nothing_and_logs_nothing(domain, capfd):
    held = Held()
    pipe, log = bound(domain, held)
    for n in range(5):
        pipe.submit(intent(f"c-{n}"))
    held.wait_entered(5)
    pipe.close()
    domain.settle()
    assert sorted(held.cancelled) == [f"c-{n}" for n in range(5)]
    assert log.frames == [] and pipe._pending == set()
    assert capfd.readouterr().err == ""
    pipe.close()  # again: harmless


def test_a_failing_reply_write_leaves_one_line(domain, capfd):
    def broken(envelope, before_write=None):
        raise OSError("pipe gone")

    async def answer(req):
        return {"ok": True}

    pipe, _ = make(answer, reply=broken)
    domain.call(lambda: pipe.bind(domain.loop))
    pipe.submit(intent())
    deadline = time.monotonic() + WAIT
    while pipe._pending and time.monotonic() < deadline:
        time.sleep(0.01)
    assert pipe._pending == set()
    assert capfd.readouterr().err == "[app-intent] reply failed; operation is not replayed\n"


def test_many_threads_submit_while_another_closes(domain):
    """Each intent is answered exactly once, or cancelled without an answer."""
    answered_on_entry = []

    async def quick(req):
        await asyncio.sleep(0)
        answered_on_entry.append(req.id)
        return {"id": req.id}

    pipe, log = bound(domain, quick)
    start = threading.Barrier(9)
    submitted = []

    def submitter(t):
        start.wait()
        for n in range(40):
            req = intent(f"{t}-{n}")
            assert pipe.submit(req)
            submitted.append(req.id)

    def closer():
        start.wait()
        pipe.close()

    threads = [threading.Thread(target=submitter, args=(t,)) for t in range(8)] + [threading.Thread(target=closer)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    deadline = time.monotonic() + WAIT
    while pipe._pending and time.monotonic() < deadline:
        time.sleep(0.01)
    domain.settle()
    domain.run(asyncio.sleep(0.05))  # writes already handed to pool threads land
    replies = log.replies()
    ids = [reply["id"] for reply in replies]
    assert len(ids) == len(set(ids)), "an intent was answered twice"
    assert set(ids) <= set(submitted)
    for reply in replies:
        assert reply["kind"] == "response" or reply["error"]["code"] in ("appIntent.unavailable", "appIntent.busy")
    assert pipe._pending == set()


# ---------------------------------------------------------------------------------------- dispatch

CONTEXT = {"clientId": "c1", "hostId": "h1", "presentationId": "p1"}


def params(intent_name="document.open", app="file_editor", shell="sh-1", context=None, payload=None, **extra):
    value = {"intent": intent_name, "source": {"appId": app, "shellId": shell},
             "context": dict(CONTEXT) if context is None else context, "payload": {} if payload is None else payload}
    value.update(extra)
    return value


class Backends:
    def __init__(self, monkeypatch):
        self.calls = []
        monkeypatch.setattr(app_intent_pipe.sidebar_ws, "resolve_sidebar_request_client", self.resolve)
        monkeypatch.setattr(app_intent_pipe.sidebar_ws, "handle_sidebar_document_open", self.document_open)
        monkeypatch.setattr(app_intent_pipe.project_intent_backend, "handle_project_directory_intent", self.project)
        monkeypatch.setattr(app_intent_pipe.terminal_intent_backend, "open_directory_terminal", self.terminal)
        monkeypatch.setattr(app_intent_pipe.sidebar_app_backend, "open_sidebar_app", self.sidebar_app)

    def resolve(self, params, *, require_presentation=False, requester_app_id):
        self.calls.append(("resolve", params, require_presentation, requester_app_id))
        return "client-9", {"routed": True}

    async def document_open(self, params, *, require_presentation=False, requester_app_id):
        self.calls.append(("document", params, require_presentation, requester_app_id))
        return {"ok": True}

    async def project(self, params, *, source_context=None, requester_app_id=None, client_id):
        self.calls.append(("project", params, client_id, source_context, requester_app_id))
        return {"ok": True, "ticket": "t"}

    async def terminal(self, **kwargs):
        self.calls.append(("terminal", kwargs))
        return {"shell": "s"}

    async def sidebar_app(self, **kwargs):
        self.calls.append(("sidebar_app", kwargs))
        return {"opened": kwargs["app_id"]}


def deliver(value, op_id="op-7"):
    return asyncio.run(dispatch_app_intent(intent(params=value, op_id=op_id)))


REFUSED = [
    ("params not an object", [1], "params must be an object"),
    ("params key not text", {1: 2}, "params keys must be strings"),
    ("fifth key", params(extra=1), "invalid app intent parameters"),
    ("no source", {k: v for k, v in params().items() if k != "source"}, "invalid app intent parameters"),
    ("source not an object", params() | {"source": "x"}, "source must be an object"),
    ("empty shell", params(shell=""), "missing framework-derived source"),
    ("app id not text", params(app=3), "missing framework-derived source"),
    ("unknown intent", params("document.close", app="other"), "app intent is not implemented"),
    ("empty app id", params(app=""), "embedded app caller is not allowed"),
    ("document from terminal", params(app="terminal", context={}), "document open caller is not allowed"),
    ("context not an object", params(context=[1]), "context must be an object"),
    ("context key extra", params(context=CONTEXT | {"x": 1}), "app intent requires exact presentation context"),
    ("context without hostId", params(context={"clientId": 1, "presentationId": 2}),
     "app intent requires exact presentation context"),
    ("payload not an object", params(payload="p"), "payload must be an object"),
    ("payload key not text", params(payload={1: 1}), "payload keys must be strings"),
    ("project from terminal", params("project.openDirectory", app="terminal"), "project open caller is not allowed"),
    ("terminal extra key", params("terminal.createSession", payload={"directory": "/d", "x": "y"}),
     "invalid terminal intent payload"),
    ("terminal destination not text", params("terminal.createSession", payload={"directory": "/d", "destination": 1}),
     "invalid terminal intent payload"),
    ("app open keys", params("sidebar.openApp", payload={"appId": "a"}), "invalid app open payload"),
    ("app open empty id", params("sidebar.openApp", payload={"appId": "", "params": {}}), "appId is required"),
    ("launch params", params("sidebar.openApp", payload={"appId": "a", "params": []}),
     "launch params must be an object"),
    ("document target", params(payload={"target": {}}), "document target belongs in context"),
]


@pytest.mark.parametrize("case, value, text", REFUSED, ids=[r[0] for r in REFUSED])
def test_dispatch_refusals(monkeypatch, case, value, text):
    backends = Backends(monkeypatch)
    with pytest.raises(ValueError) as raised:
        deliver(value)
    assert str(raised.value) == text
    resolved_first = case == "launch params"
    assert [call[0] for call in backends.calls] == (["resolve"] if resolved_first else [])


def test_intents_reach_their_back_ends(monkeypatch):
    backends = Backends(monkeypatch)
    payload = {"path": "/p/a.py"}
    value = params(payload=payload)
    assert deliver(value) == {"ok": True}
    assert backends.calls == [("document", {"path": "/p/a.py", "target": CONTEXT, "request_id": "op-7"}, True,
                               "file_editor")]
    assert value["payload"] == {"path": "/p/a.py"}
    backends.calls.clear()
    assert deliver(params("project.openDirectory", app="file_explorer", payload={"action": "prepare"})) == {
        "ok": True, "ticket": "t"}
    assert deliver(params("terminal.createSession", app="terminal", payload={"directory": "/d"}), op_id=None) == {
        "shell": "s"}
    assert deliver(params("sidebar.openApp", app="terminal", payload={"appId": "notes", "params": {"q": 1}})) == {
        "opened": "notes"}
    resolve = ("resolve", {"target": CONTEXT}, True)
    assert backends.calls == [
        resolve + ("file_explorer",),
        ("project", {"action": "prepare"}, "client-9", CONTEXT, "file_explorer"),
        resolve + ("terminal",),
        ("terminal", dict(directory="/d", destination="ask", client_id="client-9", operation_id="",
                          source_context=CONTEXT, requester_app_id="terminal")),
        resolve + ("terminal",),
        ("sidebar_app", dict(app_id="notes", params={"q": 1}, client_id="client-9", operation_id="op-7",
                             source_context=CONTEXT, requester_app_id="terminal")),
    ]


def test_a_back_end_answer_that_is_not_an_object_fails(monkeypatch):
    Backends(monkeypatch)

    async def listy(**kwargs):
        return ["not", "an", "object"]

    monkeypatch.setattr(app_intent_pipe.terminal_intent_backend, "open_directory_terminal", listy)
    with pytest.raises(TypeError):
        deliver(params("terminal.createSession", payload={"directory": "/d", "destination": "tab"}))


def test_without_a_sidebar_every_routed_intent_is_refused_plainly():
    with pytest.raises(ValueError, match="^Sidebar target client is not connected$"):
        deliver(params())
