#!/usr/bin/python3
"""UI IPC request round trips of the code app: "ui.host.editorState.get", "ui.host.projects.list" (12
recent projects with their sidecars) and "ui.host.projects.open" alternating between two projects,
with 1 and 16 requests outstanding on one "/ui_ipc" connection, through zov-server's proxy and
straight to the worker's port. Beside each, the "echo" event of our socketio_test_server acknowledging
a payload of the same size with the same node socket.io-client (bench/ui_ipc_roundtrip.js), as bench/socketio_compare.sh runs
that server. Requests/s, p50 and p99, and the ratios to the echo (how much the app's request path
costs over the bare socket.io round trip).

Run by hand from the repository root: bench/ui_ipc_roundtrip.py [seconds per measurement]
(ZOV_SERVER_BIN and ZOV_SOCKETIO_TEST_SERVER_BIN pick the binaries)
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import msgpack

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from apps_support import Api, start_apps_server  # noqa: E402
from code_app_support import WORKER_DIR, start_code_app, workers_of  # noqa: E402
from conftest import base_env  # noqa: E402

ECHO_SERVER = Path(os.environ.get("ZOV_SOCKETIO_TEST_SERVER_BIN",
                                  ROOT / "build" / "libs" / "socketio" / "socketio_test_server"))
CLIENT = ROOT / "bench" / "ui_ipc_roundtrip.js"
CLIENT_ID = "client_benchbenchbench"
SIO_PATH = "/api/app/code_zov/socket.io"
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
OUTSTANDING = (1, 16)

SETUP = """
import sys
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.project_sidecar import ProjectSidecar
history = HistoryStore()
for path in sys.argv[1:]:
    ProjectSidecar.load_or_create(path).save()
    history.touch_project(path)
history.set_active_project(sys.argv[-1])
"""


def measure(url, path, namespace, query, auth, event, payloads, outstanding):
    """Runs the node client (bench/ui_ipc_roundtrip.js) once; its figures."""
    out = subprocess.run(["node", str(CLIENT), url, path, namespace, query, json.dumps(auth) if auth else "", event,
                          json.dumps([payload.hex() for payload in payloads]), str(outstanding), str(SECONDS)],
                         cwd=ROOT, capture_output=True, text=True, timeout=SECONDS + 120,
                         env={**os.environ, "NODE_PATH": str(ROOT / "node_modules")})
    if out.returncode != 0:
        raise SystemExit(f"{event} on {url}: the client failed: {out.stderr.strip()}")
    figures = json.loads(out.stdout)
    if figures["failure"]:
        raise SystemExit(f"{event} on {url}: the requests failed: {figures['failure']}")
    return figures


def request_bytes(method, params, n):
    return msgpack.packb({"jsonrpc": "2.0", "id": n, "method": method, "params": params}, use_bin_type=True)


def start_echo_server():
    proc = subprocess.Popen([str(ECHO_SERVER)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening "):
        proc.kill()
        raise SystemExit(f"socketio_test_server did not start: {line!r}")
    return proc, f"http://127.0.0.1:{int(line.split()[1])}"


def worker_url(server):
    [pid] = workers_of(server.proc.pid)
    environ = dict(item.split("=", 1) for item in Path(f"/proc/{pid}/environ").read_text().split("\0") if "=" in item)
    return f"http://127.0.0.1:{environ['ZV_APP_WORKER_PORT']}"


def main():
    with tempfile.TemporaryDirectory(prefix="zov-bench-ui-ipc-") as d:
        work = Path(d)
        (work / "home").mkdir()
        projects = [work / f"project{n:02}" for n in range(12)]
        for project in projects:
            project.mkdir()
        env = base_env(work / "home")
        env.update(ZOV_SERVER_PORT="0", SPDLOG_LEVEL="warn,zov_server=info", PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
        subprocess.run(["/usr/bin/python3", "-c", SETUP, *map(str, projects)], check=True, cwd=ROOT,
                       env={**env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        echo, echo_url = start_echo_server()
        try:
            start_code_app(Api(server))
            targets = {"proxy": (server.url, SIO_PATH), "worker": (worker_url(server), "/socket.io")}
            requests = {
                "ui.host.editorState.get": [request_bytes("ui.host.editorState.get", {}, 1)],
                "ui.host.projects.list": [request_bytes("ui.host.projects.list", {}, 1)],
                "ui.host.projects.open": [request_bytes("ui.host.projects.open", {"path": str(p)}, 1)
                                          for p in projects[:2]],
            }
            print(f"{SECONDS:g} s per measurement, one connection, node socket.io-client over WebSocket; ms")
            print(f"{'request':26} {'via':6} {'out':>3} {'req/s':>8} {'p50':>7} {'p99':>7} "
                  f"{'echo req/s':>10} {'echo p50':>8} {'echo p99':>8} {'rps ratio':>9} {'p50 ratio':>9} "
                  f"{'p99 ratio':>9}")
            for via, (url, path) in targets.items():
                for method, payloads in requests.items():
                    for outstanding in OUTSTANDING:
                        ours = measure(url, path, "/ui_ipc", f"?client_instance_id={CLIENT_ID}",
                                       {"rpcCodec": "msgpack-v1"}, "rpc", payloads, outstanding)
                        same_size = [b"\0" * len(payload) for payload in payloads]
                        base = measure(echo_url, "/socket.io", "", "", None, "echo", same_size, outstanding)
                        print(f"{method:26} {via:6} {outstanding:3} {ours['rps']:8.0f} {ours['p50']:7.3f} "
                              f"{ours['p99']:7.3f} {base['rps']:10.0f} {base['p50']:8.3f} {base['p99']:8.3f} "
                              f"{ours['rps'] / base['rps']:9.3f} {ours['p50'] / base['p50']:9.2f} "
                              f"{ours['p99'] / base['p99']:9.2f}")
            print(json.dumps({"note": "ratios: ours over the echo of the same size; rps below 1 and latency "
                                      "above 1 are the request path's cost"}))
        finally:
            echo.kill()
            server.stop()


if __name__ == "__main__":
    main()
