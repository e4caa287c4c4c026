"""The app proxy through the real server: /api/app/<id>/... streamed to the app's worker, the
socket.io public paths (buffered, and WebSocket bridged), /ws/app/<id>/..., against a recording
upstream on raw sockets (proxy_upstream.py) started as the app worker or on its own."""

import gzip
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests
import websocket

from apps_support import (Api, app_worker_token, kill_pid, pid_alive, start_apps_server, velmor_records, wait_for,
                          write_app)
from run_target_support import silent_port

UPSTREAM = Path(__file__).resolve().with_name("proxy_upstream.py")
RETRY = "Upstream proxy target is not reachable yet. Please retry shortly."


def upstream_entry(log):
    return {"backend": "proc", "command": ["/usr/bin/python3", str(UPSTREAM)],
            "env": {"ZV_APP_WORKER_PORT": "${free_port}", "UPSTREAM_LOG": str(log)}}


class Upstream:
    """proxy_upstream.py on its own port."""

    def __init__(self, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, str(UPSTREAM), "--port", "0"], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env={**os.environ, "UPSTREAM_LOG": str(log)}, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def requests_seen(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f]


@pytest.fixture
def dead_port():
    with silent_port() as port:
        yield port


@pytest.fixture
def proxied(server_env, workdir, dead_port):
    """A server over two apps whose workers are the recording upstream: "web" (alias "w") and
    "code_zov"; plus a standalone upstream behind the static socket.io route of "web"."""
    root = workdir / "apps"
    root.mkdir()
    static = Upstream(workdir / "static.log")
    write_app(root, "web", {
        "id": "web", "id_aliases": ["w"],
        "sio_service": {"routes": [
            {"id": "main"},
            {"id": "deep", "public_path": "/api/app/web/socket.io/deep", "upstream_path": "/deep/"},
            {"id": "fixed", "target": "static", "port": static.port, "upstream_path": "/",
             "public_path": "/svc/fixed"},
            {"id": "nobody", "target": "static", "port": dead_port, "public_path": "/svc/nobody"},
            {"id": "root", "public_path": "/"},
            {"id": "health", "public_path": "/api/health"},
        ]}}, worker=upstream_entry(workdir / "web.log"))
    write_app(root, "code_zov", {"id": "code_zov"}, worker=upstream_entry(workdir / "code.log"))
    write_app(root, "idle", {"id": "idle"}, worker=upstream_entry(workdir / "idle.log"))
    srv = start_apps_server(server_env, workdir / "project", [root])
    api = Api(srv)
    srv.static = static
    srv.dead_port = dead_port
    srv.web_log = workdir / "web.log"
    srv.static_log = workdir / "static.log"
    srv.workdir = workdir
    for app in ("web", "code_zov"):
        api.data(api.post(f"/api/apps/{app}/start"))
        wait_for(lambda: requests.get(f"{srv.url}/api/app/{app}/ping", timeout=10).status_code == 200)
    yield srv
    static.stop()
    if srv.proc.poll() is None:
        srv.stop()
    for record in velmor_records(server_env["HOME"]):
        if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
            kill_pid(record["pid"])


def raw_exchange(port, request_bytes, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes)
        data = b""
        while True:
            try:
                part = s.recv(65536)
            except socket.timeout:
                break
            if not part:
                break
            data += part
    return data


# ---------------------------------------------------------------------------------------------
# Transport and the app-worker proxy


def test_request_headers_cross_by_the_rules(proxied):
    # The app's own Authorization, and the server's token as the browser's cookie beside the app's.
    request = (b"POST /api/app/web/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close, x-drop\r\n"
               b"Keep-Alive: timeout=5\r\nkeep-alive: again\r\nTE: trailers\r\nUpgrade: h2c\r\n"
               b"Proxy-Authorization: secret\r\nTrailers: kept\r\nX-Twice: one\r\nCookie: c=1; %s\r\n"
               b"Authorization: Bearer t\r\nX-Twice: two\r\nx-framework-key: forged\r\nContent-Length: 4\r\n\r\n"
               b"body") % (proxied.port, proxied.cookie.encode())
    reply = raw_exchange(proxied.port, request)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    # A streamed reply: chunked; decode it.
    echo = json.loads(dechunk(body))
    assert echo["request_line"] == "POST /echo?x=1 HTTP/1.1"
    names = [name.lower() for name, _ in echo["headers"]]
    for dropped in ("connection", "keep-alive", "te", "upgrade", "proxy-authorization", "transfer-encoding"):
        assert dropped not in names
    headers = echo["headers"]
    assert [v for n, v in headers if n.lower() == "host"] == [f"127.0.0.1:{running_port(proxied, 'web')}"]
    assert [v for n, v in headers if n.lower() == "x-twice"] == ["one", "two"]
    assert [v for n, v in headers if n.lower() == "trailers"] == ["kept"]
    # The server's token stays with the server; the worker gets its own in place of the caller's.
    assert [v for n, v in headers if n.lower() == "cookie"] == ["c=1"]
    assert [v for n, v in headers if n.lower() == "authorization"] == ["Bearer t"]
    assert [v for n, v in headers if n.lower() == "x-framework-key"] == [
        app_worker_token(proxied.workdir / "home", "web")]
    assert [v for n, v in headers if n.lower() == "content-length"] == ["4"]
    assert [v for n, v in headers if n.lower() == "accept"] == ["*/*"]
    assert echo["body"] == "body"


def dechunk(data):
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += data[:size]
        data = data[size + 2:]
    return out


def running_port(srv, app_id):
    running = requests.get(srv.url + "/api/apps/running", timeout=10).json()
    return next(item["port"] for item in running if item["app_id"] == app_id)


@pytest.mark.parametrize("path, status, extra", [
    ("/api/app/web/cookies", 200, None),
    ("/svc/fixed/cookies", 200, "buffered"),
])
def test_response_headers_cross_by_the_rules(proxied, path, status, extra):
    response = requests.get(proxied.url + path, timeout=10)
    assert response.status_code == status
    assert response.raw.headers.getlist("Set-Cookie") == ["a=1", "b=2"]
    assert "keep-alive" not in response.headers.get("Connection", "").lower()
    assert response.text == "cookies"
    if extra == "buffered":
        assert response.headers["Content-Length"] == str(len("cookies"))
        assert "Transfer-Encoding" not in response.headers
    else:
        assert "Content-Length" not in response.headers


@pytest.mark.parametrize("prefix", ["/api/app/web", "/svc/fixed"])
@pytest.mark.parametrize("status", [404, 500])
def test_upstream_error_statuses_pass_through(proxied, prefix, status):
    response = requests.get(f"{proxied.url}{prefix}/status/{status}", timeout=10)
    assert response.status_code == status
    assert response.text == f"status {status}"
    assert response.headers["X-Upstream"] == "yes"


@pytest.mark.parametrize("prefix", ["/api/app/web", "/svc/fixed"])
def test_gzip_bytes_pass_unchanged(proxied, prefix):
    response = requests.get(f"{proxied.url}{prefix}/gzip", timeout=10, stream=True)
    assert response.headers["Content-Encoding"] == "gzip"
    raw = response.raw.read(decode_content=False)
    assert gzip.decompress(raw) == b"compressed body " * 100


def test_streamed_first_chunk_arrives_before_the_upstream_ends(proxied):
    response = requests.get(proxied.url + "/api/app/web/stream", timeout=10, stream=True)
    pieces = response.iter_content(chunk_size=None)
    assert next(pieces) == b"first"
    requests.get(proxied.url + "/api/app/web/release", timeout=10)
    assert b"".join(pieces) == b"second"


def test_redirects(proxied, workdir):
    followed = requests.get(proxied.url + "/api/app/web/redirect/10", timeout=10, allow_redirects=False)
    assert followed.status_code == 200
    assert followed.text == "arrived"
    too_many = requests.get(proxied.url + "/api/app/web/redirect/11", timeout=10, allow_redirects=False)
    assert too_many.status_code == 502
    assert too_many.json() == {"error": "App 'web' worker is not reachable yet. Please retry shortly.", "ok": False}
    buffered = requests.get(proxied.url + "/svc/fixed/redirect/11", timeout=10, allow_redirects=False)
    assert buffered.status_code == 502 and buffered.json()["error"] == RETRY

    other = Upstream(workdir / "other.log")
    try:
        away = f"http://127.0.0.1:{other.port}/secret"
        for prefix in ("/api/app/web", "/svc/fixed"):
            response = requests.get(f"{proxied.url}{prefix}/away", params={"to": away}, timeout=10,
                                    headers={"Cookie": "session=1"}, allow_redirects=False)
            assert response.status_code == 302
            assert response.headers["Location"] == away
        assert requests_seen(other.log) == []
    finally:
        other.stop()


def test_body_over_the_cap_gets_502(proxied):
    # 64 MiB is the client's limit on a body read whole.
    response = requests.get(proxied.url + f"/svc/fixed/big/{64 * 1024 * 1024 + 1}", timeout=60)
    assert response.status_code == 502
    assert response.json()["error"] == "Upstream proxy response could not be read."
    streamed = requests.get(proxied.url + f"/api/app/web/big/{1024 * 1024}", timeout=60)
    assert streamed.status_code == 200 and len(streamed.content) == 1024 * 1024


def test_upstream_killed_mid_body(proxied, workdir):
    # Buffered form: a static route to an upstream that dies after 10 of 100 bytes.
    response = requests.get(proxied.url + "/svc/fixed/die", timeout=10)
    assert response.status_code == 502
    assert response.json()["error"] == "Upstream proxy response could not be read."
    # Streamed form: the head and the bytes already sent, then the reply stops short.
    port = running_port(proxied, "web")
    reply = raw_exchange(proxied.port, b"GET /api/app/web/die HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert b"0123456789" in body
    assert not body.endswith(b"0\r\n\r\n")


def test_no_listener_gives_502_after_one_attempt(proxied):
    response = requests.get(proxied.url + "/svc/nobody/x", timeout=10)
    assert response.status_code == 502
    assert response.json() == {"error": RETRY, "ok": False}
    proxied.stop()
    warnings = [line for line in proxied.lines if "failed to reach upstream HTTP proxy target" in line]
    assert len(warnings) == 1
    assert f"http://127.0.0.1:{proxied.dead_port}/socket.io/x" in warnings[0] or \
        f"127.0.0.1:{proxied.dead_port}" in warnings[0]


# ---------------------------------------------------------------------------------------------
# App proxy mapping, CORS, limits


def test_url_mapping_and_aliases(proxied):
    cases = [
        ("/api/app/web", "GET / HTTP/1.1"),
        ("/api/app/web/a/b?x=1", "GET /a/b?x=1 HTTP/1.1"),
        ("/api/app/web//a", "GET /a HTTP/1.1"),
        ("/api/app/w/alias", "GET /alias HTTP/1.1"),
        ("/api/app/web/q?", "GET /q? HTTP/1.1"),
        ("/api/app/web/raw%2F%3F%23%20%0D%0A%25", "GET /raw%2F%3F%23%20%0D%0A%25 HTTP/1.1"),
        ("/api/app/web/raw?%2F%3F%23=%0D%0A", "GET /raw?%2F%3F%23=%0D%0A HTTP/1.1"),
    ]
    for path, line in cases:
        reply = raw_exchange(proxied.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), (path, head)
        assert json.loads(dechunk(body))["request_line"] == line, path


@pytest.mark.parametrize("path", [
    "/api/app/web/x/../admin", "/api/app/web/%2e%2E/admin", "/api/app/web/./a", "/ws/app/web/x/../y",
    "/api/app/web/socket.io/../x", "/svc/fixed/..", "/api/app/web/a/.%2e",
])
def test_dot_segments_answer_400_and_reach_nothing(proxied, path):
    before = len(requests_seen(proxied.web_log)) + len(requests_seen(proxied.static_log))
    reply = raw_exchange(proxied.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 400"), (path, reply[:100])
    assert len(requests_seen(proxied.web_log)) + len(requests_seen(proxied.static_log)) == before


def test_errors_of_the_app_proxy(proxied):
    missing = requests.get(proxied.url + "/api/app/nope/x", timeout=10)
    assert missing.status_code == 404
    assert missing.json() == {"error": "App 'nope' not found", "ok": False}
    stopped = requests.get(proxied.url + "/api/app/idle/x", timeout=10)
    assert stopped.status_code == 503
    assert stopped.text == '{"error":"App \'idle\' is not running. Start it from the launcher first.","ok":false}'


AGENT = "http://localhost:12359"


@pytest.mark.parametrize("origin, path, cors", [
    (AGENT, "/api/app/code_zov/agent/cwd", True),
    ("http://127.0.0.1:12359", "/api/app/code_zov/agent/cwd", True),
    ("http://localhost:3000", "/api/app/code_zov/agent/cwd", False),
    (None, "/api/app/code_zov/agent/cwd", False),
    (AGENT, "/api/app/code_zov/agentx/cwd", False),
    (AGENT, "/api/app/web/agent/cwd", False),
])
def test_agent_cors(proxied, origin, path, cors):
    headers = {"Origin": origin} if origin else {}
    response = requests.options(proxied.url + path, headers=headers, timeout=10)
    if cors:
        assert response.status_code == 204
        assert [(k.lower(), v) for k, v in response.headers.items() if k.lower().startswith(("access-", "vary"))] == [
            ("access-control-allow-origin", origin), ("vary", "Origin"),
            ("access-control-allow-methods", "GET, POST, OPTIONS"), ("access-control-allow-headers", "Content-Type, Authorization"),
            ("access-control-max-age", "600")]
    else:
        assert response.status_code == 200  # forwarded as OPTIONS
        assert json.loads(response.text)["request_line"].startswith("OPTIONS ")
        assert "Access-Control-Allow-Origin" not in response.headers


def test_agent_cors_when_stopped_and_unreachable(proxied, server_env, workdir):
    # The agent origins pass the guard on the agent paths only.
    post = requests.post(proxied.url + "/api/app/code_zov/agent/cwd", headers={"Origin": AGENT}, data="x", timeout=10)
    assert post.status_code == 200 and "Access-Control-Allow-Origin" in post.headers
    refused = requests.post(proxied.url + "/api/app/web/agent/cwd", headers={"Origin": AGENT}, data="x", timeout=10)
    assert refused.status_code == 403

    port = running_port(proxied, "code_zov")
    Api(proxied).data(Api(proxied).post("/api/apps/code_zov/quit"))
    stopped = requests.get(proxied.url + "/api/app/code_zov/agent/cwd", headers={"Origin": AGENT}, timeout=10)
    assert stopped.status_code == 503
    assert stopped.headers["Access-Control-Allow-Origin"] == AGENT
    assert stopped.json()["error"] == "App 'code_zov' is not running. Start it from the launcher first."
    preflight = requests.options(proxied.url + "/api/app/code_zov/agent/cwd", headers={"Origin": AGENT}, timeout=10)
    assert preflight.status_code == 204


def test_body_limit(proxied):
    exact = requests.post(proxied.url + "/api/app/web/echo", data=b"a" * 2097152, timeout=30)
    assert exact.status_code == 200
    assert len(exact.json()["body"]) == 2097152
    over = requests.post(proxied.url + "/api/app/nope/echo", data=b"a" * 2097153, timeout=30)
    assert over.status_code == 413  # before the registry lookup: the app does not exist


@pytest.mark.parametrize("path", ["/api/app/web/echo", "/api/app/web/socket.io/?EIO=4&transport=polling"])
@pytest.mark.parametrize("framing", ["declared", "chunked"])
def test_a_body_past_the_limit_is_answered_before_the_rest_arrives(proxied, path, framing):
    mib = b"a" * (1024 * 1024)
    if framing == "declared":
        # 10 MiB announced, one byte sent: the answer may not wait for the rest.
        sent = b"Content-Length: 10485760\r\n\r\na"
    else:
        # 2 MiB and one byte in chunks, and the body never ends.
        sent = (b"Transfer-Encoding: chunked\r\n\r\n" + (b"100000\r\n" + mib + b"\r\n") * 2 + b"1\r\na\r\n"
                + b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
    before = len(requests_seen(proxied.web_log))
    with socket.create_connection(("127.0.0.1", proxied.port), timeout=20) as s:
        s.sendall(head + sent)
        answer = b""
        while part := s.recv(65536):  # the server closes: a time-out here fails the test
            answer += part
    status_line, _, rest = answer.partition(b"\r\n")
    assert status_line == b"HTTP/1.1 413 Payload Too Large", answer[:300]
    assert b"\r\nconnection: close\r\n" in rest.lower()
    assert answer.endswith(b"Failed to buffer the request body: length limit exceeded")
    assert answer.count(b"HTTP/1.1 ") == 1  # what followed the body was not served as a request
    assert len(requests_seen(proxied.web_log)) == before  # nothing reached the app


def test_unreachable_worker_gives_502_without_cors(proxied):
    pid = worker_pid(proxied, "code_zov")
    os.kill(pid, 9)
    time.sleep(0.5)
    response = requests.get(proxied.url + "/api/app/code_zov/agent/cwd", headers={"Origin": AGENT}, timeout=10)
    if response.status_code == 503:  # the server saw the exit first
        return
    assert response.status_code == 502
    assert response.json()["error"] == "App 'code_zov' worker is not reachable yet. Please retry shortly."
    assert "Access-Control-Allow-Origin" not in response.headers


def worker_pid(srv, app_id):
    log = srv.workdir / ("code.log" if app_id == "code_zov" else f"{app_id}.log")
    port = running_port(srv, app_id)
    out = subprocess.run(["ss", "-Htlnp", f"sport = :{port}"], capture_output=True, text=True).stdout
    return int(out.split("pid=")[1].split(",")[0])


# ---------------------------------------------------------------------------------------------
# socket.io public paths and /ws/app


def test_sio_route_matching(proxied):
    cases = [
        ("/api/app/web/socket.io/?EIO=4&transport=polling", "web", "GET /socket.io/?EIO=4&transport=polling HTTP/1.1"),
        ("/api/app/web/socket.io/abc", "web", "GET /socket.io/abc HTTP/1.1"),
        ("/api/app/web/socket.io", "web", "GET /socket.io/ HTTP/1.1"),
        ("/api/app/web/socket.io/deep/x", "web", "GET /deep/x HTTP/1.1"),
        ("/api/app/web/socket.io/x?", "web", "GET /socket.io/x HTTP/1.1"),
        ("/svc/fixed/a%2Fb%3F%23%20%0D%0A%25", "static", "GET /a%2Fb%3F%23%20%0D%0A%25 HTTP/1.1"),
        # Not a socket.io route: the worker proxy takes it.
        ("/api/app/web/socket.iox", "web", "GET /socket.iox HTTP/1.1"),
    ]
    for path, where, line in cases:
        response = requests.get(proxied.url + path, timeout=10)
        assert response.status_code == 200, path
        assert response.json()["request_line"] == line, path


def test_sio_declarations_that_cannot_be_registered_warn(proxied):
    assert requests.get(proxied.url + "/api/health", timeout=10).status_code == 200
    proxied.stop()
    warned = [line for line in proxied.lines if "skipped Socket.IO proxy path" in line]
    assert len(warned) == 2
    assert any("root" in line for line in warned) and any("health" in line for line in warned)


def test_sio_route_503_while_stopped(proxied):
    Api(proxied).data(Api(proxied).post("/api/apps/web/quit"))
    response = requests.get(proxied.url + "/api/app/web/socket.io/?EIO=4", timeout=10)
    assert response.status_code == 503
    assert response.json()["error"] == "Socket.IO route 'main' for app 'web' is not available."
    ws = requests.get(proxied.url + "/ws/app/web/x", timeout=10, headers={
        "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    assert ws.status_code == 503
    assert ws.json()["error"] == "App 'web' is not running. Start it from the launcher first."


def connect(proxied, path, **kw):
    return websocket.create_connection(f"ws://127.0.0.1:{proxied.port}{path}", timeout=10, **kw)


@pytest.mark.parametrize("path", ["/ws/app/web/foo/bar?x=1", "/api/app/web/socket.io/?EIO=4&transport=websocket"])
def test_websocket_bridge_relays_messages(proxied, path):
    ws = connect(proxied, path)
    ws.send("héllo wörld ✓")
    assert ws.recv() == "héllo wörld ✓"
    every_byte = bytes(range(256)) * 4
    ws.send_binary(every_byte)
    opcode, data = ws.recv_data()
    assert opcode == websocket.ABNF.OPCODE_BINARY and data == every_byte
    ws.send("a")
    ws.send("b")
    assert [ws.recv(), ws.recv()] == ["a", "b"]
    ws.ping(b"ping-payload")
    frame = ws.recv_frame()
    assert frame.opcode == websocket.ABNF.OPCODE_PONG and frame.data == b"ping-payload"
    ws.close()
    seen = [entry for entry in requests_seen(proxied.web_log) if entry.get("websocket")]
    target = "/ws/foo/bar?x=1" if path.startswith("/ws/app") else "/socket.io/?EIO=4&transport=websocket"
    assert seen[-1]["request_line"] == f"GET {target} HTTP/1.1"


def test_websocket_bridge_passes_a_large_message_as_one_frame(proxied):
    # A page's browser hands each frame to the page on its own: a message cut in 4 KiB fragments costs it
    # a task per fragment.
    ws = connect(proxied, "/ws/app/web/foo/bar")
    message = bytes(range(256)) * 1024
    ws.send_binary(message)
    frame = ws.recv_frame()
    assert (frame.opcode, frame.fin, len(frame.data)) == (websocket.ABNF.OPCODE_BINARY, 1, len(message))
    assert frame.data == message
    ws.close()


def test_websocket_bridge_handshake_headers(proxied):
    ws = connect(proxied, "/ws/app/web/h", header=["Cookie: first=1", "Cookie: second=2", "Authorization: Bearer x",
                                                   "User-Agent: tester/1", "Sec-WebSocket-Protocol: chat, echo",
                                                   "Cookie: " + proxied.cookie],
                 origin=proxied.url)
    ws.send("headers")
    headers = {name.lower(): value for name, value in json.loads(ws.recv())}
    assert headers["cookie"] == "first=1"
    assert headers["x-framework-key"] == app_worker_token(proxied.workdir / "home", "web")
    assert headers["origin"] == proxied.url
    assert headers["user-agent"] == "tester/1"
    assert headers["sec-websocket-protocol"] == "chat, echo"
    assert "authorization" not in headers
    ws.close()


def test_websocket_close_codes(proxied):
    ws = connect(proxied, "/ws/app/web/c")
    ws.send("close:1001")
    frame = ws.recv_frame()
    assert frame.opcode == websocket.ABNF.OPCODE_CLOSE
    assert frame.data == b""  # no status: the browser reports 1005
    ws.shutdown()


def test_browser_close_reaches_the_upstream_without_a_code(proxied):
    # The upstream's websockets server echoes what it receives; a close without a code comes back
    # from the upstream as a close without a code.
    ws = connect(proxied, "/ws/app/web/c")
    ws.send_close(4000, b"because")
    frame = ws.recv_frame()
    assert frame.opcode == websocket.ABNF.OPCODE_CLOSE
    ws.shutdown()
    closed = wait_for(lambda: [e for e in requests_seen(proxied.web_log) if "websocket_closed" in e])
    assert closed[-1]["websocket_closed"] == 1005  # no status code


def test_upstream_killed_drops_the_browser_socket(proxied):
    ws = connect(proxied, "/ws/app/web/k")
    ws.send("kill")
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
        frame = ws.recv_frame()
        assert frame is None or frame.opcode != websocket.ABNF.OPCODE_CLOSE
        raise ConnectionError("closed")


def test_no_listener_opens_then_drops(proxied):
    ws = connect(proxied, "/svc/nobody/?EIO=4&transport=websocket")
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
        frame = ws.recv_frame()
        assert frame is None or frame.opcode != websocket.ABNF.OPCODE_CLOSE
        raise ConnectionError("closed")
    proxied.stop()
    warned = [line for line in proxied.lines if "failed to connect upstream websocket" in line]
    assert len(warned) == 1
    assert "sio_service" in warned[0]


def test_app_websocket_route_requires_an_upgrade(proxied):
    response = requests.get(proxied.url + "/ws/app/nope/x", timeout=10)
    assert response.status_code == 400


def test_app_websocket_path_is_forwarded_raw(proxied):
    ws = connect(proxied, "/ws/app/w/a%2Fb%3F%23%20%25?x=%23")
    ws.send("raw")
    assert ws.recv() == "raw"
    ws.close()
    seen = [entry for entry in requests_seen(proxied.web_log) if entry.get("websocket")]
    assert seen[-1]["request_line"] == "GET /ws/a%2Fb%3F%23%20%25?x=%23 HTTP/1.1"
