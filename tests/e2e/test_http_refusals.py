"""Requests the HTTP layer refuses once their body has started: a chunked body whose trailer is too
large or whose chunks are malformed. Each gets its answer, its connection closes, and nothing of it
holds up the server's stop."""

import json
import socket
import subprocess
import time

import pytest

HEAD = b"POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"


def exchange_until_closed(port, data, timeout=10):
    """Sends `data`, then reads until the server closes; the answer and whether it closed in time."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        chunks = []
        try:
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        except socket.timeout:
            return b"".join(chunks), False
    return b"".join(chunks), True


@pytest.mark.parametrize("body, status", [
    # One trailer field larger than a header field may be.
    (b"0\r\nX: " + b"a" * 100_000 + b"\r\n\r\n", b"431"),
    # Just past what one field can hold.
    (b"0\r\nX: " + b"a" * 70_000 + b"\r\n\r\n", b"431"),
    # Many small trailer fields that add up past the header limit.
    (b"0\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"b" * 100) for i in range(1000)) + b"\r\n", b"431"),
    # A trailer that never ends.
    (b"0\r\nX: " + b"c" * 200_000, b"431"),
    # Chunk sizes that are not hexadecimal, and a chunk longer than announced.
    (b"zz\r\nhello\r\n0\r\n\r\n", b"400"),
    (b"2\r\nhello\r\n0\r\n\r\n", b"400"),
], ids=["field-100KB", "field-70KB", "many-fields", "endless-trailer", "bad-chunk-size", "chunk-too-long"])
def test_refused_chunked_body_is_answered_and_closed(server, body, status):
    answer, closed = exchange_until_closed(server.port, HEAD + body)
    assert answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:200]
    assert b"\r\nconnection: close\r\n" in answer.lower()
    assert closed, "the server kept the connection open"

    # The server still serves, and stops at once: nothing of the refused request is left to wait for.
    ok, _ = exchange_until_closed(server.port, b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               b"Connection: close\r\n\r\n")
    assert ok.startswith(b"HTTP/1.1 200 "), ok[:200]
    started = time.monotonic()
    code, err = server.stop()
    assert code == 0, err
    assert time.monotonic() - started < 5
    assert not any("graceful shutdown timed out" in line for line in server.lines), server.lines
    assert "task failed" not in err and not any("task failed" in line for line in server.lines)


def test_many_refused_trailers_leave_nothing_behind(server):
    body = HEAD + b"0\r\nX: " + b"a" * 100_000 + b"\r\n\r\n"
    for _ in range(50):
        answer, closed = exchange_until_closed(server.port, body)
        assert answer.startswith(b"HTTP/1.1 431 ") and closed
    started = time.monotonic()
    code, err = server.stop()
    assert code == 0, err
    assert time.monotonic() - started < 5
    assert not any("graceful shutdown timed out" in line for line in server.lines)


@pytest.mark.parametrize("hosts", [
    [b"127.0.0.1", b"evil.example"],
    [b"evil.example", b"127.0.0.1"],
    [b"127.0.0.1", b"127.0.0.1"],
], ids=["ours-first", "ours-last", "same-twice"])
@pytest.mark.parametrize("method", [b"GET", b"POST"])
def test_a_request_with_two_host_fields_is_refused(server, method, hosts):
    head = b"%s /api/health HTTP/1.1\r\n" % method + b"".join(b"Host: %s\r\n" % h for h in hosts)
    answer, closed = exchange_until_closed(server.port, head + b"Content-Length: 0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert closed
    # One Host is served as before.
    answer, _ = exchange_until_closed(server.port, b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   b"Connection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]


ORIGINS = [
    [b"http://127.0.0.1", b"http://evil.example"],
    [b"http://evil.example", b"http://127.0.0.1"],
    [b"http://127.0.0.1", b"http://127.0.0.1"],
]
ORIGIN_IDS = ["ours-first", "ours-last", "same-twice"]


def own_origin(port, origin):
    return origin if origin == b"http://evil.example" else b"%s:%d" % (origin, port)


@pytest.mark.parametrize("origins", ORIGINS, ids=ORIGIN_IDS)
@pytest.mark.parametrize("request_head", [
    # A WebSocket upgrade of the server's own socket.io endpoint.
    b"GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
    b"POST /api/state HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 25\r\n",
], ids=["upgrade", "post"])
def test_a_request_with_two_origin_fields_is_refused(server, request_head, origins):
    host = b"Host: 127.0.0.1:%d\r\n" % server.port
    fields = b"".join(b"Origin: %s\r\n" % own_origin(server.port, o) for o in origins)
    body = b'{"key":"k","value":"one"}' if request_head.startswith(b"POST") else b""
    answer, closed = exchange_until_closed(server.port, request_head + host + fields + b"\r\n" + body)
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert closed
    # Nothing of the refused request was done, and the same request with one Origin is served.
    if body:
        state, _ = exchange_until_closed(server.port, b"GET /api/state?key=k HTTP/1.1\r\n" + host +
                                         b"Connection: close\r\n\r\n")
        assert json.loads(state.split(b"\r\n\r\n", 1)[1]) == {"ok": True, "data": {"k": None}}, state
    one = b"Origin: %s\r\n" % own_origin(server.port, b"http://127.0.0.1")
    # (An upgraded connection stays open: its answer is in long before the wait ends.)
    close = b"Connection: close\r\n" if body else b""
    answer, _ = exchange_until_closed(server.port, request_head + host + one + close + b"\r\n" + body,
                                      timeout=10 if body else 2)
    assert answer.startswith(b"HTTP/1.1 101 " if not body else b"HTTP/1.1 200 "), answer[:200]


@pytest.mark.parametrize("origins", ORIGINS, ids=ORIGIN_IDS)
def test_two_origin_fields_over_http2_are_refused(server, origins):
    args = ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
            "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", '{"key":"k","value":"one"}']
    for origin in origins:
        args += ["-H", "Origin: " + own_origin(server.port, origin).decode()]
    done = subprocess.run(args + [f"http://127.0.0.1:{server.port}/api/state"], capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stdout) == (0, "400"), done.stderr
