"""The velmor hub beside a live code-app worker: the worker's standard input and output carry the
server's MessagePack pipe, so a tail of its shell reads the log without taking the pipe's bytes, and
input from the hub (HTTP route, zez.shell.input) is refused while the worker goes on working."""

import threading

import pytest
import requests
import socketio
from sio_client import OrderedClient

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from explorer_rpc_support import ExplorerClient
from test_explorer_rpc import BOOTSTRAP_END, activate

pytestmark = requires_worker

CLIENTS = 4
REQUESTS = 60
REFUSED = ("Input refused for shell {}: its standard input carries its app worker's pipe, which only the server "
           "writes")


@pytest.fixture
def worker_shell(debug_code_server, workdir):
    start_code_app(Api(debug_code_server))
    project = workdir / "project"
    for n in range(40):
        (project / f"file-{n:02}.txt").write_text(f"{n}\n")
    activate(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), project)
    shells = requests.get(debug_code_server.url + "/api/framework_shells", timeout=10).json()["data"]
    workers = [s for s in shells if s["is_app_worker"] and s["app_id"] == "code_zov" and s["status"] == "running"]
    assert len(workers) == 1, shells
    return workers[0]["id"]


def listings(url, client_id, answers):
    """One explorer client's listings, each asking the server on the worker's pipe; ends at the first
    one not answered."""
    client = ExplorerClient(url, f"client_explorer{client_id:06}")
    try:
        client.wait_method(BOOTSTRAP_END)
        for _ in range(REQUESTS):
            try:
                answers.append(client.request("explorer.list", {"path": "."}))
            except socketio.exceptions.TimeoutError:
                answers.append({"error": "no answer"})
                return
    finally:
        client.close()


def pipe_failures(server):
    return [line for line in server.lines if "pipe bridge stopped" in line]


def test_tails_during_traffic_take_no_byte_of_the_pipe(debug_code_server, worker_shell):
    url = debug_code_server.url
    done = threading.Event()
    tails = []

    def tail_all_along():
        while not done.is_set():
            for query in ("", "?stream=stdout&drain_timeout_ms=200", "?stream=both&bytes=64"):
                tails.append(requests.get(f"{url}/api/framework_shells/logs/{worker_shell}/tail{query}", timeout=30))

    tailer = threading.Thread(target=tail_all_along)
    tailer.start()
    answers = [[] for _ in range(CLIENTS)]
    clients = [threading.Thread(target=listings, args=(url, n + 1, answers[n])) for n in range(CLIENTS)]
    try:
        for client in clients:
            client.start()
        for client in clients:
            client.join()
    finally:
        done.set()
        tailer.join()
    assert tails and all(t.status_code == 200 for t in tails), [t.text for t in tails if t.status_code != 200]
    assert all(t.json()["data"]["stdout"] is not None for t in tails)
    assert pipe_failures(debug_code_server) == []
    for client in answers:
        assert [a for a in client if a.get("result", {}).get("cwd") != "."] == []
        assert len(client) == REQUESTS


def zez_input(url, params):
    client = OrderedClient(reconnection=False)
    client.connect(url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                   wait_timeout=10)
    try:
        return client.call("zez_request", {"jsonrpc": "2.0", "id": "in1", "method": "zez.shell.input",
                                           "params": params}, namespace="/zez", timeout=10)
    finally:
        client.disconnect()


def test_input_from_the_hub_is_refused_and_the_worker_keeps_working(debug_code_server, worker_shell):
    url = debug_code_server.url
    refused = REFUSED.format(worker_shell)
    # End of input last: on a hub that takes it, it ends the worker.
    for body in ({"data": "x"}, {"data": "", "append_newline": True}, {"eof": True}):
        answer = requests.post(f"{url}/api/framework_shells/{worker_shell}/input", json=body, timeout=10)
        assert (answer.status_code, answer.json()) == (409, {"ok": False, "error": refused}), body
        params = {"shell_id": worker_shell, **body}
        assert zez_input(url, params) == {"jsonrpc": "2.0", "id": "in1", "error": {
            "code": 409, "message": refused, "data": {"error_code": "action_failed", "shell_id": worker_shell}}}
    answers = []
    listings(url, 1, answers)
    assert all(answer.get("result", {}).get("cwd") == "." for answer in answers)
    assert pipe_failures(debug_code_server) == []
