"""The runtime-bridge routes through the real server: the velmor hub (dashboard in Chromium, API,
socket.io, WebSocket) with the server adding the hub's token, and the outside zov runtime bridge
played by the recording upstream and a Node socket.io server."""

import hashlib
import hmac
import json
import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest
import requests
from sio_client import OrderedClient
import websocket

from conftest import ROOT, authorized, start_server
from test_app_proxy import Upstream, dechunk, raw_exchange, requests_seen
from test_velmor_hub import runtime_id_of, runtime_root

HERE = Path(__file__).resolve().parent
ARTIFACTS = Path(os.environ.get("ZOV_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts")) / "browser"
UNAVAILABLE = "ZOV runtime bridge is not available."


def hub_token(workdir):
    base = runtime_root(workdir / "home", (workdir / "project").resolve())
    secret = (base / "secret").read_text()
    return hmac.new(secret.encode(), b"zez", hashlib.sha256).hexdigest()


@pytest.fixture
def stand_in(workdir):
    upstream = Upstream(workdir / "bridge.log")
    yield upstream
    upstream.stop()


@pytest.fixture
def bridged(server_env, workdir, stand_in):
    env = dict(server_env)
    env["ZOV_RUNTIME_BRIDGE_URL"] = f"http://127.0.0.1:{stand_in.port}/base/path?dropped=1"
    srv = start_server(env, workdir / "project")
    yield srv
    if srv.proc.poll() is None:
        srv.stop()


def test_without_the_runtime_bridge_its_routes_answer_503(server):
    for method, path in (("GET", "/zov_mcp/x"), ("POST", "/zov_mcp_http"),
                         ("GET", "/zov_console_ws/socket.io/?EIO=4&transport=polling")):
        response = requests.request(method, server.url + path, timeout=10)
        assert response.status_code == 503, path
        assert response.json() == {"error": UNAVAILABLE, "ok": False}
    assert requests.get(server.url + "/zez/", timeout=10).status_code == 200


def request_line(srv, path):
    reply = raw_exchange(srv.port, authorized(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                              .encode()))
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), (path, head)
    return json.loads(dechunk(body) if b"chunked" in head.lower() else body)["request_line"]


@pytest.mark.parametrize("path, line", [
    ("/zov_mcp", "GET /zov_mcp/ HTTP/1.1"),
    ("/zov_mcp_http", "GET /zov_mcp_http/ HTTP/1.1"),
    ("/zov_mcp/", "GET /zov_mcp/ HTTP/1.1"),
    ("/zov_mcp/deep/x?q=1&r=%2F", "GET /zov_mcp/deep/x?q=1&r=%2F HTTP/1.1"),
    ("/zov_mcp_http/a%2Fb%3F%23%20%0D%0A%25?", "GET /zov_mcp_http/a%2Fb%3F%23%20%0D%0A%25 HTTP/1.1"),
    ("/zov_mcpx", None),
])
def test_tool_routes_reach_the_runtime_bridge(bridged, path, line):
    if line is None:
        assert requests.get(bridged.url + path, timeout=10).status_code == 404
        return
    assert request_line(bridged, path) == line


def test_tool_routes_stream_incrementally(bridged):
    response = requests.get(bridged.url + "/zov_mcp/stream", timeout=10, stream=True)
    pieces = response.iter_content(chunk_size=None)
    assert next(pieces) == b"first"
    requests.get(bridged.url + "/zov_mcp/release", timeout=10)
    assert b"".join(pieces) == b"second"


@pytest.mark.parametrize("path", ["/zov_mcp/../secret", "/zez/%2e%2e/x", "/ws/zez/../x"])
def test_dot_segments_are_refused(bridged, stand_in, path):
    reply = raw_exchange(bridged.port, authorized(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                                  .encode()))
    assert reply.startswith(b"HTTP/1.1 400"), reply[:80]
    assert requests_seen(stand_in.log) == []


def test_console_socketio_through_the_server(server_env, workdir):
    console = subprocess.Popen(["/usr/bin/node", str(HERE / "sio_app_server.js")], stdout=subprocess.PIPE,
                               stdin=subprocess.PIPE, text=True,
                               env={**os.environ, "ZV_APP_WORKER_PORT": "0", "SIO_PATH": "/zov_console_ws/socket.io"})
    try:
        port = int(console.stdout.readline().split()[1])
        env = dict(server_env)
        env["ZOV_RUNTIME_BRIDGE_URL"] = f"http://127.0.0.1:{port}"
        srv = start_server(env, workdir / "project")
        try:
            for transports in (["polling"], ["websocket"], ["polling", "websocket"]):
                client = OrderedClient(reconnection=False)
                client.connect(srv.url, socketio_path="/zov_console_ws/socket.io", transports=transports,
                               wait_timeout=10)
                assert client.call("echo", ("console", b"\x01"), timeout=10) == ("console", b"\x01")
                client.disconnect()
        finally:
            srv.stop()
    finally:
        console.kill()
        console.wait()


def make_ca(directory):
    """A test CA and a leaf certificate for 127.0.0.1 and localhost, made with the openssl CLI."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=zov test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
    (directory / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem",
        "-days", "2", "-extfile", "ext.cnf")
    return directory / "ca.pem", directory / "leaf.pem", directory / "leaf.key"


def test_wss_to_a_tls_upstream_with_a_test_ca(server_env, workdir):
    ca, cert, key = make_ca(workdir)
    tls = subprocess.Popen([sys.executable, str(HERE / "proxy_upstream.py"), "--tls", str(cert), str(key)],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        port = int(tls.stdout.readline().split()[1])
        env = dict(server_env)
        env["ZOV_RUNTIME_BRIDGE_URL"] = f"https://localhost:{port}"
        env["SSL_CERT_FILE"] = str(ca)
        srv = start_server(env, workdir / "project")
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{srv.port}/zov_console_ws/socket.io/?EIO=4", timeout=10)
            ws.send("over tls ✓")
            assert ws.recv() == "over tls ✓"
            ws.close()
        finally:
            srv.stop()
        # Without the CA the upstream's certificate is refused: the socket opens, then drops.
        env.pop("SSL_CERT_FILE")
        srv = start_server(env, workdir / "project")
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{srv.port}/zov_console_ws/socket.io/?EIO=4", timeout=10)
            with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
                ws.recv()
                raise ConnectionError("closed")
        finally:
            srv.stop()
        assert any("failed to connect upstream websocket" in line and "zov_console" in line for line in srv.lines)
    finally:
        tls.kill()
        tls.wait()


def test_ws_zez_refusals(server):
    assert requests.get(server.url + "/ws/zez", timeout=10).status_code == 400
    assert requests.post(server.url + "/ws/zez", timeout=10).status_code == 405
    assert requests.get(server.url + "/ws/zez/", timeout=10).status_code == 404


def test_hub_through_the_server_without_a_token(server, workdir):
    token = hub_token(workdir)
    created = requests.post(server.url + "/api/framework_shells", json={"command": ["sleep", "30"], "backend": "proc",
                                                                       "label": "through the server"}, timeout=10)
    assert created.status_code == 200, created.text
    shell = created.json()["data"]
    listed = requests.get(server.url + "/api/framework_shells", timeout=10).json()["data"]
    assert shell["id"] in [item["id"] for item in listed]
    # A browser's own key is replaced; another origin is refused by the server's guard.
    wrong = requests.post(server.url + f"/api/framework_shells/{shell['id']}/nope", timeout=10,
                          headers={"x-framework-key": "wrong", "Origin": server.url})
    assert wrong.status_code in (404, 405)
    foreign = requests.post(server.url + "/api/framework_shells", json={}, timeout=10,
                            headers={"Origin": "http://evil.example"})
    assert foreign.status_code == 403

    # npm socket.io-client as a dashboard client, over /zez_ws/socket.io through the server.
    trigger = workdir / "trigger"
    logged = requests.post(server.url + "/api/framework_shells", timeout=10, json={
        "command": ["sh", "-c", f"while [ ! -e {trigger} ]; do sleep 0.05; done; echo through-node; sleep 30"],
        "backend": "proc"}).json()["data"]
    out = subprocess.run(["/usr/bin/node", str(HERE / "zez_node_client.js"), server.url, "not-the-token",
                          logged["id"], str(trigger), "through-node"], capture_output=True, text=True, timeout=60,
                         cwd=ROOT)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "through-node" in json.loads(out.stdout)["stdout"]

    # A velmor peer through the server.
    secret = (runtime_root(workdir / "home", (workdir / "project").resolve()) / "secret").read_text()
    runtime_id = runtime_id_of(secret, server.port)
    peer = OrderedClient(reconnection=False)
    peer.connect(server.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                 auth={"role": "peer", "api_token": token, "runtime_id": runtime_id, "pid": 1}, wait_timeout=10)
    runtime = requests.get(server.url + "/api/framework_shells/runtime", timeout=10).json()["data"]
    assert runtime["peer_count"] == 1
    peer.disconnect()

    # The dashboard in Chromium, through /zez/, live over /zez_ws/socket.io; the server serves the
    # socket.io client script the page loads.
    out = subprocess.run([shutil.which("node") or "node", str(HERE / "browser" / "zez_through_server.mjs"), server.url,
                          shell["id"], str(ARTIFACTS)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["status"] == 200 and seen["errors"] == [], seen["errors"]
    # Only the console bridge fails: no runtime bridge is configured here.
    assert all("/zov_console_ws/" in url for url in seen["failed"]), seen["failed"]
    ws_url = server.url.replace("http://", "ws://")
    assert any(url.startswith(ws_url + "/zez_ws/socket.io/") for url in seen["sockets"])
    assert all(url.startswith(server.url) for url in seen["requests"])
    assert token not in seen["html"]

    for path in ("/zez/", "/api/framework_shells", "/api/framework_shells/runtime", f"/api/framework_shells/{shell['id']}"):
        response = requests.get(server.url + path, timeout=10)
        assert token not in response.text and token not in json.dumps(dict(response.headers))
    server.stop()
    assert not any(token in line for line in server.lines)
