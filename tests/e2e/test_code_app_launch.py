"""The code app as users start it: the server over the repository's own app root launches the real
code-zov-worker through velmor, the worker reports itself ready over its pipe, clients (and a page of
the app in headless chromium) reach its socket.io namespaces through the server, and the app's quit or
the server's stop ends it."""

import http.client
import json
import os
import signal
import socket
import subprocess
from pathlib import Path

import pytest
import socketio
from sio_client import OrderedClient

from apps_support import Api, EventStream, pid_alive, start_apps_server, wait_for
# The fixtures are used by name.
from code_app_support import code_server, debug_code_server  # noqa: F401
from code_app_support import NAMESPACES, WORKER_DIR, RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT, TOKEN
from worker_support import foreign_python

HERE = Path(__file__).resolve().parent
CHROMIUM = Path("/usr/bin/chromium")

pytestmark = requires_worker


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
    # Ended: a worker the server saw exit may still wait, a zombie, for init to reap it once the server is gone.
    assert not any(pid_alive(pid) for pid in workers)


def test_the_five_namespaces_through_the_server(code_server):
    start_code_app(Api(code_server))
    # Every namespace on the declared path and on an alias, over both transports.
    for path in ("/api/app/code_zov/socket.io", "/api/app/code_zov/terminal_ws/socket.io"):
        for namespace, auth in NAMESPACES.items():
            for transport in ("polling", "websocket"):
                client = OrderedClient(reconnection=False)
                client.connect(code_server.url + "?client_instance_id=client_launchtest01", namespaces=[namespace],
                               socketio_path=path,
                               transports=[transport], auth=auth, wait_timeout=20)
                assert client.get_sid(namespace), (path, namespace, transport)
                client.disconnect()
    # An rpc namespace without a codec is refused by the worker.
    with pytest.raises(socketio.exceptions.ConnectionError):
        OrderedClient(reconnection=False).connect(code_server.url, namespaces=["/rpc/explorer"],
                                                    socketio_path="/api/app/code_zov/socket.io",
                                                    transports=["websocket"], wait_timeout=20)



def test_two_polling_posts_in_flight_through_the_server_close_the_session(code_server):
    """A client sends one POST at a time; one whose body is still coming is in flight from its head
    on (the server's 100 Continue says it has the head), though the worker sees it only once whole."""
    start_code_app(Api(code_server))
    base = "/api/app/code_zov/terminal_ws/socket.io/?EIO=4&transport=polling"

    def ask(method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", code_server.port, timeout=30)
        try:
            conn.request(method, path, body=body)
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    status, opened = ask("GET", base)
    assert status == 200 and opened.startswith(b"0{"), opened
    path = base + "&sid=" + json.loads(opened[1:])["sid"]
    assert ask("POST", path, b"3") == (200, b"ok")  # one at a time: taken
    first = socket.create_connection(("127.0.0.1", code_server.port), timeout=30)
    try:
        first.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{code_server.port}\r\nAuthorization: Bearer {TOKEN}\r\n"
                      "Content-Length: 1\r\nExpect: 100-continue\r\n\r\n".encode())
        interim = b""
        while b"\r\n\r\n" not in interim and (chunk := first.recv(65536)):
            interim += chunk
        assert interim.startswith(b"HTTP/1.1 100 Continue"), interim
        assert ask("POST", path, b"3") == (400, b'{"code":3,"message":"Bad request"}')
        first.sendall(b"3")
        answer = http.client.HTTPResponse(first)
        answer.begin()
        assert answer.status == 400, answer.read()
    finally:
        first.close()
    status, body = ask("GET", path)
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})

def descendants_of(pid):
    """Pids of every live process below `pid`."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        below = children.get(todo.pop(), [])
        found += below
        todo += below
    return found


def test_a_page_of_the_app_in_chromium_reaches_the_worker_and_quit_ends_it(code_server):
    assert CHROMIUM.exists(), "chromium is installed by scripts/install-deps"
    api = Api(code_server)
    start_code_app(api)
    [worker] = workers_of(code_server.proc.pid)
    left = [worker, *descendants_of(worker)]

    out = subprocess.run(["node", str(HERE / "browser" / "code_app_page.mjs"), code_server.url + "/app/code_zov",
                          "/api/app/code_zov/socket.io", "/rpc/editor", json.dumps({"rpcCodec": "msgpack-v1"})],
                         cwd=ROOT, capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["status"] == 200 and seen["errors"] == [] and seen["failed"] == []
    assert seen["title"] == "Code"  # the app's frame, served by the worker, told the shell its title
    assert seen["appId"] == seen["rootAppId"] == "code_zov"
    for transport in ("websocket", "polling"):
        connect = seen["connects"][transport]
        assert connect.get("sid") and connect["transport"] == transport, (transport, connect)
    ws_base = "ws://127.0.0.1:%d/api/app/code_zov/socket.io/" % code_server.port
    assert seen["sockets"], seen["sockets"]
    for url in seen["sockets"]:
        base, _, query = url.partition("?")
        assert base == ws_base and {"EIO=4", "transport=websocket"} <= set(query.split("&")), url

    quit_answer = api.data(api.post("/api/apps/code_zov/quit"))
    assert quit_answer["root_pids"] == [worker]
    wait_for(lambda: not any(pid_alive(pid) for pid in left), timeout=30)
    assert api.readiness("code_zov")["status"] == "stopped"
    assert workers_of(code_server.proc.pid) == []
    code, _ = code_server.stop()
    assert code == 0


def test_readiness_and_the_catalog_follow_a_killed_worker(code_server):
    api = Api(code_server)
    start_code_app(api)
    [worker] = workers_of(code_server.proc.pid)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: api.running() == {}, timeout=30)
    wait_for(lambda: api.readiness("code_zov")["status"] == "stopped", timeout=30)
    [entry] = [e for e in api.data(api.get("/api/apps/catalog")) if e["id"] == "code_zov"]
    assert (entry.get("readiness") or {}).get("status") != "ready", entry
    # A new start reports ready again.
    start_code_app(api)
    assert api.readiness("code_zov")["source"] == "worker_pipe"


# No namespace of the app keeps a session yet, so the live app is given handlers that do: a connect
# saves one, and "hold" reads it and waits for the gate, so a client can be killed mid-event.
INSTALL_HOLDING_HANDLERS = """
import sys, types
sio = sys.modules['app.apps.code_zov.socketio_gateway'].CODE_ZOV_SIO
probe = types.SimpleNamespace(held=[], finished=[], gate=asyncio.Event())
sys.modules['zov_e2e_session_probe'] = probe
for ns in sio.namespace_handlers.values():
    async def on_connect(sid, environ, auth=None, *, ns=ns):
        await ns.save_session(sid, {'namespace': ns.namespace})
    async def on_hold(sid, data, *, ns=ns):
        session = await ns.get_session(sid)
        probe.held.append([ns.namespace, sid])
        await probe.gate.wait()
        probe.finished.append([ns.namespace, sid])
        return session['namespace']
    ns.on_connect, ns.on_hold = on_connect, on_hold
result = list(sio.namespace_handlers)
"""
STATE = """
import sys
sio = sys.modules['app.apps.code_zov.socketio_gateway'].CODE_ZOV_SIO
probe = sys.modules['zov_e2e_session_probe']
result = {'sessions': sorted(list(key) for key in sio._sessions), 'held': sorted(probe.held),
          'finished': sorted(probe.finished)}
"""
OPEN_GATE = "sys = __import__('sys'); sys.modules['zov_e2e_session_probe'].gate.set()"

# Four websocket clients drop 20 sockets at once, more than the worker's 16 permits for connects and
# disconnects, so a disconnect may have to wait for a permit.
CLIENTS = [
    ("python", "websocket"), ("python", "websocket"), ("node", "websocket"), ("node", "websocket"),
    ("python", "polling"), ("node", "polling"),
]


def start_client(kind, transport, url):
    """A client process on the five namespaces through the server's socket.io route; its sids."""
    args = [url, "/api/app/code_zov/socket.io", json.dumps([transport]), json.dumps({"rpcCodec": "msgpack-v1"}),
            *NAMESPACES]
    if kind == "python":
        command = ["/usr/bin/python3", str(HERE / "code_app_sio_client.py"), *args]
    else:
        command = ["node", str(HERE / "code_app_sio_node.js"), *args]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise AssertionError(f"{kind} client over {transport} did not connect: {proc.communicate()[1]}")
    return proc, json.loads(line)


@pytest.mark.long  # a killed polling client is noticed at its ping timeout
def test_clients_killed_mid_event_leave_no_session(debug_code_server):
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    assert debug.eval(INSTALL_HOLDING_HANDLERS) == list(NAMESPACES)

    clients = []
    try:
        for kind, transport in CLIENTS:
            clients.append(start_client(kind, transport, debug_code_server.url))
        expected = sorted([namespace, sid] for _, sids in clients for namespace, sid in sids.items())
        assert len(expected) == len(CLIENTS) * len(NAMESPACES)
        # Every client has a session in every namespace and an event being handled there.
        state = wait_for(lambda: (s := debug.eval(STATE))["held"] == expected and s, timeout=60, interval=0.2)
        assert state["sessions"] == expected and state["finished"] == []

        for proc, _ in clients:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        # The disconnects reach the app while the events are still held, and take every session. A
        # killed polling client is noticed only when its heartbeat fails (25 s + 20 s).
        state = wait_for(lambda: (s := debug.eval(STATE))["sessions"] == [] and s, timeout=120, interval=0.2)
        assert state["finished"] == []
    finally:
        for proc, _ in clients:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    # The held events end without bringing a session back.
    debug.eval(OPEN_GATE)
    state = wait_for(lambda: (s := debug.eval(STATE))["finished"] == expected and s, timeout=60, interval=0.2)
    assert state["sessions"] == []


def foreign_code_server(server_env, foreign, **extra):
    """The server of the code app with a foreign python3 first on its PATH."""
    env = dict(server_env, PATH=f"{foreign}/bin:{WORKER_DIR}:{os.environ['PATH']}", **extra)
    return start_apps_server(env, ROOT, [ROOT / "app" / "apps"])


def test_the_code_app_starts_with_a_foreign_python_first_on_path(server_env, workdir):
    server = foreign_code_server(server_env, foreign_python(workdir))
    try:
        start_code_app(Api(server))
    finally:
        server.stop()


def test_a_worker_that_cannot_start_says_why_in_its_readiness(server_env, workdir):
    foreign = foreign_python(workdir)
    server = foreign_code_server(server_env, foreign, CODE_ZOV_PYTHON_HOME=str(foreign),
                                 CODE_ZOV_PYTHON_EXECUTABLE=str(foreign / "bin" / "python3"))
    reason = "native interpreter selection: failed to get the Python codec of the filesystem encoding"
    try:
        api = Api(server)
        events = EventStream(server, "code_zov")
        assert events.next()[0] == "apps_snapshot"
        api.data(api.post("/api/apps/code_zov/start", json={}))
        while (event := events.next(60)) and event[0] != "app_readiness_changed":
            pass
        readiness = api.readiness("code_zov")
        assert event[1] == {"app_id": "code_zov", "readiness": readiness}
        assert readiness == {"app_id": "code_zov", "error": reason, "shell_id": readiness["shell_id"],
                             "status": "error"}
        assert workers_of(server.proc.pid) == []
        # Started again, it is starting again, and then says why again.
        api.data(api.post("/api/apps/code_zov/start", json={}))
        wait_for(lambda: api.readiness("code_zov")["shell_id"] != readiness["shell_id"], timeout=30)
        wait_for(lambda: api.readiness("code_zov")["status"] == "error", timeout=60)
        assert api.readiness("code_zov")["error"] == reason
    finally:
        server.stop()
