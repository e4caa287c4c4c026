"""HTTP/2 with prior knowledge on zov-server's listener, beside HTTP/1.1: curl and nghttp as peers."""

import gzip
import http.client
import json
import socket
import struct
import subprocess
import time

import pytest

from conftest import TOKEN

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, GOAWAY = 0x4, 0x7
DATA, HEADERS, RST_STREAM = 0x0, 0x1, 0x3
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def http1(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def curl_h2(port, method, path, headers=None, body=None):
    """One request over HTTP/2 with curl (with the connection token); returns status, lower-case
    headers and body."""
    args = ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "20"]
    args += ["-I"] if method == "HEAD" else ["-i", "-X", method]
    for name, value in {"Authorization": "Bearer " + TOKEN, **(headers or {})}.items():
        args += ["-H", f"{name}: {value}"]
    if body is not None:
        args += ["--data-binary", "@-"]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], input=body, capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    head, _, payload = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0].startswith("HTTP/2 "), lines[0]
    fields = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), fields, payload


BIG_JSON = b'{"args":[1,2,3]}' * 1000


@pytest.mark.parametrize("method, path, headers, body", [
    ("GET", "/api/health", {}, None),
    ("HEAD", "/api/health", {}, None),
    ("GET", "/nowhere", {}, None),
    ("POST", "/api/health", {}, b""),
    ("PUT", "/api/state", {}, b"{}"),
    ("GET", "/api/health", {"Host": "evil.example"}, None),
    ("POST", "/api/state", {"Origin": "http://evil.example"}, b"{}"),
    ("POST", "/api/apps/code/start", {"Content-Type": "application/json"}, b'{"args":[1,2,3]}' * 1000),
    ("DELETE", "/api/state", {}, None),
])
def test_same_answers_as_http1(server, method, path, headers, body):
    h2_status, h2_headers, h2_body = curl_h2(server.port, method, path, headers, body)
    h1_status, h1_headers, h1_body = http1(server.port, method, path, headers, body)
    assert (h2_status, h2_body) == (h1_status, h1_body)
    for name in ("content-type", "content-length", "allow"):
        assert h2_headers.get(name) == h1_headers.get(name), name


STATIC_SMALL = b"body { color: red; }\n" * 20
STATIC_LARGE = b"".join(b"console.log(%d);\n" % i for i in range(40000))  # ~700 KB of text
HOP_BY_HOP = {"date", "transfer-encoding", "connection", "keep-alive"}


STATIC_CASES = {
    "small": ("small.css", STATIC_SMALL, {}),
    "small-gzip": ("small.css", STATIC_SMALL, {"Accept-Encoding": "gzip"}),
    "large": ("large.js", STATIC_LARGE, {}),
    "large-gzip": ("large.js", STATIC_LARGE, {"Accept-Encoding": "gzip"}),
    "large-range": ("large.js", STATIC_LARGE, {"Accept-Encoding": "gzip", "Range": "bytes=0-9"}),
    "image": ("pic.png", bytes(range(256)) * 40, {"Accept-Encoding": "gzip"}),
    "missing": ("missing.css", None, {}),
}


@pytest.mark.parametrize("name, data, headers", STATIC_CASES.values(), ids=STATIC_CASES.keys())
def test_static_files_as_over_http1(server, workdir, name, data, headers):
    if data is not None:
        path = workdir / "project" / "app" / "static" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    h2_status, h2_headers, h2_body = curl_h2(server.port, "GET", "/static/" + name, headers)
    h1_status, h1_headers, h1_body = http1(server.port, "GET", "/static/" + name, headers)
    assert (h2_status, h2_body) == (h1_status, h1_body)
    assert {k: v for k, v in h2_headers.items() if k not in HOP_BY_HOP} == \
        {k: v for k, v in h1_headers.items() if k not in HOP_BY_HOP}
    if data is not None:
        encoded = h2_headers.get("content-encoding") == "gzip"
        assert (gzip.decompress(h2_body) if encoded else h2_body) == data


def test_answers_of_note(server):
    assert curl_h2(server.port, "GET", "/api/health")[0] == 200
    status, headers, body = curl_h2(server.port, "HEAD", "/api/health")
    assert status == 200 and body == b"" and int(headers["content-length"]) > 0
    assert curl_h2(server.port, "GET", "/nowhere")[0] == 404
    assert curl_h2(server.port, "POST", "/api/health", body=b"")[0] == 405
    assert curl_h2(server.port, "GET", "/api/health", {"Host": "evil.example"})[:3:2] == (
        403, b'{"error":"Host not allowed","ok":false}')
    assert curl_h2(server.port, "POST", "/api/apps/code/start", body=b"x" * 60000)[:3:2] == (
        404, b'{"error":"App \'code\' not found","ok":false}')


def test_concurrent_streams_on_one_connection(server):
    paths = ["/api/health", "/nowhere", "/api/apps", "/api/health?again"]
    out = subprocess.run(["nghttp", "-n", "-s", "-t", "20", "-m", "5", "-H", "authorization: Bearer " + TOKEN] +
                         [f"http://127.0.0.1:{server.port}{p}" for p in paths],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    # nghttp's statistics: one line per stream with its status and path; -m 5 sends each path five times.
    rows = [line.split() for line in out.stdout.splitlines()]
    codes = sorted((row[6], row[4]) for row in rows if len(row) == 7 and row[0].isdigit())
    expected = sorted([("/api/health", "200"), ("/nowhere", "404"), ("/api/apps", "200"),
                       ("/api/health?again", "200")] * 5)
    assert codes == expected


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """An HPACK field without indexing, its name from the static table."""
    data = value.encode()
    assert index < 15 and len(data) < 127
    return bytes([index, len(data)]) + data


def literal_named(name, value):
    """An HPACK field without indexing, with a new name."""
    return b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def read_frames(sock, until):
    """Frames (kind, flags, stream, payload) until `until` holds for one of them, or the peer closes."""
    frames, data = [], b""
    while True:
        while len(data) >= 9:
            length = int.from_bytes(data[:3], "big")
            if len(data) < 9 + length:
                break
            kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            frames.append((kind, flags, stream, data[9:9 + length]))
            data = data[9 + length:]
            if until(frames[-1]):
                return frames, False
        chunk = sock.recv(65536)
        if not chunk:
            return frames, True
        data += chunk


def open_h2(port):
    """A raw HTTP/2 connection past the settings exchange."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
    frames, closed = read_frames(sock, lambda f: f[0] == SETTINGS and not f[1] & ACK)
    assert not closed
    max_streams = dict(struct.unpack(">HI", frames[-1][3][i:i + 6]) for i in range(0, len(frames[-1][3]), 6))[0x3]
    sock.sendall(frame(SETTINGS, ACK, 0))
    return sock, max_streams


def still_serving(port):
    assert http1(port, "GET", "/api/health")[0] == 200
    assert curl_h2(port, "GET", "/api/health")[0] == 200


def test_stream_flood_closes_that_connection(server):
    sock, max_streams = open_h2(server.port)
    with sock:
        assert max_streams == 100
        block = (b"\x83\x86" + literal(4, "/api/state") + literal(1, f"127.0.0.1:{server.port}"))
        # Requests whose bodies never come: every stream stays open.
        sock.sendall(b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, block) for i in range(3 * max_streams)))
        frames, closed = read_frames(sock, lambda f: False)
        assert closed
        goaway = [f for f in frames if f[0] == GOAWAY]
        assert goaway and int.from_bytes(goaway[0][3][4:8], "big") == 0x1  # PROTOCOL_ERROR
    still_serving(server.port)


@pytest.mark.parametrize("host, status", [
    (None, 0x88),  # :status 200 from the static table
    ("127.0.0.1:{port}", 0x88),
    ("evil.example", 0x8C),  # :status 400: Host and :authority must agree
])
def test_host_field_must_match_the_authority(server, host, status):
    sock, _ = open_h2(server.port)
    with sock:
        block = b"\x82\x86" + literal(4, "/api/health") + literal(1, f"127.0.0.1:{server.port}")
        if host is not None:
            block += literal_named("host", host.format(port=server.port))
        sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, block))
        frames, _ = read_frames(sock, lambda f: f[0] == HEADERS and f[2] == 1)
        assert frames[-1][3][0] == status


def test_a_socketio_post_in_flight_counts_from_its_head(server):
    """Two POSTs of one polling session on two streams, the first's body still to come: the second is
    refused and the session ends, as over HTTP/1.1."""
    bearer = {"Authorization": "Bearer " + TOKEN}
    status, _, opened = http1(server.port, "GET", "/socket.io/?EIO=4&transport=polling", headers=bearer)
    assert status == 200 and opened.startswith(b"0")
    path = "/socket.io/?EIO=4&transport=polling&sid=" + json.loads(opened[1:])["sid"]
    sock, _ = open_h2(server.port)
    with sock:
        block = (b"\x83\x86" + literal(4, path) + literal(1, f"127.0.0.1:{server.port}") +
                 literal_named("authorization", "Bearer " + TOKEN))
        sock.sendall(frame(HEADERS, END_HEADERS, 1, block) + frame(HEADERS, END_HEADERS, 3, block) +
                     frame(DATA, END_STREAM, 3, b"40"))
        frames, _ = read_frames(sock, lambda f: f[0] == HEADERS and f[2] == 3)
        assert frames[-1][3][0] == 0x8C  # :status 400
    status, _, body = http1(server.port, "GET", path, headers=bearer)
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})


def test_rapid_reset_flood_closes_that_connection(server):
    sock, _ = open_h2(server.port)
    with sock:
        block = b"\x82\x86" + literal(4, "/api/health") + literal(1, f"127.0.0.1:{server.port}")
        cancel = struct.pack(">I", 0x8)
        # Each request is cancelled at once, so the concurrency bound never holds it back.
        sock.sendall(b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, block) +
                              frame(RST_STREAM, 0, 2 * i + 1, cancel) for i in range(3000)))
        frames, closed = read_frames(sock, lambda f: False)
        assert closed
        assert any(f[0] == GOAWAY for f in frames)
    still_serving(server.port)


@pytest.mark.parametrize("opening", [
    b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
    PREFACE + frame(HEADERS, END_HEADERS, 1, b"\x82"),  # no SETTINGS first
    PREFACE + b"\xff" * 64,
], ids=["bad-magic", "no-settings", "garbage"])
def test_broken_preface_closes_that_connection(server, opening):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(opening)
        _, closed = read_frames(sock, lambda f: False)
        assert closed
    still_serving(server.port)


def test_stop_sends_goaway_to_an_idle_connection(server):
    sock, _ = open_h2(server.port)
    with sock:
        started = time.monotonic()
        code, err = server.stop()
        assert code == 0, err
        assert time.monotonic() - started < 9
        frames, closed = read_frames(sock, lambda f: False)
        assert closed
        assert any(f[0] == GOAWAY and f[3][4:8] == b"\0\0\0\0" for f in frames)
    assert not any("graceful shutdown timed out" in line for line in server.lines)
