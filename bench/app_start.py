#!/usr/bin/python3
"""App start as the user feels it: from POST /api/apps/{id}/start to the pipe app_readiness_changed
on /api/apps/events, beside spawning the same worker command directly until its readiness frame.

Run by hand: bench/app_start.py [rounds]   (ZOV_SERVER_BIN picks the server binary)
"""

import json
import os
import re
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack
import requests

ROOT = Path(__file__).resolve().parents[1]
SERVER = Path(os.environ.get("ZOV_SERVER_BIN", ROOT / "build" / "server" / "zov-server"))
WORKER = ROOT / "tests" / "e2e" / "app_worker.py"
STARTED = re.compile(r"starting ZOV framework server bind_addresses=\[\"?[0-9.]+:(\d+)")
COMMAND = ["/usr/bin/python3", str(WORKER)]
# The server takes this connection token; every request here sends it.
TOKEN = secrets.token_hex(32)
AUTH = {"Authorization": "Bearer " + TOKEN}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def direct_start():
    """The worker spawned here on pipes; seconds until its readiness frame is read."""
    env = dict(os.environ, ZV_APP_WORKER_PORT=str(free_port()), TEST_READINESS="pipe")
    began = time.monotonic()
    proc = subprocess.Popen(COMMAND, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    unpacker = msgpack.Unpacker(raw=False)
    try:
        while True:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("worker ended before its readiness frame")
            unpacker.feed(chunk)
            for envelope in unpacker:
                if envelope.get("method") == "app.readiness":
                    return time.monotonic() - began
    finally:
        proc.kill()
        proc.wait()


class Events:
    """/api/apps/events on a thread; app_readiness_changed events land in a list with their time."""

    def __init__(self, url):
        self.ready = []
        self.cond = threading.Condition()
        self.response = requests.get(url + "/api/apps/events", headers=AUTH, stream=True, timeout=(10, None))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        event = None
        for line in self.response.iter_lines(decode_unicode=True):
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: ") and event == "app_readiness_changed":
                with self.cond:
                    self.ready.append((time.monotonic(), json.loads(line[6:])))
                    self.cond.notify_all()

    def wait_ready(self, shell_id, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, payload in self.ready:
                    if payload["readiness"]["shell_id"] == shell_id:
                        return when
                if not self.cond.wait(max(0.0, deadline - time.monotonic())):
                    raise RuntimeError("no readiness from the worker")


def server_start(url, events):
    began = time.monotonic()
    response = requests.post(url + "/api/apps/bench/start", headers=AUTH, timeout=30)
    response.raise_for_status()
    shell_id = response.json()["data"]["shell_id"]
    ready_at = events.wait_ready(shell_id)
    requests.post(url + "/api/apps/bench/quit", headers=AUTH, timeout=30).raise_for_status()
    return ready_at - began


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    work = Path(tempfile.mkdtemp(prefix="zov-bench-app-start-"))
    try:
        app = work / "apps" / "bench"
        (app / "shellspec").mkdir(parents=True)
        (app / "manifest.json").write_text(json.dumps(
            {"id": "bench", "readiness_support": "pipe", "entrypoints": {"backend_blueprint": "main.py"}}))
        (app / "shellspec" / "app_worker.yaml").write_text(
            "shells:\n  app-worker:\n    backend: pipe\n"
            f"    command: {json.dumps(COMMAND)}\n"
            "    env:\n      ZV_APP_WORKER_PORT: \"${free_port}\"\n      TEST_READINESS: pipe\n")
        (work / "home").mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_", "XDG_"))}
        env.update(HOME=str(work / "home"), NO_COLOR="1", ZOV_SERVER_PORT="0", ZOV_SERVER_TOKEN=TOKEN,
                   ZOV_SERVER_APP_ROOTS=str(work / "apps"), SPDLOG_LEVEL="warn,zov_server=info")
        server = subprocess.Popen([str(SERVER)], env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        try:
            port = None
            for line in server.stdout:
                match = STARTED.search(line)
                if match:
                    port = int(match.group(1))
                    break
            if port is None:
                raise RuntimeError("the server did not start")
            threading.Thread(target=lambda: shutil.copyfileobj(server.stdout, open(os.devnull, "w")),
                             daemon=True).start()
            url = f"http://127.0.0.1:{port}"
            events = Events(url)
            server_start(url, events)  # warm-up: the first launch pays for cold caches
            direct_start()
            through_server, direct = [], []
            for _ in range(rounds):
                through_server.append(server_start(url, events))
                direct.append(direct_start())
        finally:
            server.terminate()
            server.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    s, d = statistics.median(through_server), statistics.median(direct)
    print(f"rounds: {rounds}")
    print(f"start to readiness through the server: median {s * 1000:.1f} ms "
          f"(p90 {sorted(through_server)[int(rounds * 0.9) - 1] * 1000:.1f} ms)")
    print(f"spawning the worker directly:          median {d * 1000:.1f} ms "
          f"(p90 {sorted(direct)[int(rounds * 0.9) - 1] * 1000:.1f} ms)")
    print(f"ratio {s / d:.2f}, overhead {(s - d) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
