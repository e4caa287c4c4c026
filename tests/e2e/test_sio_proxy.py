"""socket.io through a declared public path: a Node socket.io back end started as the app worker,
reached by npm socket.io-client and python3-socketio through the server."""

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest
import requests
from sio_client import OrderedClient

from apps_support import Api, kill_pid, pid_alive, start_apps_server, velmor_records, wait_for, write_app
from conftest import ROOT

HERE = Path(__file__).resolve().parent
PUBLIC = "/api/app/chat/socket.io"


@pytest.fixture
def chat(server_env, workdir):
    root = workdir / "apps"
    root.mkdir()
    write_app(root, "chat", {"id": "chat", "sio_service": {"routes": [{"id": "main"}]}},
              worker={"backend": "proc", "command": ["/usr/bin/node", str(HERE / "sio_app_server.js")],
                      "env": {"ZV_APP_WORKER_PORT": "${free_port}"}})
    srv = start_apps_server(server_env, workdir / "project", [root])
    api = Api(srv)
    api.data(api.post("/api/apps/chat/start"))
    # Node loading socket.io alone takes seconds on a loaded machine; nothing tells when it listens.
    wait_for(lambda: requests.get(srv.url + "/api/app/chat/ready", timeout=10).status_code == 200, timeout=60)
    yield srv
    if srv.proc.poll() is None:
        srv.stop()
    for record in velmor_records(server_env["HOME"]):
        if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
            kill_pid(record["pid"])


def node_client(srv, scenario, transports):
    out = subprocess.run(["/usr/bin/node", str(HERE / "sio_proxy_clients.js"), scenario, srv.url, PUBLIC + "/",
                          json.dumps(transports)], capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("transports, final", [
    (["polling"], "polling"), (["websocket"], "websocket"), (["polling", "websocket"], "websocket")])
def test_node_client_through_the_public_path(chat, transports, final):
    out = node_client(chat, "exchange", transports)
    assert out["transport"] == final
    assert out["echo"] == ["héllo", 2, {"three": [3]}]
    assert out["binary"] == [0, 1, 2, 255]
    assert out["answered"] == ["reply to q1"]


@pytest.mark.parametrize("transports", [["polling"], ["websocket"], ["polling", "websocket"]])
def test_python_client_through_the_public_path(chat, transports):
    client = OrderedClient(reconnection=False)
    client.connect(chat.url, socketio_path=PUBLIC, transports=transports, wait_timeout=10)
    try:
        assert client.call("echo", ("text", 1, b"\x00\xff"), timeout=10) == ("text", 1, b"\x00\xff")
        questions = []

        @client.on("question")
        def question(value):
            questions.append(value)
            return "python says " + value

        answers = []
        client.on("answer", lambda reply: answers.append(reply))
        client.call("ask", "q2", timeout=10)
        wait_for(lambda: answers)
        assert questions == ["q2"] and answers == [["python says q2"]]
        if len(transports) == 2:
            wait_for(lambda: client.transport() == "websocket")
    finally:
        client.disconnect()


def test_reconnection_after_the_worker_is_killed_and_started_again(chat):
    proc = subprocess.Popen(["/usr/bin/node", str(HERE / "sio_proxy_clients.js"), "reconnect", chat.url, PUBLIC + "/",
                             json.dumps(["polling", "websocket"])], stdout=subprocess.PIPE, text=True, cwd=ROOT)
    try:
        first = json.loads(proc.stdout.readline())["first"]
        os.kill(first, signal.SIGKILL)
        api = Api(chat)
        wait_for(lambda: "chat" not in api.running())
        api.data(api.post("/api/apps/chat/start"))
        second = json.loads(proc.stdout.readline())["second"]
        assert second != first
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
