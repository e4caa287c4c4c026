"""Run-target routes for native clients through the worker's pipe: the snapshot of an admission and
a change published meanwhile, answered as the server answers "runTarget.routes.list"."""

import asyncio

import pytest

from app.apps.code_zov.host import run_target_service
from app.apps.code_zov.native_socketio import ConnectionRefusedError
from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeError, decode_envelope, error_response, success_response
from app.libs.pipe_transport import StdioEnvelopeTransport
from app.tests.libs.pipe_support import SERVER, WORKER, FrameLog
from app.tests.ui_ipc.support import UiSockets


def projection(*names):
    def group(number, name):
        ticket = f"{number + 1:064x}"
        primary = {"dto": "RunTargetRoute", "version": 1, "ticket": ticket, "preferredPort": 3000 + number,
                   "tunnelPath": f"/api/run-targets/{ticket}/tunnel", "originalUrl": f"http://127.0.0.1:{3000 + number}/"}
        return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": name, "shellId": f"shell-{name}",
                "relayGroupId": ticket, "primary": primary, "additional": []}
    return {"dto": "RunTargetRouteProjection", "version": 1, "groups": [group(n, name) for n, name in enumerate(names)]}


@pytest.fixture
def pipe():
    log = FrameLog()
    pipe_runtime.configure(lambda envelope: None, WORKER)
    pipe_runtime.configure_transport(StdioEnvelopeTransport(log))
    return log


def answer(log, index, result=None, error=None):
    request = decode_envelope(log.wait(index + 1)[index])
    assert request.method == "runTarget.routes.list"
    reply = error_response(request, SERVER, error) if error else success_response(request, SERVER, result)
    assert pipe_runtime.accept_response(reply)


def routes_emits(sockets):
    return [(op["room"], op["skipSid"], op["data"]["params"]) for op in sockets.emits()
            if op["data"]["method"] == "ui.runTarget.routes.changed"]


def test_a_change_published_during_an_admission_reaches_the_native(domain, monkeypatch, pipe):
    sockets = UiSockets(domain, monkeypatch)
    admission = asyncio.run_coroutine_threadsafe(
        sockets.server.deliver({"namespace": "/ui_ipc", "event": "connect", "sid": "n1",
                                "environ": {"QUERY_STRING": "source=electron_native"},
                                "auth": {"rpcCodec": "msgpack-v1"}}), domain.loop)
    pipe.wait(1)
    change = asyncio.run_coroutine_threadsafe(run_target_service._publish_run_target_routes_best_effort(), domain.loop)
    domain.settle()
    assert len(pipe.replies()) == 1  # the change waits for the admission's lock
    answer(pipe, 0, projection("old"))
    assert admission.result(30) is None
    answer(pipe, 1, projection("new"))
    change.result(30)
    assert routes_emits(sockets) == [("n1", None, projection("old")), ("ui_ipc_native", None, projection("new"))]


def test_a_native_is_refused_when_the_server_refuses_the_routes(domain, monkeypatch, pipe, capsys):
    sockets = UiSockets(domain, monkeypatch)
    admission = asyncio.run_coroutine_threadsafe(
        sockets.server.deliver({"namespace": "/ui_ipc", "event": "connect", "sid": "n1",
                                "environ": {"QUERY_STRING": "source=android_native"},
                                "auth": {"rpcCodec": "msgpack-v1"}}), domain.loop)
    answer(pipe, 0, error=PipeError("runTarget.unavailable", "no registry", False))
    with pytest.raises(ConnectionRefusedError, match="^Native run-target projection is unavailable$"):
        admission.result(30)
    assert "[ui_ipc] rejecting native sid=n1: run-target projection unavailable:" in capsys.readouterr().out
    assert routes_emits(sockets) == []


@pytest.mark.parametrize("bad", [[], {"dto": "RunTargetRouteSet", "version": 1, "groups": []},
                                 {"dto": "RunTargetRouteProjection", "version": 2, "groups": []},
                                 {"dto": "RunTargetRouteProjection", "version": 1}])
def test_a_malformed_projection_is_never_published(domain, monkeypatch, pipe, bad):
    sockets = UiSockets(domain, monkeypatch)
    change = asyncio.run_coroutine_threadsafe(run_target_service._publish_run_target_routes_best_effort(), domain.loop)
    answer(pipe, 0, bad)
    change.result(30)  # best effort: swallowed
    assert routes_emits(sockets) == []
