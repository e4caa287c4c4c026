"""The code app launched as users start it: the server over the repository's own app root, with the
real code-zov-worker on PATH; runtime debugging to drive the live app from a test."""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests

from apps_support import Api, start_apps_server, velmor_records, wait_for
from conftest import ROOT
from editor_channel_support import make_active_project
from worker_support import WORKER_BIN

WORKER_DIR = WORKER_BIN.parent

requires_worker = pytest.mark.skipif(not os.access(WORKER_DIR / "code-zov-worker", os.X_OK),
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


def steady_workers(server, api, home, seconds=2):
    """Once the server's code-zov-worker processes and the running list have stayed as they are for
    `seconds`: {"pids": the processes, "shells": their velmor shell ids, "listed": the running list's}."""
    def now():
        pids = workers_of(server.proc.pid)
        records = {r.get("pid"): r["id"] for r in velmor_records(home) if r.get("status") == "running"}
        return {"pids": pids, "shells": sorted(records.get(pid, "") for pid in pids),
                "listed": sorted(entry["shell_id"] for entry in api.running().values())}

    seen = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        current = now()
        if current == seen:
            return current
        seen = current
        time.sleep(seconds)
    raise AssertionError(("never steady", seen))


@pytest.fixture
def code_server(server_env):
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    srv = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    yield srv
    if srv.proc.poll() is None:
        srv.stop()


# Every Page Preview server also listens on the one hot-reload port, whatever its own port is: the
# tests that start one take turns, across parallel workers and other runs on this machine.
PAGE_PREVIEW_TURN = Path(tempfile.gettempdir()) / "zov-e2e-page-preview.lock"


@pytest.fixture
def page_preview_turn():
    """Asked for before the server's fixture, the turn ends after the server has stopped."""
    with open(PAGE_PREVIEW_TURN, "a") as turn:
        fcntl.flock(turn, fcntl.LOCK_EX)
        yield


# The log filter that has the worker write the app's traces (a line per request, save and edit) and
# the server log as it does by default: for tests that watch those lines in the worker's log.
TRACED_LOG_LEVEL = "info,code_zov=debug"


NAMESPACES = {"/rpc/editor": {"rpcCodec": "msgpack-v1"}, "/rpc/explorer": {"rpcCodec": "msgpack-v1"},
              "/ui_ipc": {"rpcCodec": "msgpack-v1"}, "/sidebar_ipc": None, "/terminal": None,
              "/documents": None}


def start_code_app(api):
    api.data(api.post("/api/apps/code_zov/start", json={}))
    deadline = time.monotonic() + 60
    while api.readiness("code_zov")["status"] != "ready":
        assert time.monotonic() < deadline, api.readiness("code_zov")
        time.sleep(0.2)


@pytest.fixture
def active(code_server, server_env, project):
    """The code app started with the test's own `project` fixture as the active project."""
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    return code_server


class RuntimeDebug:
    """The server's runtime-debug routes, with the token of its connection file, aimed at the one
    code app worker."""

    def __init__(self, server, runtime_dir):
        connection = json.loads((runtime_dir / f"runtime-debug-{server.port}.json").read_text())
        self.url = connection["frameworkUrl"]
        self.headers = {"Authorization": "Bearer " + connection["token"]}
        workers = wait_for(lambda: [w for w in self.get("/api/runtime-debug/workers") if w["appId"] == "code_zov"])
        assert len(workers) == 1, workers
        self.target = workers[0]

    def get(self, path):
        reply = requests.get(self.url + path, headers=self.headers, timeout=30)
        assert reply.status_code == 200, reply.text
        return reply.json()["data"]

    def eval_bound(self, prelude, code, **values):
        """Runs `code` after `prelude`, with `values` bound to their names."""
        return self.eval(prelude + "".join(f"{name} = {value!r}\n" for name, value in values.items()) + code)

    def eval(self, code):
        reply = requests.post(self.url + "/api/runtime-debug/eval", headers=self.headers, timeout=60,
                              json={"target": self.target, "timeoutSeconds": 30, "code": code})
        assert reply.status_code == 200, reply.text
        body = reply.json()
        assert body["ok"], body
        return body["data"]["value"]


def start_debug_code_server(server_env, workdir, path_first=()):
    """The server with runtime debugging on; `path_first` are folders searched before the worker's."""
    runtime = workdir / "runtime"
    path = ":".join([*map(str, path_first), str(WORKER_DIR), os.environ["PATH"]])
    env = dict(server_env, PATH=path, ZOV_RUNTIME_DEBUG="1", ZOV_RUNTIME_HOME=str(runtime))
    srv = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    srv.runtime_dir = runtime
    return srv


@pytest.fixture
def debug_code_server(server_env, workdir):
    srv = start_debug_code_server(server_env, workdir)
    yield srv
    if srv.proc.poll() is None:
        srv.stop()


def node_runs_typescript():
    """The version of the node on PATH, and whether it runs TypeScript files by itself (22.18 and 23.6 on)."""
    version = subprocess.run([shutil.which("node") or "node", "--version"], capture_output=True, text=True,
                             timeout=60).stdout.strip()
    major, minor = (int(part) for part in version.lstrip("v").split(".")[:2])
    return version, major >= 24 or (major, minor) >= (23, 6) or (major == 22 and minor >= 18)
