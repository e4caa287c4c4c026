"""Proxy shells through the real server: the descriptor, the mapping and the order of the checks
against the recording upstream, and a real page in Chromium under /api/app/<id>/proxy/."""

import gzip
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
import requests
import websocket

from apps_support import Api, kill_pid, pid_alive, start_apps_server, velmor_records, wait_for, write_app
from conftest import ROOT
from test_app_proxy import UPSTREAM, raw_exchange, requests_seen

HERE = Path(__file__).resolve().parent
ARTIFACTS = Path(os.environ.get("ZOV_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts")) / "browser"
P = "/api/app/notes/proxy"


def worker(command, log=None):
    env = {"ZV_APP_WORKER_PORT": "${free_port}"}
    if log:
        env["UPSTREAM_LOG"] = str(log)
    return {"backend": "proc", "command": command, "env": env}


@pytest.fixture
def shells(server_env, workdir):
    root = workdir / "apps"
    root.mkdir()
    write_app(root, "notes", {"id": "notes", "id_aliases": ["n"], "proxy_shell": {
        "start_path": "/", "health_path": "healthz",
        "rewrite": {"content_types": ["application/json", "text/plain"], "absolute_root_paths": ["/api/"]},
    }}, worker=worker(["/usr/bin/python3", str(UPSTREAM)], workdir / "notes.log"))
    write_app(root, "shell", {"id": "shell", "proxy_shell": {
        "start_path": "/", "health_path": "/healthz",
        "rewrite": {"content_types": ["text/html", "javascript", "text/css"],
                    "absolute_root_paths": ["/static/", "/socket.io/"], "css_root_paths": ["/fonts/"]},
        "socketio": {"enabled": True, "inject_path": True, "namespace_marker": "io({"},
    }}, worker=worker(["/usr/bin/node", str(HERE / "proxy_shell_app.js")]))
    write_app(root, "broken", {"id": "broken", "proxy_shell": {}})
    write_app(root, "plain", {"id": "plain"})
    write_app(root, "idle", {"id": "idle", "proxy_shell": {"start_path": "/", "health_path": "/h"}})
    srv = start_apps_server(server_env, workdir / "project", [root])
    srv.notes_log = workdir / "notes.log"
    api = Api(srv)
    for app in ("notes", "shell"):
        api.data(api.post(f"/api/apps/{app}/start"))
    # Generous: the two upstreams are a Python and a Node process starting on a possibly busy machine.
    wait_for(lambda: requests.get(srv.url + P + "/ping", timeout=10).status_code == 200, timeout=60)
    wait_for(lambda: requests.get(srv.url + "/api/app/shell/proxy/healthz", timeout=10).status_code == 200, timeout=60)
    yield srv
    if srv.proc.poll() is None:
        srv.stop()
    for record in velmor_records(server_env["HOME"]):
        if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
            kill_pid(record["pid"])


def test_descriptor(shells):
    reply = requests.get(shells.url + "/api/apps/n/proxy_shell", timeout=10)
    assert reply.status_code == 200
    assert reply.text == ('{"health_path":"/healthz","health_url":"/api/app/notes/proxy/healthz",'
                          '"proxy_prefix":"/api/app/notes/proxy","start_path":"/","start_url":"/api/app/notes/proxy/"}')
    assert reply.headers["content-type"].startswith("application/json")
    for app, status, error in (("nope", 404, "App 'nope' not found"),
                               ("plain", 404, "App 'plain' does not declare an enabled proxy_shell"),
                               ("broken", 500, "App 'broken' proxy_shell config is invalid")):
        reply = requests.get(shells.url + f"/api/apps/{app}/proxy_shell", timeout=10)
        assert (reply.status_code, reply.json()) == (status, {"error": error, "ok": False})


def test_order_of_the_checks(shells):
    for app, status, error in (("nope", 404, "App 'nope' not found"),
                               ("broken", 500, "App 'broken' proxy_shell config is invalid"),
                               ("plain", 404, "proxy_shell is not enabled for 'plain'"),
                               ("idle", 503, "App 'idle' is not running")):
        reply = requests.get(shells.url + f"/api/app/{app}/proxy/x", timeout=10)
        assert (reply.status_code, reply.json()) == (status, {"error": error, "ok": False}), app
    shells.stop()
    assert sum("invalid proxy_shell config" in line for line in shells.lines) == 1


def line_for(srv, path):
    reply = raw_exchange(srv.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), (path, head)
    return json.loads(body)["request_line"]


@pytest.mark.parametrize("path, line", [
    (P, "GET / HTTP/1.1"),
    (P + "/", "GET / HTTP/1.1"),
    (P + "//x", "GET /x HTTP/1.1"),
    ("/api/app/n/proxy/a/b?x=1&y=2", "GET /a/b?x=1&y=2 HTTP/1.1"),
    (P + "/q?", "GET /q HTTP/1.1"),
    (P + "/socket.io", "GET /socket.io/ HTTP/1.1"),
    (P + "/socket.io/x", "GET /socket.io/x HTTP/1.1"),
    (P + "/raw%2F%3F%23%20%0D%0A%25", "GET /raw%2F%3F%23%20%0D%0A%25 HTTP/1.1"),
])
def test_mapping(shells, path, line):
    assert line_for(shells, path) == line


def test_headers_rewriting_and_lengths(shells):
    reply = requests.get(shells.url + "/api/app/n/proxy/echo", timeout=10,
                         headers={"X-Ref": "/api/thing", "Keep-Alive": "1", "Cookie": "c=1"})
    assert reply.status_code == 200
    echo = reply.json()
    assert ["X-Ref", "/api/app/notes/proxy/api/thing"] in echo["headers"]  # rewritten by the manifest id
    assert ["Cookie", "c=1"] in echo["headers"]
    assert not any(name.lower() in ("keep-alive", "connection") for name, _ in echo["headers"])
    assert reply.headers["Content-Length"] == str(len(reply.content))

    compressed = requests.get(shells.url + P + "/gzip", timeout=10, stream=True)
    assert compressed.headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(compressed.raw.read(decode_content=False)) == b"compressed body " * 100

    for status in (404, 500):
        passed = requests.get(shells.url + P + f"/status/{status}", timeout=10)
        assert (passed.status_code, passed.text) == (status, f"status {status}")

    followed = requests.get(shells.url + P + "/redirect/3", timeout=10, allow_redirects=False)
    assert (followed.status_code, followed.text) == (200, "arrived")
    assert "Location" not in followed.headers


def test_websocket_under_the_prefix(shells):
    ws = websocket.create_connection(f"ws://127.0.0.1:{shells.port}{P}/socket.io/?EIO=4&transport=websocket",
                                     timeout=10)
    ws.send("under the prefix")
    assert ws.recv() == "under the prefix"
    ws.close()
    upgraded = [entry for entry in requests_seen(shells.notes_log) if entry.get("websocket")]
    assert upgraded[-1]["request_line"] == "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1"


def test_real_page_in_chromium(shells):
    base = shells.url + "/api/app/shell/proxy/"
    page = requests.get(base, timeout=10).text
    assert 'href="/api/app/shell/proxy/static/app.css"' in page
    script = requests.get(base + "static/app.js", timeout=10).text
    assert script.count("path: '/api/app/shell/proxy/socket.io',") == 1

    out = subprocess.run([shutil.which("node") or "node", str(HERE / "browser" / "proxy_shell_page.mjs"), base,
                          str(ARTIFACTS)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["errors"] == [] and seen["failed"] == [], seen
    assert seen["connected"] == "yes"
    for wanted in ("static/app.js", "static/app.css", "fonts/shell.woff", "socket.io/socket.io.js"):
        assert base + wanted in seen["requests"], wanted
    assert all(url.startswith(base) for url in seen["requests"]), seen["requests"]
    ws_base = base.replace("http://", "ws://")
    assert any(url.startswith(ws_base + "socket.io/?EIO=4&transport=websocket") for url in seen["sockets"])
