"""Waiting for a run profile's URL against real local servers: statuses, redirects, refused and
silent peers, oversized heads; one wait per surface and the cancel operations."""

import asyncio
import concurrent.futures
import http.server
import socket
import threading
import time

import pytest

from app.apps.code_zov import run_profile_surfaces as surfaces
from app.libs.http_probe import HeadProbeClient, HttpRequestError


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        plan = self.server.plan
        self.server.seen.append(self.path)
        status, headers = plan(self.path, len(self.server.seen))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()


@pytest.fixture
def serve():
    servers = []

    def start(plan):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.plan, server.seen = plan, []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server, f"http://127.0.0.1:{server.server_address[1]}"
    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def wait(domain, url, profile_id="p", root="/tmp/project"):
    return domain.run(surfaces.wait_for_run_profile_url(project_root=root, profile_id=profile_id, shell_id="s",
                                                        url=url))


def test_404_then_200(domain, serve):
    server, url = serve(lambda path, count: (404 if count < 3 else 200, {}))
    assert wait(domain, url + "/") is None and len(server.seen) == 3
    assert surfaces._readiness_tasks == {}


@pytest.mark.parametrize("status", [500, 503, 200, 302])
def test_any_status_but_404_is_ready(domain, serve, status):
    server, url = serve(lambda path, count: (status, {}))
    wait(domain, url + "/")
    assert len(server.seen) == 1


def test_redirects(domain, serve, monkeypatch):
    server, url = serve(lambda path, count: {"/a": (302, {"Location": "/ok"}), "/ok": (200, {}),
                                             "/b": (301, {"Location": "/missing"}), "/loop": (307, {"Location": "/loop"})
                                             }.get(path, (404, {})))
    wait(domain, url + "/a")
    assert server.seen == ["/a", "/ok"]
    client = HeadProbeClient(phase_timeout=2.0)
    assert domain.run(client.status(url + "/b")) == 404
    with pytest.raises(HttpRequestError, match="more than 10 redirects"):
        domain.run(client.status(url + "/loop"))
    monkeypatch.setattr(surfaces, "READINESS_TIMEOUT_SECONDS", 0.3)
    with pytest.raises(TimeoutError, match="^Run profile 'p' URL was not ready: HTTP 404$"):
        wait(domain, url + "/b")


def raw_server(behaviour):
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def run():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=behaviour, args=(conn, stop), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return f"http://127.0.0.1:{listener.getsockname()[1]}/", stop, listener


def silent(conn, stop):
    stop.wait(10)
    conn.close()


def dripping(conn, stop):
    conn.recv(4096)
    for byte in b"HTTP/1.1 200 OK\r\nX: " + b"y" * 100:
        if stop.wait(0.5):
            break
        try:
            conn.send(bytes([byte]))
        except OSError:
            break
    conn.close()


def huge(conn, stop):
    conn.recv(4096)
    conn.sendall(b"HTTP/1.1 200 OK\r\nX: " + b"y" * 100 * 1024 + b"\r\n\r\n")
    conn.close()


@pytest.mark.parametrize("behaviour, message", [(silent, "timed out waiting"), (dripping, "timed out waiting"),
                                                (huge, "")])
def test_peers_that_never_finish_a_head(domain, behaviour, message):
    url, stop, listener = raw_server(behaviour)
    try:
        with pytest.raises(HttpRequestError, match=message):
            domain.run(HeadProbeClient(phase_timeout=2.0).status(url))
    finally:
        stop.set()
        listener.close()


def test_refused_connections_end_in_the_time_out_text(domain, monkeypatch):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    monkeypatch.setattr(surfaces, "READINESS_TIMEOUT_SECONDS", 0.5)
    with pytest.raises(TimeoutError) as raised:
        wait(domain, f"http://127.0.0.1:{port}/")
    assert str(raised.value).startswith("Run profile 'p' URL was not ready: [Errno 111] Connect call failed")


def test_one_wait_per_surface_and_the_cancels(domain, serve, tmp_path, monkeypatch):
    monkeypatch.setattr(surfaces, "READINESS_TIMEOUT_SECONDS", 600.0)  # only a cancel ends these waits
    server, url = serve(lambda path, count: (404, {}))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")

    def start(root, profile_id):
        return asyncio.run_coroutine_threadsafe(surfaces.wait_for_run_profile_url(
            project_root=str(root), profile_id=profile_id, shell_id="s", url=url + "/"), domain.loop)

    first = start(tmp_path / "real", "p")
    while len(server.seen) < 1:
        time.sleep(0.01)
    second = start(tmp_path / "link", "p")
    with pytest.raises(concurrent.futures.CancelledError):
        first.result(30)
    surface = surfaces.run_profile_surface_id(str(tmp_path / "real"), "p")
    assert domain.call(lambda: list(surfaces._readiness_tasks)) == [surface]
    others = [start(tmp_path / "real", name) for name in ("q", "r")]
    while domain.call(lambda: len(surfaces._readiness_tasks)) < 3:
        time.sleep(0.01)
    domain.call(surfaces.cancel_all_run_profile_url_readiness)
    for future in (second, *others):
        with pytest.raises(concurrent.futures.CancelledError):
            future.result(30)
    assert domain.call(lambda: surfaces._readiness_tasks) == {}
    single = start(tmp_path / "real", "p")
    while domain.call(lambda: len(surfaces._readiness_tasks)) < 1:
        time.sleep(0.01)
    domain.call(lambda: surfaces.cancel_run_profile_url_readiness(str(tmp_path / "link"), "p"))
    with pytest.raises(concurrent.futures.CancelledError):
        single.result(30)


def test_outside_a_task(domain):
    coroutine = surfaces.wait_for_run_profile_url(project_root="/p", profile_id="p", shell_id="s", url="http://x/")
    with pytest.raises(RuntimeError, match="requires an async task"):
        coroutine.send(None)
    coroutine.close()
    assert surfaces._readiness_tasks == {}


def test_surface_ids(tmp_path, monkeypatch):
    import hashlib

    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.setenv("HOME", str(tmp_path))
    real = str((tmp_path / "real").resolve())
    expected = (f"run-profile:{hashlib.sha256(real.encode()).hexdigest()[:12]}:"
                f"{hashlib.sha256('é'.encode()).hexdigest()[:12]}")
    for spelling in ("~/real", str(tmp_path / "real") + "/", str(tmp_path / "link")):
        assert surfaces.run_profile_surface_id(spelling, "é") == expected
    assert len(expected) == 37
