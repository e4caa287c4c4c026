"""The code app as users start it: the server over the repository's own app root launches the real
code-zov-worker through velmor, the worker reports itself ready over its pipe, browsers reach its
socket.io namespaces through the server, and the server's stop ends it."""

import os
import time
from pathlib import Path

import pytest
import socketio

from apps_support import Api, EventStream, start_apps_server
from conftest import ROOT

WORKER_DIR = ROOT / "build" / "worker"

pytestmark = pytest.mark.skipif(not os.access(WORKER_DIR / "code-zov-worker", os.X_OK),
                                reason="code-zov-worker is not built")


def workers_of(server_pid):
    """Pids of the code-zov-worker processes that are children of the server."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            exe = os.readlink(entry / "exe")
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if parent == server_pid and exe.endswith("/code-zov-worker"):
            found.append(int(entry.name))
    return found


@pytest.fixture
def code_server(server_env):
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    srv = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    yield srv
    if srv.proc.poll() is None:
        srv.stop()


def test_the_server_launches_the_code_app_and_ends_it_at_the_stop(code_server):
    api = Api(code_server)
    events = EventStream(code_server, "code_zov")
    assert events.next()[0] == "apps_snapshot"

    started = api.data(api.post("/api/apps/code_zov/start", json={}))
    assert started["app_id"] == "code_zov" and started["name"] == "Code"
    assert started["readiness"]["status"] == "starting"
    start_code_app(api)
    readiness = api.readiness("code_zov")
    assert readiness["source"] == "worker_pipe" and readiness["shell_id"] == started["shell_id"]
    assert api.running()["code_zov"]["port"] == started["port"]
    # The browsers' event stream saw the worker come up and become ready.
    kinds = []
    while (item := events.next())[0] != "app_readiness_changed":
        kinds.append(item[0])
    assert "app_running_changed" in kinds
    assert item[1] == {"app_id": "code_zov", "readiness": readiness}

    # A second start finds the running worker instead of making another.
    again = api.data(api.post("/api/apps/code_zov/start", json={}))
    assert again["shell_id"] == started["shell_id"]
    workers = workers_of(code_server.proc.pid)
    assert len(workers) == 1

    code, _ = code_server.stop()
    assert code == 0
    assert not any(Path(f"/proc/{pid}").exists() for pid in workers)


NAMESPACES = {"/rpc/editor": {"rpcCodec": "msgpack-v1"}, "/rpc/explorer": {"rpcCodec": "msgpack-v1"},
              "/ui_ipc": {"rpcCodec": "msgpack-v1"}, "/sidebar_ipc": None, "/terminal": None}


def start_code_app(api):
    api.data(api.post("/api/apps/code_zov/start", json={}))
    deadline = time.monotonic() + 60
    while api.readiness("code_zov")["status"] != "ready":
        assert time.monotonic() < deadline, api.readiness("code_zov")
        time.sleep(0.2)


def test_the_five_namespaces_through_the_server(code_server):
    start_code_app(Api(code_server))
    # Every namespace on the declared path and on an alias, over both transports.
    for path in ("/api/app/code_zov/socket.io", "/api/app/code_zov/terminal_ws/socket.io"):
        for namespace, auth in NAMESPACES.items():
            for transport in ("polling", "websocket"):
                client = socketio.Client(reconnection=False)
                client.connect(code_server.url, namespaces=[namespace], socketio_path=path,
                               transports=[transport], auth=auth, wait_timeout=20)
                assert client.get_sid(namespace), (path, namespace, transport)
                client.disconnect()
    # An rpc namespace without a codec is refused by the worker.
    with pytest.raises(socketio.exceptions.ConnectionError):
        socketio.Client(reconnection=False).connect(code_server.url, namespaces=["/rpc/explorer"],
                                                    socketio_path="/api/app/code_zov/socket.io",
                                                    transports=["websocket"], wait_timeout=20)
