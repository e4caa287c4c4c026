"""Hundreds of npm socket.io-client connections held at once through zov-server's app proxy to the
code app's real worker: each admitted and answered, and nothing held on either side once they are
gone. The worker lets at most 16 connects and 64 events into the app at a time: later connects wait
their turn, later events are refused at once, so the clients keep fewer events than that in flight."""

import json
import os
import queue
import subprocess
import threading
from pathlib import Path

import pytest
from apps_support import Api, start_apps_server, wait_for
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ui_ipc_support import SIO_PATH

pytestmark = requires_worker

HERE = Path(__file__).resolve().parent
CLIENTS = 250
WINDOW = 8
WAIT = 120
TCP_TIME_WAIT = "06"
TCP_CLOSE_WAIT = "08"
TCP_LISTEN = "0A"


@pytest.fixture
def code_app(server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    make_active_project(server_env, project)
    # Runtime debugging on: the server then logs each bridge's start-up, as in the sidebar tests.
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_RUNTIME_DEBUG="1",
               ZOV_RUNTIME_HOME=str(workdir / "runtime"))
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    api = Api(server)
    start_code_app(api)
    server.project = project
    server.worker_port = api.running()["code_zov"]["port"]
    yield server
    if server.proc.poll() is None:
        server.stop()


class Clients:
    """The node clients' process: its JSON lines one at a time; a line on its stdin closes them all."""

    def __init__(self, server, transport, count, window):
        params = json.dumps({"path": str(server.project)})
        self.proc = subprocess.Popen(
            ["node", str(HERE / "many_sio_clients.js"), server.url, SIO_PATH, transport, str(count), str(window),
             "sidebar.project.lookup", params],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
        self.lines = queue.Queue()
        # A reader thread, so that a client stuck for good fails the test rather than hangs it.
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout], daemon=True).start()

    def next(self):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            self.kill()
            raise AssertionError(f"no line from the node clients: {self.proc.stderr.read()[-2000:]}") from None
        return json.loads(line)

    def close(self):
        self.proc.stdin.write("close\n")
        self.proc.stdin.flush()
        closed = self.next()
        self.proc.wait(timeout=30)
        return closed

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def tcp_connections():
    """(local port, remote port, state) of every IPv4 TCP socket on the machine but those in
    TIME-WAIT, which hold no descriptor."""
    found = []
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        local, remote, state = line.split()[1:4]
        if state != TCP_TIME_WAIT:
            found.append((int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16), state))
    return found


def held_after_clients_left(server):
    """Both ends of every connection between the server and the worker, and the server's
    connections whose peer has closed them."""
    return [c for c in tcp_connections() if c[1] == server.worker_port
            or (c[0] == server.worker_port and c[2] != TCP_LISTEN) or (c[0] == server.port and c[2] == TCP_CLOSE_WAIT)]


@pytest.mark.parametrize("transport", ["websocket", "polling"])
def test_hundreds_of_clients_are_admitted_answered_and_leave_nothing_held(code_app, transport):
    clients = Clients(code_app, transport, CLIENTS, WINDOW)
    try:
        assert clients.next() == {"connected": CLIENTS, "refused": []}
        assert clients.next() == {"acked": CLIENTS, "wrong": []}
        if transport == "websocket":
            # every switched connection is bridged on an upstream connection of its own
            assert sum(c[1] == code_app.worker_port for c in tcp_connections()) >= CLIENTS
        assert clients.close() == {"closed": CLIENTS}
    finally:
        clients.kill()
    # Kept-alive upstream connections of the polling requests are closed once idle.
    assert wait_for(lambda: held_after_clients_left(code_app) == [], timeout=30)
    # and the worker still admits and answers a new one
    again = Clients(code_app, transport, 1, 1)
    try:
        assert again.next() == {"connected": 1, "refused": []}
        assert again.next() == {"acked": 1, "wrong": []}
    finally:
        again.kill()


def test_connects_past_the_workers_connect_lane_wait_their_turn_and_are_all_admitted(code_app):
    clients = Clients(code_app, "websocket", CLIENTS, CLIENTS)
    try:
        assert clients.next() == {"connected": CLIENTS, "refused": []}
        assert clients.next() == {"acked": CLIENTS, "wrong": []}
        clients.close()
    finally:
        clients.kill()
    assert wait_for(lambda: held_after_clients_left(code_app) == [], timeout=30)
