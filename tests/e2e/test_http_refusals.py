"""Requests the HTTP layer refuses once their body has started: a chunked body whose trailer is too
large or whose chunks are malformed. Each gets its answer, its connection closes, and nothing of it
holds up the server's stop."""

import socket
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
