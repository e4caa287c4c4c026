"""The code app inside the real code-zov-worker: its pipe on the worker's standard input and output,
spoken with python3-msgpack as the server would. Skipped when the worker is not built."""

import os
import signal
import subprocess
import threading
import time
import uuid
from pathlib import Path

import msgpack
import pytest
import requests

import worker_support

ROOT = Path(__file__).resolve().parents[2]
WORKER_BIN = Path(os.environ.get("ZOV_WORKER_BIN", worker_support.WORKER_BIN))
WAIT = 60

pytestmark = pytest.mark.skipif(not os.access(WORKER_BIN, os.X_OK), reason="code-zov-worker is not built")


def request(method, id=None, **fields):
    id = id or uuid.uuid4().hex
    value = {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "request", "id": id, "correlationId": id,
             "method": method, "originNid": 1, "originName": "framework.tarnik"}
    value.update(fields)
    return value


class Worker:
    """code-zov-worker over the repository, its frames read on a thread of their own."""

    def __init__(self, tmp_path, **env):
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_", "XDG_", "CODE_ZOV_"))}
        full_env.update({
            "HOME": str(tmp_path / "home"), "ZOV_DATA_HOME": str(tmp_path / "data"),
            "ZOV_CONFIG_HOME": str(tmp_path / "config"), "ZOV_CACHE_HOME": str(tmp_path / "cache"),
            "ZOV_RUNTIME_HOME": str(tmp_path / "runtime"), "ZV_APP_ID": "code_zov", "ZOV_RUNTIME_DEBUG": "0",
            # The worker's own token, as the server gives it; the test run's, which the clients carry.
            "ZV_APP_WORKER_TOKEN": worker_support.TOKEN,
        })
        full_env.update(env)
        (tmp_path / "home").mkdir(exist_ok=True)
        self.proc = subprocess.Popen([str(WORKER_BIN), str(ROOT), "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.frames = []
        self.changed = threading.Condition()
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read(self):
        unpacker = msgpack.Unpacker(raw=False)
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            unpacker.feed(chunk)
            for value in unpacker:
                with self.changed:
                    self.frames.append(value)
                    self.changed.notify_all()

    def _read_stderr(self):
        while chunk := os.read(self.proc.stderr.fileno(), 65536):
            self.stderr += chunk

    def send(self, value):
        self.proc.stdin.write(msgpack.packb(value))
        self.proc.stdin.flush()

    def wait_for(self, test, timeout=WAIT):
        with self.changed:
            assert self.changed.wait_for(lambda: any(test(f) for f in self.frames), timeout), (
                self.frames, self.stderr.decode(errors="replace"))
            return next(f for f in self.frames if test(f))

    def reply_to(self, id):
        return self.wait_for(lambda f: f.get("id") == id and f.get("kind") in ("response", "error"))

    def ready(self):
        return self.wait_for(lambda f: f.get("method") == "app.readiness")

    def close(self, timeout=15):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait()
                raise
        return self.proc.returncode


@pytest.fixture
def worker(tmp_path):
    started = []

    def start(**env):
        w = Worker(tmp_path, **env)
        started.append(w)
        return w

    yield start
    for w in started:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()


def test_readiness_then_intents_answered_to_the_server(worker):
    w = worker()
    ready = w.ready()
    assert ready["kind"] == "notification"
    assert ready["params"]["status"] == "ready" and ready["params"]["phase"] == "serving"
    context = {"clientId": "c", "hostId": "h", "presentationId": "p"}
    intent = request("app.intent.deliver", opId="op-1", params={
        "context": context, "intent": "terminal.createSession", "payload": {"directory": "/"},
        "source": {"appId": "terminal", "shellId": "shell-1"}})
    w.send(intent)
    reply = w.reply_to(intent["id"])
    assert (reply["kind"], reply["correlationId"], reply["targetNid"], reply["targetName"], reply["opId"]) == (
        "error", intent["id"], 1, "framework.tarnik", "op-1")
    assert reply["error"] == {"code": "appIntent.failed", "message": "ValueError: Sidebar target client is not connected",
                              "retryable": False, "details": None}
    untrusted = request("app.intent.deliver", opId="op-2", originName="someone.else")
    w.send(untrusted)
    assert w.reply_to(untrusted["id"])["error"]["code"] == "appIntent.untrustedOrigin"
    assert w.close() == 0


FRAMES = [
    ([1, 2], "protocol.invalidFrame"),
    ({**request("x"), "kind": "shout"}, "protocol.invalidFrame"),
    ({k: v for k, v in request("x").items() if k not in ("id", "correlationId")}, "protocol.invalidFrame"),
    ({"jsonrpc": "2.0", "protocolVersion": 1, "kind": "hello", "originNid": 1, "originName": "framework.tarnik"},
     "protocol.expectedRequest"),
    (request("editor.open", id="unserved"), "protocol.methodNotFound"),
]


def test_every_frame_is_answered_once_and_the_pipe_keeps_serving(worker):
    w = worker()
    w.ready()
    for value, _ in FRAMES:
        w.send(value)
    status = request("runtime.debug.status", id="after")
    w.send(status)
    assert w.reply_to("after")["error"]["code"] == "runtimeDebug.disabled"
    time.sleep(0.3)
    errors = [f for f in w.frames if f.get("kind") == "error"]
    assert [e["error"]["code"] for e in errors] == [code for _, code in FRAMES] + ["runtimeDebug.disabled"]
    assert errors[4]["error"]["message"] == "Method not found: editor.open"
    assert w.proc.poll() is None
    assert w.close() == 0


def test_runtime_debug_sees_the_live_app(worker):
    w = worker(ZOV_RUNTIME_DEBUG="1")
    w.ready()
    probe = request("runtime.debug.eval", id="eval", params={
        "code": "import sys\nsio = sys.modules['app.apps.code_zov.socketio_gateway'].CODE_ZOV_SIO\n"
                "result = [list(sio.namespace_handlers), len(sio._sessions), sio._bridge is not None]"})
    w.send(probe)
    reply = w.reply_to("eval")
    assert reply["kind"] == "response", reply
    assert reply["result"]["value"] == [["/rpc/editor", "/rpc/explorer", "/ui_ipc", "/sidebar_ipc", "/terminal",
                                         "/documents"], 0, True]
    assert w.close() == 0


@pytest.mark.parametrize("when", ["serving", "starting"])
def test_closing_the_input_ends_the_worker(worker, when):
    w = worker()
    if when == "serving":
        w.ready()
    began = time.monotonic()
    code = w.close(timeout=15)
    assert time.monotonic() - began < 10
    assert code is not None
    if when == "serving":
        assert code == 0, w.stderr.decode(errors="replace")


def test_the_server_launches_the_code_app_and_quits_it(server_env, workdir):
    """The code app's manifest and shellspec through the server's registry and launcher: start runs
    code-zov-worker through velmor, its pipe readiness reaches the server, quit ends it."""
    from conftest import start_server

    env = dict(server_env, ZOV_SERVER_APP_ROOTS=str(ROOT / "app" / "apps"),
               PATH=f"{WORKER_BIN.parent}:{server_env['PATH']}")
    srv = start_server(env, workdir / "project")
    try:
        catalog = requests.get(srv.url + "/api/apps", timeout=10)
        if catalog.status_code == 501:
            pytest.skip("the server has no app registry yet")
        started = requests.post(srv.url + "/api/apps/code_zov/start", timeout=120)
        assert started.status_code == 200, started.text
        info = started.json()["data"]
        assert (info["app_id"], info["label"]) == ("code_zov", "app-worker:code_zov")
        deadline = time.monotonic() + WAIT
        while True:
            readiness = requests.get(srv.url + "/api/apps/code_zov/readiness", timeout=10).json()["data"]
            if readiness["status"] == "ready" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert (readiness["status"], readiness["phase"], readiness["source"]) == ("ready", "serving", "worker_pipe")
        quit_reply = requests.post(srv.url + "/api/apps/code_zov/quit", timeout=60)
        assert quit_reply.status_code == 200, quit_reply.text
        pids = quit_reply.json()["data"]["root_pids"]
        deadline = time.monotonic() + 15
        while any(os.path.exists(f"/proc/{pid}") for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert pids and not any(os.path.exists(f"/proc/{pid}") for pid in pids)
    finally:
        srv.stop()
