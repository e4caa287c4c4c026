"""Test apps for the app lifecycle tests: app roots with real manifests and shellspecs whose worker
is app_worker.py, a server started over them, and clients of the apps event streams."""

import hashlib
import hmac
import json
import os
import queue
import socket
import threading
import time
from pathlib import Path

import requests

from conftest import start_server

WORKER = Path(__file__).resolve().with_name("app_worker.py")


def worker_entry(backend="pipe", env=None, port=True):
    """One shellspec entry running the test worker."""
    entry_env = {}
    if port:
        entry_env["ZV_APP_WORKER_PORT"] = "${free_port}"
    entry_env.update(env or {})
    return {"backend": backend, "command": ["/usr/bin/python3", str(WORKER)], "env": entry_env}


def shellspec_yaml(shells):
    """A shellspec document as YAML text (JSON scalars are YAML too)."""
    lines = ["shells:"]
    for name, entry in shells.items():
        lines.append(f"  {json.dumps(name)}:")
        lines.append(f"    backend: {entry['backend']}")
        lines.append(f"    command: {json.dumps(entry['command'])}")
        if entry.get("env"):
            lines.append("    env:")
            for key, value in entry["env"].items():
                lines.append(f"      {key}: {json.dumps(value)}")
        for key in ("readiness", "subgroups"):
            if key in entry:
                lines.append(f"    {key}: {json.dumps(entry[key])}")
    return "\n".join(lines) + "\n"


def write_app(root, dir_name, manifest, worker=None, files=None):
    """An app directory: its manifest, and with `worker` (a shellspec entry) the default
    shellspec/app_worker.yaml."""
    app = Path(root) / dir_name
    app.mkdir(parents=True, exist_ok=True)
    (app / "manifest.json").write_text(json.dumps(manifest) if not isinstance(manifest, str) else manifest)
    if worker is not None:
        (app / "shellspec").mkdir(exist_ok=True)
        (app / "shellspec" / "app_worker.yaml").write_text(shellspec_yaml({"app-worker": worker}))
    for name, text in (files or {}).items():
        path = app / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return app


def start_apps_server(env, cwd, roots, extra_env=None, wrapper=()):
    env = dict(env)
    env["ZOV_SERVER_APP_ROOTS"] = ":".join(str(r) for r in roots)
    env.update(extra_env or {})
    return start_server(env, cwd, wrapper=wrapper)


class Api:
    def __init__(self, server):
        self.url = server.url
        self.session = requests.Session()

    def get(self, path, **kw):
        return self.session.get(self.url + path, timeout=30, **kw)

    def post(self, path, **kw):
        return self.session.post(self.url + path, timeout=30, **kw)

    def put(self, path, **kw):
        return self.session.put(self.url + path, timeout=30, **kw)

    def data(self, response):
        assert response.status_code == 200, response.text
        body = response.json()
        assert body["ok"] is True
        return body["data"]

    def readiness(self, app_id):
        return self.data(self.get(f"/api/apps/{app_id}/readiness"))

    def running(self):
        response = self.get("/api/apps/running")
        assert response.status_code == 200
        return {item["app_id"]: item for item in response.json()}


class EventStream:
    """A server-sent event stream (/api/apps/events unless `path` says) read on a thread; events come
    out of a queue as (type, payload)."""

    def __init__(self, server, app_id=None, path="/api/apps/events"):
        params = {} if app_id is None else {"app_id": app_id}
        self.response = requests.get(server.url + path, params=params, stream=True, timeout=(10, None))
        self.headers = self.response.headers
        self.events = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        event, data = None, None
        try:
            for line in self.response.iter_lines(decode_unicode=True):
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: "):
                    data = line[6:]
                elif line.startswith(":"):
                    self.events.put((":", line[1:].strip()))
                elif line == "" and event is not None:
                    self.events.put((event, json.loads(data)))
                    event, data = None, None
        except Exception:
            pass
        self.events.put(None)

    def next(self, timeout=15):
        item = self.events.get(timeout=timeout)
        assert item is not None, "the stream ended"
        return item

    def until(self, kind, timeout=15, match=lambda payload: True):
        """Events up to and including the first of type `kind` whose payload matches."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            item = self.next(max(0.01, deadline - time.monotonic()))
            seen.append(item)
            if item[0] == kind and match(item[1]):
                return seen

    def close(self):
        # The reader holds the response's buffer while it waits for the next line, so a close alone
        # would wait for the server's next keep-alive: a shutdown of the socket ends that read now.
        connection = self.response.raw.connection
        if connection is not None and connection.sock is not None:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # the server ended the stream already
        self.response.close()


def wait_for(predicate, timeout=15, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("condition not met in time")


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):  # a process reaped between the open and the read: ESRCH
        return False


def read_json(path):
    return json.loads(Path(path).read_text())


def velmor_records(home):
    """Every velmor shell record below the server's cache directory."""
    base = Path(home) / ".cache" / "framework_shells" / "runtimes"
    records = []
    for meta in base.glob("*/*/meta/*/meta.json"):
        try:
            records.append(json.loads(meta.read_text()))
        except (OSError, ValueError):
            pass
    return records


def run_secret(home):
    """The velmor run secret of the one runtime the server under `home` keeps."""
    [stored] = (Path(home) / ".cache" / "framework_shells" / "runtimes").glob("*/secret")
    return stored.read_text().strip()


def hub_token(home):
    """What the hub's own port takes: the MAC of "zez" keyed with the run secret."""
    return hmac.new(run_secret(home).encode(), b"zez", hashlib.sha256).hexdigest()


def app_worker_token(home, app_id):
    """What an app's worker port takes, and what the worker presents on the hub's path."""
    scope = "app-worker:" + app_id
    mac = hmac.new(run_secret(home).encode(), ("zez-scope:" + scope).encode(), hashlib.sha256).hexdigest()
    return scope + "." + mac


def worker_records(home, app_id, running=True):
    return [r for r in velmor_records(home)
            if r.get("label") == f"app-worker:{app_id}" and (not running or r.get("status") == "running")]


def log_held(path):
    """What a shell log holds: (its size, where its bytes begin past a cut head, bytes on disk)."""
    with open(path, "rb") as log:
        size = os.fstat(log.fileno()).st_size
        try:
            start = min(os.lseek(log.fileno(), 0, os.SEEK_DATA), size)
        except OSError:  # no data at all
            start = size
        return size, start, os.fstat(log.fileno()).st_blocks * 512


def worker_log_text(home, app_id="code_zov") -> str:
    """Every log file the app worker's velmor record names."""
    paths = []

    def collect(value):
        if isinstance(value, dict):
            for item in value.values():
                collect(item)
        elif isinstance(value, list):
            for item in value:
                collect(item)
        elif isinstance(value, str) and value.endswith(".log") and Path(value).is_file():
            paths.append(Path(value))
    collect(worker_records(home, app_id))
    return "".join(path.read_text(errors="replace") for path in paths)


def kill_pid(pid):
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
