"""The run-target tunnel through the server process, with real clients: python3-websocket and
headless Chromium against a loopback echo server and `python3 -m http.server`. The message limit,
text, ping, closing and refusal cases run against the tunnel itself in run_target_tunnel_test."""

import json
import os
import re
import shutil
import subprocess
import sys
import socket
import threading
import time

import pytest
import websocket

from apps_support import wait_for
from conftest import ROOT
from run_target_support import EchoServer, RunTargetApp, register, sha256

MIB = 1 << 20
SCRIPT = ROOT / "tests" / "e2e" / "browser" / "run_target_tunnel.mjs"


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.close()


@pytest.fixture
def static_site(workdir):
    """`python3 -m http.server` over a folder holding a 3 MiB random file."""
    site = workdir / "site"
    site.mkdir()
    (site / "blob.bin").write_bytes(os.urandom(3 * MIB))
    proc = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                             "--directory", str(site)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    port = int(re.search(r" port (\d+) ", line).group(1))
    yield port, (site / "blob.bin").read_bytes()
    proc.kill()
    proc.wait()


@pytest.fixture
def routes(server_env, workdir, echo, static_site):
    """The worker registers the echo server, the static site and a port nothing listens on; yields the
    app and the three routes."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        unused = probe.getsockname()[1]
    app = RunTargetApp(server_env, workdir, [register("echo", echo.port, owner="echo"),
                                             register("site", static_site[0], owner="site"),
                                             register("closed", unused, owner="closed")])
    try:
        app.start()
        yield app, app.reply("echo"), app.reply("site"), app.reply("closed")
    finally:
        app.stop()


def connect(app, route):
    ws = websocket.create_connection(app.tunnel_url(route), timeout=120)
    assert ws.getheaders().get("upgrade", "").lower() == "websocket"
    return ws


def round_trip(ws, data, piece=MIB):
    """Sends `data` in binary messages of at most `piece` bytes while a thread reads the echo."""
    received = bytearray()

    def read():
        while len(received) < len(data):
            opcode, chunk = ws.recv_data()
            assert opcode == websocket.ABNF.OPCODE_BINARY
            received.extend(chunk)

    reader = threading.Thread(target=read)
    reader.start()
    for start in range(0, len(data), piece):
        ws.send_binary(data[start:start + piece])
    reader.join(timeout=300)
    assert not reader.is_alive()
    return bytes(received)


def test_sixteen_mib_each_way_with_python_websocket(routes, echo):
    app, route, *_ = routes
    data = os.urandom(16 * MIB)
    ws = connect(app, route)
    assert sha256(round_trip(ws, data)) == sha256(data)
    ws.close()
    # The echo server saw exactly the bytes sent once the tunnel ended its side.
    assert wait_for(lambda: echo.received) == [(sha256(data), len(data))]


def test_fifty_tunnels_on_one_ticket_at_once(routes, echo):
    app, route, *_ = routes
    tunnels = [connect(app, route) for _ in range(50)]
    payloads = [os.urandom(256 * 1024) for _ in tunnels]
    results = [None] * len(tunnels)

    def run(i):
        results[i] = round_trip(tunnels[i], payloads[i], piece=64 * 1024)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(tunnels))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert [sha256(r or b"") for r in results] == [sha256(p) for p in payloads]
    for ws in tunnels:
        ws.close()
    wait_for(lambda: len(echo.received) == len(tunnels), timeout=60)
    assert sorted(echo.received) == sorted((sha256(p), len(p)) for p in payloads)


def test_http_through_the_tunnel_ends_with_a_close_frame(routes, static_site):
    app, _, route, _ = routes
    ws = connect(app, route)
    ws.send_binary(b"GET /blob.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    received = bytearray()
    while True:
        opcode, chunk = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            break
        assert opcode == websocket.ABNF.OPCODE_BINARY
        received.extend(chunk)
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 ")
    assert sha256(body) == sha256(static_site[1])
    ws.close()


def test_sixteen_mib_round_trip_in_chromium(routes, echo):
    assert (ROOT / "node_modules" / "playwright-core").is_dir(), "playwright-core is installed by npm ci"
    app, route, *_ = routes
    out = subprocess.run([shutil.which("node") or "node", str(SCRIPT), app.server.url + "/api/health",
                          app.tunnel_url(route), str(16 * MIB)], cwd=ROOT, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["errors"] == []
    assert seen["received"] == seen["sent"] and seen["bytes"] == 16 * MIB
    assert wait_for(lambda: echo.received) == [(seen["sent"], 16 * MIB)]


def expires_at(app, owner):
    groups = app.api.data(app.api.get("/api/run-targets/routes"))["groups"]
    return next(g["primary"]["expiresAt"] for g in groups if g["ownerId"] == owner)


def test_a_foreign_origin_is_refused_before_the_route_is_renewed(routes):
    app, route, *_ = routes
    before = expires_at(app, "echo")
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(app.tunnel_url(route), origin="http://evil.example", timeout=30)
    assert refused.value.status_code == 403
    assert expires_at(app, "echo") == before
    wait_for(lambda: int(time.time() * 1000) > before - 86_400_000)  # the wall clock has moved on
    connect(app, route).close()
    assert expires_at(app, "echo") > before


def test_nothing_listening_drops_the_tunnel_and_logs_it(routes):
    app, *_, closed = routes
    ws = connect(app, closed)
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        ws.recv_data(control_frame=True)  # no close frame
    app.server.stop()
    assert any("run target loopback connection failed" in line for line in app.server.lines), app.server.lines
