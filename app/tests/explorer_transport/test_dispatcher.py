import asyncio

import pytest

from app.apps.code_zov import explorer_runtime, socketio_gateway
from app.apps.code_zov.explorer.services import job_tracking, session_bootstrap

AUTH = {"rpcCodec": "msgpack-v1"}
ENVIRON = {"QUERY_STRING": "client_instance_id=client_0123456789ab"}


@pytest.fixture(autouse=True)
def data_home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))


@pytest.fixture
def namespace(bridge, domain):
    handler = socketio_gateway.CODE_ZOV_SIO.namespace_handlers["/rpc/explorer"]
    yield handler
    for sid in list(handler.rpc_sockets):
        domain.run(handler.on_disconnect(sid, "test end"))


@pytest.fixture
def held_replay(monkeypatch):
    """The replay waits until cancelled, so the test sees what a live session holds."""
    started, cancelled = [], []

    async def replay(**fields):
        started.append(fields)
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.append(fields)
            raise
    monkeypatch.setattr(session_bootstrap, "replay_explorer_session_bootstrap", replay)
    return started, cancelled


def test_a_failure_after_registration_leaves_nothing_registered(domain, namespace, register, monkeypatch, tmp_path):
    async def broken(**options):
        raise RuntimeError("no pipe")
    monkeypatch.setattr(job_tracking, "start_job_tracking", broken)
    with pytest.raises(RuntimeError, match="no pipe"):
        domain.run(namespace.on_connect("s1", ENVIRON, AUTH))
    assert namespace.dispatchers == {} and namespace.rpc_sockets == {}
    assert register.active_connections == {} and register.ws_project_map == {}
    assert register.pulse_task is None


def test_a_session_lives_from_connect_to_disconnect(domain, namespace, register, held_replay, monkeypatch, tmp_path):
    started, cancelled = held_replay
    stopped = []

    async def start(**options):
        return "tracking"

    async def stop(runtime):
        stopped.append(runtime)
    monkeypatch.setattr(job_tracking, "start_job_tracking", start)
    monkeypatch.setattr(job_tracking, "stop_job_tracking", stop)
    monkeypatch.setattr(explorer_runtime.file_ops, "get_project_root", lambda: tmp_path)
    domain.run(namespace.on_connect("s1", ENVIRON, AUTH))
    domain.settle()
    shim = namespace.rpc_sockets["s1"]
    assert register.ws_project_map == {shim: str(tmp_path)} and register.pulse_task is not None
    assert started[0]["client_instance_id"] == "client_0123456789ab"
    assert started[0]["project_root"] == tmp_path and started[0]["was_new_sidecar"] is True
    domain.run(namespace.on_disconnect("s1", "transport close"))
    assert cancelled and stopped == ["tracking"]
    assert register.active_connections == {} and register.pulse_task is None


def test_each_request_is_answered_before_the_dispatch_returns(domain, namespace, register, held_replay,
                                                              monkeypatch, tmp_path):
    monkeypatch.setattr(explorer_runtime.file_ops, "get_project_root", lambda: tmp_path)

    async def none(**options):
        return None
    monkeypatch.setattr(job_tracking, "start_job_tracking", none)
    domain.run(namespace.on_connect("s1", ENVIRON, AUTH))
    dispatcher, shim = namespace.dispatchers["s1"], namespace.rpc_sockets["s1"]

    async def dispatch(params):
        waiter = shim.open_request("r")
        try:
            await dispatcher.dispatch_message("review_list", params, "r")
        except Exception as error:
            return "raised", str(error), waiter.done()
        return "answered", waiter.result() if waiter.done() else "pending"
    assert domain.run(dispatch({})) == ("answered", {"kind": "result", "result": {"entries": []}})
    assert domain.run(dispatch({"lightweight": "yes"})) == (
        "raised", "invalid params: lightweight must be true or false", False)
