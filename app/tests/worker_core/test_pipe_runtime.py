"""The pipe runtime: calls and their replies matched on the delivering thread, notifications to
listeners, the dispatcher's answers, and the one writer of envelopes."""

import asyncio
import queue
import threading

import pytest

from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope, PipeError, error_response, success_response
from app.libs.pipe_transport import StdioEnvelopeTransport
from app.tests.libs.pipe_support import SERVER, WORKER, FrameLog, RecordingTransport, request
from app.tests.worker_core.support import WAIT, Loop


@pytest.fixture
def transport():
    recording = RecordingTransport()
    pipe_runtime.configure(lambda envelope: None, WORKER)
    pipe_runtime.configure_transport(recording)
    yield recording
    pipe_runtime.close_transport("test over")


@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


def reply_to(envelope, result=None, error=None):
    if error is not None:
        return error_response(envelope, SERVER, error)
    return success_response(envelope, SERVER, result)


def test_a_call_blocking_the_loop_thread_is_woken_from_another_thread(transport, domain):
    async def blocked():
        # Blocks the loop itself, as the git client does: only the delivering thread can wake it.
        return pipe_runtime.call("git.snapshot.get", {"root": "/p"}, target_nid=2200, target_name="service.git",
                                 workspace_root="/p", origin_name="code_zov.git")

    future = asyncio.run_coroutine_threadsafe(blocked(), domain.loop)
    sent = transport.wait(1)[0]
    assert (sent.kind, sent.method, sent.target_nid, sent.target_name, sent.workspace_root, sent.origin_name,
            sent.origin_nid, sent.correlation_id) == ("request", "git.snapshot.get", 2200, "service.git", "/p",
                                                      "code_zov.git", WORKER.nid, sent.id)
    assert pipe_runtime.accept_response(reply_to(sent, {"dto": "GitSnapshot"})) is True
    assert future.result(WAIT) == {"dto": "GitSnapshot"}
    assert pipe_runtime.accept_response(reply_to(sent, {})) is False  # a second answer matches nothing


def test_async_calls_and_error_replies(transport, domain):
    async def both():
        first = asyncio.ensure_future(pipe_runtime.call_async("runTarget.a", {}, target_nid=2400,
                                                              target_name="service.runTarget", timeout_seconds=5.0))
        second = asyncio.ensure_future(pipe_runtime.call_async("runTarget.b", {}, target_nid=2400,
                                                               target_name="service.runTarget"))
        return await asyncio.gather(first, second, return_exceptions=True)

    future = asyncio.run_coroutine_threadsafe(both(), domain.loop)
    first, second = transport.wait(2)
    pipe_runtime.accept_response(reply_to(second, error=PipeError("runTarget.invalid", "bad route", False)))
    pipe_runtime.accept_response(reply_to(first, [1, 2]))
    ok, failed = future.result(WAIT)
    assert ok == [1, 2]
    assert isinstance(failed, pipe_runtime.PipeCallError) and failed.code == "runTarget.invalid"
    assert str(failed) == "runTarget.invalid: bad route"


def test_a_late_reply_counts_as_unmatched(transport):
    with pytest.raises(pipe_runtime.PipeCallTimeout):
        pipe_runtime.call("fs.listDirectory", {"root": "/"}, target_nid=2100, target_name="service.fs",
                          timeout_seconds=0.05)
    sent = transport.wait(1)[0]
    assert pipe_runtime.accept_response(reply_to(sent, {})) is False
    assert pipe_runtime._pending == {}


def test_close_transport_fails_every_pending_call_at_once(transport, domain):
    outcomes = []

    def blocking():
        try:
            pipe_runtime.call("fs.copy", {}, target_nid=2100, target_name="service.fs", timeout_seconds=WAIT)
        except Exception as error:
            outcomes.append(type(error))

    threads = [threading.Thread(target=blocking) for _ in range(4)]
    for thread in threads:
        thread.start()
    waiting = asyncio.run_coroutine_threadsafe(
        pipe_runtime.call_async("fs.move", {}, target_nid=2100, target_name="service.fs", timeout_seconds=WAIT),
        domain.loop)
    transport.wait(5)
    pipe_runtime.close_transport("native worker stopping")
    for thread in threads:
        thread.join(WAIT)
    with pytest.raises(pipe_runtime.PipeClosedError, match="native worker stopping"):
        waiting.result(WAIT)
    assert outcomes == [pipe_runtime.PipeClosedError] * 4
    with pytest.raises(pipe_runtime.PipeClosedError):
        pipe_runtime.call("fs.copy", {}, target_nid=2100, target_name="service.fs")
    with pytest.raises(pipe_runtime.PipeClosedError):
        pipe_runtime.write_envelope(request("x"))


def test_notifications_reach_their_listeners(transport):
    progress, everything = queue.Queue(), queue.Queue(maxsize=1)
    first = pipe_runtime.add_notification_listener(progress, methods={"git.job.progress"})
    second = pipe_runtime.add_notification_listener(everything)
    try:
        assert first[1] == frozenset({"git.job.progress"}) and second[1] is None
        note = PipeEnvelope(kind="notification", method="git.job.progress", origin_nid=1, origin_name="x",
                            params={"jobId": "j"})
        other = PipeEnvelope(kind="progress", method="search.progress", origin_nid=1, origin_name="x")
        assert pipe_runtime.accept_notification(note) is True
        assert pipe_runtime.accept_notification(other) is False  # the catch-all queue is full
        assert progress.get_nowait() is note and everything.get_nowait() is note
        pipe_runtime.remove_notification_listener(first)
        assert pipe_runtime.accept_notification(note) is True
        assert progress.empty()
    finally:
        pipe_runtime.remove_notification_listener(first)
        pipe_runtime.remove_notification_listener(second)
    assert pipe_runtime.accept_notification(note) is False


def test_dispatch_answers_every_request(transport):
    req = request("editor.missing", id="d-1")
    missing = pipe_runtime.dispatch_request(req)
    assert (missing.kind, missing.id, missing.target_nid, missing.error) == (
        "error", "d-1", SERVER.nid, PipeError("protocol.methodNotFound", "Method not found: editor.missing", False))
    answer = success_response(req, WORKER, {"x": 1})
    pipe_runtime.configure(lambda envelope: answer, WORKER)
    assert pipe_runtime.dispatch_request(req) is answer

    def broken(envelope):
        raise KeyError("k" * 2000)

    pipe_runtime.configure(broken, WORKER)
    failed = pipe_runtime.dispatch_request(req)
    assert failed.error.code == "protocol.internalError"
    assert failed.error.message.startswith("KeyError: 'kkk") and len(failed.error.message) == len("KeyError: ") + 1024


def test_writes_from_many_threads_never_interleave():
    log = FrameLog()
    pipe_runtime.configure(lambda envelope: None, WORKER)
    pipe_runtime.configure_transport(StdioEnvelopeTransport(log))
    order = []

    def writer(n):
        for i in range(200):
            pipe_runtime.write_envelope(request("m", id=f"{n}-{i}", params="x" * 300),
                                        before_write=lambda n=n, i=i: order.append((n, i)))

    try:
        threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT)
        replies = log.wait(1600)
    finally:
        pipe_runtime.close_transport("test over")
    assert [r["id"] for r in replies] == [f"{n}-{i}" for n, i in order]
    for n in range(8):
        assert [r["id"] for r in replies if r["id"].startswith(f"{n}-")] == [f"{n}-{i}" for i in range(200)]
