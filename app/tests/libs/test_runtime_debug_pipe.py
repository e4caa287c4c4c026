"""The runtime-debug admission on a real domain loop, writing through the frame transport."""

import asyncio
import os
import threading

import pytest

from app.libs.pipe_protocol import PipeEnvelope, PipeError, encode_frame, error_response, success_response
from app.libs.runtime_debug_pipe import RuntimeDebugPipe
from app.tests.libs.pipe_support import (
    WAIT,
    WORKER,
    DomainLoop,
    FrameLog,
    LockedReplyWriter,
    read_frames,
    request,
    unpack,
)


@pytest.fixture
def domain():
    loop = DomainLoop()
    yield loop
    loop.stop()


def wire(envelope: PipeEnvelope) -> dict:
    return unpack(encode_frame(envelope))


def refusal(req: PipeEnvelope, code: str) -> dict:
    return wire(error_response(req, WORKER, PipeError(code, code, False)))


def failure(req: PipeEnvelope, code: str, message: str) -> dict:
    return wire(error_response(req, WORKER, PipeError(code, message, False)))


class Held:
    """A handler that holds each diagnostic on the loop until released."""

    def __init__(self):
        self.entered = threading.Event()
        self.cancelled = threading.Event()
        self._loop = None
        self._release = None

    async def __call__(self, req):
        self._loop = asyncio.get_running_loop()
        self._release = asyncio.Event()
        self.entered.set()
        try:
            await self._release.wait()
        except asyncio.CancelledError:
            self.cancelled.set()
            raise
        return {"held": req.id}

    def release(self):
        self.entered.clear()
        self._loop.call_soon_threadsafe(self._release.set)


def make_pipe(enabled=True, handler=None, backend=None, reply=None):
    log = FrameLog()
    pipe = RuntimeDebugPipe(enabled=enabled, identity=WORKER, reply=reply or LockedReplyWriter(log), backend=backend,
                            handler=handler)
    return pipe, log


def status(id="s-1", **fields):
    return request("runtime.debug.status", id=id, **fields)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("method", [None, "app.intent.deliver", "runtime.debug", "Runtime.debug.status"])
def test_other_methods_are_declined_without_a_word(domain, enabled, method):
    pipe, log = make_pipe(enabled)
    domain.call(pipe.bind, domain.loop)
    assert pipe.submit(request(method)) is False
    assert log.frames == [] and pipe._pending is None


def enter_state(pipe, state, domain, held):
    if state != "unbound":
        domain.call(pipe.bind, domain.loop)
    if state == "busy":
        assert pipe.submit(status("first"))
        assert held.entered.wait(WAIT)
    if state == "closed":
        pipe.close()


# state, enabled, code of a well-formed diagnostic (None: admitted)
STATES = [
    ("unbound", True, "runtimeDebug.unavailable"),
    ("bound idle", True, None),
    ("busy", True, "runtimeDebug.busy"),
    ("closed", True, "runtimeDebug.unavailable"),
    ("unbound", False, "runtimeDebug.disabled"),
    ("bound idle", False, "runtimeDebug.disabled"),
    ("closed", False, "runtimeDebug.disabled"),
]


@pytest.mark.parametrize("state,enabled,code", STATES)
def test_the_state_table(domain, state, enabled, code):
    held = Held()
    pipe, log = make_pipe(enabled, handler=held)
    enter_state(pipe, state, domain, held)
    req = status("second")
    assert pipe.submit(req) is True
    if code is None:
        assert held.entered.wait(WAIT)
        held.release()
        assert log.wait(1) == [wire(success_response(req, WORKER, {"held": "second"}))]
    else:
        assert log.replies() == [refusal(req, code)]  # written at once, on this thread
    if state == "busy":
        held.release()
        assert log.wait(2)[1]["result"] == {"held": "first"}


def test_a_loop_that_is_not_running_or_refuses_scheduling(domain):
    idle = asyncio.new_event_loop()
    pipe, log = make_pipe()
    pipe.bind(idle)
    assert pipe.submit(status())
    idle.close()

    class ClosedButRunning(asyncio.SelectorEventLoop):
        claims_running = False

        def is_running(self):
            return self.claims_running

    closed = ClosedButRunning()
    closed.close()
    closed.claims_running = True
    other, other_log = make_pipe()
    other.bind(closed)
    assert other.submit(status("s-2"))  # the diagnostic is closed without running, no warning
    assert log.replies() == [refusal(status(), "runtimeDebug.unavailable")]
    assert other_log.replies() == [refusal(status("s-2"), "runtimeDebug.unavailable")]
    assert other._pending is None


TARGETS = [
    ({}, None),
    ({"target_name": ""}, None),
    ({"target_name": WORKER.name, "target_nid": WORKER.nid}, None),
    ({"target_nid": WORKER.nid}, None),
    ({"target_name": "someone.else"}, "protocol.wrongTarget"),
    ({"target_name": WORKER.name, "target_nid": WORKER.nid + 1}, "protocol.wrongTarget"),
    ({"target_name": "", "target_nid": 0}, "protocol.wrongTarget"),
]


@pytest.mark.parametrize("fields,code", TARGETS)
def test_targets(domain, fields, code):
    pipe, log = make_pipe()
    domain.call(pipe.bind, domain.loop)
    req = status(**fields)
    assert pipe.submit(req)
    replies = log.wait(1)
    if code is None:
        assert replies[0]["kind"] == "response"
    else:
        assert replies == [refusal(req, code)]


def test_refusals_in_their_order():
    disabled, disabled_log = make_pipe(enabled=False)
    disabled.submit(status(target_name="someone.else"))
    assert disabled_log.replies()[0]["error"]["code"] == "runtimeDebug.disabled"
    unbound, unbound_log = make_pipe()
    unbound.submit(status(target_name="someone.else"))
    assert unbound_log.replies()[0]["error"]["code"] == "protocol.wrongTarget"


def test_status_names_the_domain_thread(domain):
    pipe, log = make_pipe()
    domain.call(pipe.bind, domain.loop)
    req = status()
    pipe.submit(req)
    (reply,) = log.wait(1)
    assert reply == wire(success_response(req, WORKER, {
        "enabled": True, "loopRunning": True, "threadId": domain.thread.ident}))
    assert list(reply["result"]) == ["enabled", "loopRunning", "threadId"]


def test_one_diagnostic_at_a_time(domain):
    held = Held()
    pipe, log = make_pipe(handler=held)
    domain.call(pipe.bind, domain.loop)
    assert pipe.submit(status("a"))
    assert held.entered.wait(WAIT)
    assert pipe.submit(status("b"))
    held.release()
    replies = log.wait(2)
    # Once the first reply is out, the next diagnostic is admitted.
    assert pipe.submit(status("c"))
    assert held.entered.wait(WAIT)
    held.release()
    replies = log.wait(3)
    assert [(reply["id"], reply["kind"]) for reply in replies] == [("b", "error"), ("a", "response"), ("c", "response")]
    assert replies[0] == refusal(status("b"), "runtimeDebug.busy")


class Backend:
    pass


def evaluation(code_params, method="runtime.debug.eval"):
    return request(method, id="e-1", params=code_params)


RAISE_EVAL_ERROR = ("from app.libs.runtime_debug_eval import DebugEvalError\n"
                    "raise DebugEvalError('custom.code', 'y' * 2000)")
# params, method, backend present, expected: (code, message) of an error, or a result
EVALUATIONS = [
    ("no params", None, True, ("runtimeDebug.invalidCode", "code must be a string")),
    ("params not a map", ["1"], True, ("runtimeDebug.invalidCode", "code must be a string")),
    ("no code", {}, True, ("runtimeDebug.invalidCode", "code must be a string")),
    ("code a number", {"code": 5}, True, ("runtimeDebug.invalidCode", "code must be a string")),
    ("no backend", {"code": "1"}, False, ("runtimeDebug.unavailable", "Live backend module is unavailable")),
    ("blank code", {"code": " "}, True, ("runtimeDebug.invalidCode", "Code must be nonempty and at most 32 KiB")),
    ("evaluator code", {"code": RAISE_EVAL_ERROR}, True, ("custom.code", "y" * 1024)),
    ("long failure", {"code": "raise ValueError('x' * 3000)"}, True, ("runtimeDebug.failed", "ValueError: " + "x" * 1024)),
    ("wide integer", {"code": "2 ** 64"}, True,
     ("runtimeDebug.failed", "OverflowError: result holds an integer outside the pipe's 64-bit range")),
    ("value", {"code": "backend.__class__.__name__"}, True, {"value": "Backend", "truncated": False}),
]


@pytest.mark.parametrize("name,params,backend,expected", EVALUATIONS, ids=[case[0] for case in EVALUATIONS])
def test_evaluations(domain, name, params, backend, expected):
    pipe, log = make_pipe(backend=Backend() if backend else None)
    domain.call(pipe.bind, domain.loop)
    req = evaluation(params)
    assert pipe.submit(req)
    (reply,) = log.wait(1)
    if isinstance(expected, tuple):
        assert reply == failure(req, *expected)
    else:
        assert reply == wire(success_response(req, WORKER, expected))


@pytest.mark.parametrize("code,prefix", [("1 +", "SyntaxError: "), ("undefined_name", "NameError: ")])
def test_failures_of_the_code_name_their_kind(domain, code, prefix):
    pipe, log = make_pipe(backend=Backend())
    domain.call(pipe.bind, domain.loop)
    pipe.submit(evaluation({"code": code}))
    (reply,) = log.wait(1)
    assert reply["error"]["code"] == "runtimeDebug.failed"
    assert reply["error"]["message"].startswith(prefix)


def test_an_unknown_diagnostic_is_admitted_then_answered(domain):
    pipe, log = make_pipe()
    domain.call(pipe.bind, domain.loop)
    req = request("runtime.debug.other")
    assert pipe.submit(req)
    assert log.wait(1) == [failure(req, "protocol.methodNotFound", "Unknown runtime diagnostic method")]


def test_a_handler_envelope_is_written_unchanged(domain):
    ready = PipeEnvelope(kind="error", id="elsewhere", origin_nid=9, origin_name="n", error=PipeError("a", "b", False))

    async def handler(req):
        return ready

    pipe, log = make_pipe(handler=handler)
    domain.call(pipe.bind, domain.loop)
    pipe.submit(status())
    assert log.wait(1) == [wire(ready)]


def test_close_during_a_diagnostic(domain, capsys):
    held = Held()
    pipe, log = make_pipe(handler=held)
    domain.call(pipe.bind, domain.loop)
    pipe.submit(status("a"))
    assert held.entered.wait(WAIT)
    pipe.close()
    assert pipe._pending is None
    assert held.cancelled.wait(WAIT)
    domain.settle()
    assert log.frames == []
    assert capsys.readouterr().err == ""
    pipe.close()  # again: harmless
    pipe.submit(status("b"))
    assert log.replies() == [refusal(status("b"), "runtimeDebug.unavailable")]


def test_a_reply_writer_that_fails_once(domain, capsys):
    log = FrameLog()
    writer = LockedReplyWriter(log)
    calls = []

    def reply(envelope, before_write=None):
        calls.append(envelope.id)
        if len(calls) == 1:
            raise BrokenPipeError("text that stays out of the log")
        writer(envelope, before_write)

    pipe, _ = make_pipe(reply=reply)
    domain.call(pipe.bind, domain.loop)
    pipe.submit(status("a"))
    first = pipe._pending
    assert first is not None
    first.exception(WAIT)
    domain.settle()
    assert capsys.readouterr().err == "[runtime-debug] diagnostic reply failed: BrokenPipeError\n"
    assert pipe._pending is None
    assert pipe.submit(status("b"))
    assert [reply["id"] for reply in log.wait(1)] == ["b"]


def test_refusals_and_replies_written_at_once_from_two_threads(domain):
    read_end, write_end = os.pipe()
    reader, received = read_frames(read_end)
    stream = os.fdopen(write_end, "wb")
    writer = LockedReplyWriter(stream)
    pipe = RuntimeDebugPipe(enabled=True, identity=WORKER, reply=writer)
    domain.call(pipe.bind, domain.loop)
    ids = [f"r-{index}" for index in range(300)]
    for id in ids:
        assert pipe.submit(status(id))
    last = pipe._pending
    if last is not None:
        last.result(WAIT)
    with writer._lock:  # a reply still being written holds the lock
        stream.close()
    reader.join(WAIT)
    # Every frame arrived whole; every request was answered exactly once, by a reply or a refusal.
    assert sorted(reply["id"] for reply in received) == sorted(ids)
    kinds = {(reply["kind"], (reply.get("error") or {}).get("code")) for reply in received}
    assert ("response", None) in kinds
    assert kinds <= {("response", None), ("error", "runtimeDebug.busy")}


def test_bind(domain):
    pipe, log = make_pipe()
    domain.call(pipe.bind, domain.loop)
    other = asyncio.new_event_loop()
    for loop in (domain.loop, other):
        with pytest.raises(RuntimeError, match="^Diagnostic loop cannot be rebound$"):
            pipe.bind(loop)
    other.close()
    pipe.close()
    pipe.bind(domain.loop)  # no effect once closed
    pipe.submit(status())
    assert log.replies() == [refusal(status(), "runtimeDebug.unavailable")]


def test_a_disabled_pipe_never_evaluates(domain, tmp_path):
    marker = tmp_path / "created"
    code = f"open({str(marker)!r}, 'w').close()\nresult = 1"
    pipe, log = make_pipe(enabled=False, backend=Backend())
    pipe.submit(evaluation({"code": code}))
    domain.call(pipe.bind, domain.loop)
    pipe.submit(evaluation({"code": code}))
    pipe.close()
    pipe.submit(evaluation({"code": code}))
    domain.settle()
    assert log.replies() == [refusal(evaluation({"code": code}), "runtimeDebug.disabled")] * 3
    assert not marker.exists()
    # The same code on an enabled pipe does create the file.
    enabled, enabled_log = make_pipe(backend=Backend())
    domain.call(enabled.bind, domain.loop)
    enabled.submit(evaluation({"code": code}))
    assert enabled_log.wait(1)[0]["result"] == {"value": 1, "truncated": False}
    assert marker.exists()
