"""The worker's observer of the velmor hub's /zez namespace: against zov-server's own hub, and against
a stand-in hub on the npm socket.io server for what the real one never does."""

import json
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

import pytest

from apps_support import app_worker_token, wait_for
from conftest import ROOT, TOKEN, base_env, start_server
from test_velmor_hub import Hub, post_json
from worker_support import AppError, Worker, worker_env, workdir

HERE = Path(__file__).resolve().parent
SNAPSHOT = {"jsonrpc": "2.0", "id": 1, "method": "zez.dashboard.open", "params": {}}


class FakeHub:
    def __init__(self, *options):
        env = dict(os.environ, NODE_PATH=str(ROOT / "node_modules"))
        self.proc = subprocess.Popen(["node", str(HERE / "zez_fake_hub.js"), *options], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
        self.events = queue.Queue()
        first = json.loads(self.proc.stdout.readline())
        assert first["event"] == "listening", first
        self.url = f"http://127.0.0.1:{first['port']}"
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def command(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def wait_event(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            event = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            if event["event"] == name:
                return event

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def worker():
    with workdir() as d:
        w = Worker(worker_env(d, FRAMEWORK_SHELLS_SECRET="zez-test-secret"))
        w.wait_ready()
        yield w
        if w.proc.poll() is None:
            w.stop()


def fake_hub(*options):
    hub = FakeHub(*options)
    return hub


def read(worker, timeout=30):
    return worker.run("result = bridge.zez_read()", timeout=timeout)


def call(worker, epoch, request, timeout=30):
    return worker.run("result = bridge.zez_call(frame['epoch'], frame['request'])", epoch=epoch, request=request,
                      timeout=timeout)


def raised(worker, code, **fields):
    with pytest.raises(AppError) as error:
        worker.run(code, **fields)
    return error.value.text


def test_without_an_observer(worker):
    assert raised(worker, "bridge.zez_read()") == "ZEZ observer stopped"
    assert raised(worker, "bridge.zez_reconnect(1)") == "ZEZ observer stopped"
    assert raised(worker, "bridge.zez_call(1, frame['r'])", r=SNAPSHOT) == "ZEZ observer stopped"
    for url in ["HTTP://127.0.0.1:1", "ws://127.0.0.1:1", "127.0.0.1:1", ""]:
        assert raised(worker, "bridge.zez_start(frame['u'])", u=url) == "invalid ZEZ URL"
    assert worker.run("bridge.zez_stop()") is None


def test_start_twice_stop_and_a_reader_blocked_in_read(worker, tmp_path):
    hub = fake_hub("no-confirm")
    try:
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        assert raised(worker, "bridge.zez_start(frame['u'])", u=hub.url) == "ZEZ observer already started"
        # During the handshake wait: no namespace yet (the observer's thread begins generation 1 a
        # moment after the start returned; the hub never confirms, so the wait lasts its 5 s).
        deadline = time.monotonic() + 4
        while ((answer := raised(worker, "bridge.zez_call(1, frame['r'])", r=SNAPSHOT)) == "ZEZ generation disconnected"
               and time.monotonic() < deadline):
            time.sleep(0.01)
        assert answer == "ZEZ namespace disconnected"
        reading = tmp_path / "reading"
        worker.send({"op": "exec", "id": "blocked", "mark": str(reading),
                     "code": "open(frame['mark'], 'w').close()\nresult = ['returned', bridge.zez_read()]"})
        wait_for(reading.exists, timeout=30)
        time.sleep(0.5)  # from the mark into the read
        worker.run("bridge.zez_stop()")
        assert worker.run("result = 'probe'") == "probe"
        # The blocked read came back with None.
        deadline = time.monotonic() + 10
        while "blocked" not in worker._replies:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert worker._replies.pop("blocked")["result"] == ["returned", None]
        assert raised(worker, "bridge.zez_read()") == "ZEZ observer stopped"
    finally:
        hub.close()


def test_connect_snapshot_notifications_and_stale_epochs(worker):
    hub = fake_hub()
    try:
        worker.run("bridge.zez_start(frame['u'] + '/zez_ws/socket.io//')", u=hub.url)
        assert read(worker) == {"event": "connect", "epoch": 1}
        connect = hub.wait_event("connect")
        assert connect["auth"] == {}  # a dashboard client sends no auth payload
        # The worker's own token, as the server's hub path takes it.
        assert connect["authorization"] == "Bearer " + TOKEN
        assert call(worker, 1, SNAPSHOT) == {"jsonrpc": "2.0", "id": 1,
                                             "result": {"accepted": True, "state": {"shells": []}}}
        notification = {"jsonrpc": "2.0", "method": "zez.shell.spawned", "params": {"shell": {"id": "s1"}}}
        hub.command(op="notify", args=[notification])
        assert read(worker) == {"event": "notification", "epoch": 1, "data": notification}
        logs = {"jsonrpc": "2.0", "id": 2, "method": "zez.logs.open", "params": {"shell_id": "s1"}}
        assert call(worker, 1, logs)["result"] == {"accepted": True}
        for method in ["zez.logs.close", "zez.logs.truncate", "zez.shell.create", 7, None]:
            request = {"jsonrpc": "2.0", "id": 3, "method": method, "params": {"shell_id": "s1"}}
            assert raised(worker, "bridge.zez_call(1, frame['r'])", r=request) == "unsupported ZEZ observer method"
        again = {"jsonrpc": "2.0", "id": 4, "method": "zez.logs.open", "params": {"shell_id": "s2"}}
        assert call(worker, 1, again)["result"] == {"accepted": True}
        # None of the refused requests reached the hub.
        seen = [hub.wait_event("request")["request"]]
        while seen[-1]["id"] != 4:
            seen.append(hub.wait_event("request")["request"])
        assert [(r["method"], r["id"]) for r in seen] == [
            ("zez.dashboard.open", 1), ("zez.logs.open", 2), ("zez.logs.open", 4)]
        assert raised(worker, "bridge.zez_call(1, {'method': 'zez.logs.open', 'p': b'x'})") == \
            "invalid type: byte array, expected any valid JSON value"
        # A reconnect the app asks for: disconnect item, then the next epoch.
        worker.run("bridge.zez_reconnect(1)")
        assert read(worker) == {"event": "disconnect", "epoch": 1, "data": "ZEZ snapshot failed; reconnect required"}
        worker.run("bridge.zez_reconnect(1)")  # an old epoch: nothing happens
        assert read(worker) == {"event": "connect", "epoch": 2}
        assert raised(worker, "bridge.zez_call(1, frame['r'])", r=SNAPSHOT) == "ZEZ generation disconnected"
        assert call(worker, 2, SNAPSHOT)["result"]["state"]["shells"] == []
        # A notification with two arguments, then one with bytes, each fails its generation.
        hub.command(op="notify", args=[{"a": 1}, {"b": 2}])
        assert read(worker) == {"event": "disconnect", "epoch": 2, "data": "ZEZ requires one JSON event argument"}
        assert read(worker) == {"event": "connect", "epoch": 3}
        hub.command(op="notify", args=[{"data": {"$binary": "AAE="}}])
        assert read(worker) == {"event": "disconnect", "epoch": 3, "data": "ZEZ requires one JSON event argument"}
        assert read(worker) == {"event": "connect", "epoch": 4}
        # The hub ends the connection.
        hub.command(op="disconnect_all")
        assert read(worker) == {"event": "disconnect", "epoch": 4, "data": "ZEZ disconnected"}
        assert read(worker) == {"event": "connect", "epoch": 5}
        worker.run("bridge.zez_stop()")
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        assert read(worker) == {"event": "connect", "epoch": 1}
    finally:
        hub.close()


def estimate(value):
    if isinstance(value, str):
        return 32 + len(value.encode())
    if isinstance(value, list):
        return 32 + sum(estimate(v) for v in value)
    if isinstance(value, dict):
        return 32 + sum(64 + len(k.encode()) + estimate(v) for k, v in value.items())
    return 32


def test_request_size_bound(worker):
    hub = fake_hub()
    try:
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        assert read(worker)["event"] == "connect"
        request = {"jsonrpc": "2.0", "id": 1, "method": "zez.logs.open", "params": {"pad": ""}}
        request["params"]["pad"] = "x" * (65536 - estimate(request))
        assert estimate(request) == 65536
        assert call(worker, 1, request)["result"] == {"accepted": True}
        request["params"]["pad"] += "x"
        assert raised(worker, "bridge.zez_call(1, frame['r'])", r=request) == "ZEZ request too large"
    finally:
        hub.close()


def taken_in(worker, hub):
    """Waits until the observer has taken in all the hub has sent: the hub answers a call on the same
    connection, after what it emitted before."""
    hub.wait_event("sent")
    assert call(worker, 1, SNAPSHOT)["result"]["accepted"] is True


def test_the_queue_bounds(worker):
    hub = fake_hub()
    try:
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        hub.wait_event("connect")
        time.sleep(0.3)
        # The connect item and 257 notifications, nobody having read: the last two find no room and
        # are counted in one overflow item; the connection goes on.
        hub.command(op="notify_many", count=257, size=10)
        taken_in(worker, hub)
        assert read(worker) == {"event": "connect", "epoch": 1}
        assert [read(worker)["data"]["params"]["i"] for _ in range(255)] == list(range(255))
        assert read(worker) == {"event": "overflow", "epoch": 1, "data": 2}
        chunk = {"jsonrpc": "2.0", "method": "zez.logs.chunk", "params": {"shell_id": "s1", "stream": "stdout"}}
        for text in ["one ", "two ", "three"]:
            hub.command(op="notify", args=[{**chunk, "params": {**chunk["params"], "chunk": text}}])
        hub.command(op="notify_many", count=1, size=0)
        taken_in(worker, hub)
        # Unread chunks of one shell's stream join; the next notification comes after them.
        assert read(worker) == {"event": "notification", "epoch": 1,
                                "data": {**chunk, "params": {**chunk["params"], "chunk": "one two three"}}}
        assert read(worker)["data"]["params"] == {"i": 0, "pad": ""}
        # Two of 5 MiB: the second is past the queue's byte bound.
        hub.command(op="notify_many", count=2, size=5 << 20)
        taken_in(worker, hub)
        assert len(read(worker)["data"]["params"]["pad"]) == 5 << 20
        assert read(worker) == {"event": "overflow", "epoch": 1, "data": 1}
        # One notification estimated above 8 MiB fails its generation.
        hub.command(op="notify_many", count=1, size=8_388_608)
        assert read(worker) == {"event": "disconnect", "epoch": 1, "data": "ZEZ event exceeds observer byte limit"}
        assert read(worker) == {"event": "connect", "epoch": 2}
    finally:
        hub.close()


def test_a_hub_that_never_confirms_the_namespace(worker):
    hub = fake_hub("no-confirm")
    try:
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        assert read(worker) == {"event": "disconnect", "epoch": 1, "data": "ZEZ namespace handshake timed out"}
    finally:
        hub.close()


def test_late_acknowledgements_and_the_call_capacity(worker):
    hub = fake_hub("ack-delay=11000")
    try:
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        assert read(worker)["event"] == "connect"
        outcomes = worker.run("""
import threading
outcomes = []
lock = threading.Lock()
def one():
    try:
        bridge.zez_call(1, frame['r'])
        text = 'answered'
    except RuntimeError as error:
        text = str(error)
    with lock:
        outcomes.append(text)
threads = [threading.Thread(target=one) for _ in range(16)]
for t in threads:
    t.start()
import time
time.sleep(1)
one()
for t in threads:
    t.join()
result = outcomes
""", timeout=60, r=SNAPSHOT)
        assert outcomes[0] == "ZEZ request capacity exceeded"
        assert outcomes[1:] == ["ZEZ acknowledgement timed out"] * 16
    finally:
        hub.close()


@pytest.mark.parametrize("options, outcome", [
    (["snapshot={\"accepted\":true,\"state\":{}}"], "ZEZ snapshot missing authoritative shells"),
    (["snapshot={\"accepted\":true,\"state\":{\"shells\":{}}}"], "ZEZ snapshot missing authoritative shells"),
    (["error={\"code\":-32602,\"message\":\"bad\"}"], {"jsonrpc": "2.0", "id": 1, "error": {"code": -32602, "message": "bad"}}),
])
def test_snapshot_replies(worker, options, outcome):
    hub = fake_hub(*options)
    try:
        worker.run("bridge.zez_start(frame['u'])", u=hub.url)
        assert read(worker)["event"] == "connect"
        if isinstance(outcome, str):
            assert raised(worker, "bridge.zez_call(1, frame['r'])", r=SNAPSHOT) == outcome
        else:
            assert call(worker, 1, SNAPSHOT) == outcome
        # A logs request is never checked.
        logs = {"jsonrpc": "2.0", "id": 2, "method": "zez.logs.open", "params": {"shell_id": "x"}}
        assert call(worker, 1, logs)["result"] == {"accepted": True}
    finally:
        hub.close()


def test_with_the_servers_own_hub():
    with workdir() as d:
        d = Path(d)
        (d / "home").mkdir()
        (d / "project").mkdir()
        env = base_env(d / "home")
        env["ZOV_SERVER_PORT"] = "0"
        server = start_server(env, d / "project")
        try:
            hub = Hub(server, d)
            (d / "worker").mkdir()
            # As the server launches it: the hub's runtime, no secret, and a token of its own.
            worker_token = app_worker_token(d / "home", "code_zov")
            worker = Worker(worker_env(d / "worker", FRAMEWORK_SHELLS_RUNTIME_ID=hub.runtime_id,
                                       ZV_APP_WORKER_TOKEN=worker_token))
            worker.wait_ready()
            worker.run("bridge.zez_start(frame['u'])", u=hub.url)
            items = [read(worker)]
            assert items[0] == {"event": "connect", "epoch": 1}
            snapshot = call(worker, 1, SNAPSHOT)
            assert snapshot["result"]["accepted"] is True and snapshot["result"]["state"]["shells"] == []
            status, reply = post_json(hub, "/api/framework_shells",
                                      {"command": ["sh", "-c", "for i in 1 2 3; do echo line$i; sleep 0.2; done; sleep 30"],
                                       "backend": "pipe", "label": "zez-observed"})
            assert status == 200, reply
            shell_id = reply["data"]["id"]
            while True:
                item = read(worker)
                items.append(item)
                if item["event"] == "notification" and item["data"]["method"] == "zez.shell.spawned":
                    assert item["data"]["params"]["shell"]["id"] == shell_id
                    break
            opened = call(worker, 1, {"jsonrpc": "2.0", "id": 2, "method": "zez.logs.open",
                                      "params": {"shell_id": shell_id}})
            assert "result" in opened, opened
            refused = call(worker, 1, {"jsonrpc": "2.0", "id": 3, "method": "zez.logs.open", "params": {}})["error"]
            assert (refused["code"], refused["message"]) == (-32602, "shell_id is required")
            while True:
                item = read(worker)
                items.append(item)
                if item["event"] == "notification" and item["data"]["method"].startswith("zez.logs."):
                    break
            # The tokens are in no item and in no line.
            for token in (hub.token, worker_token):
                assert token not in json.dumps(items)
                assert token not in worker.stderr
            # The hub goes away: the generation fails, and every later attempt has the next epoch.
            server.stop()
            disconnect = read(worker)
            assert disconnect["event"] == "disconnect" and disconnect["epoch"] == 1
            epochs = [read(worker)["epoch"] for _ in range(2)]
            assert epochs == [2, 3]
            worker.stop()
        finally:
            if server.proc.poll() is None:
                server.stop()
