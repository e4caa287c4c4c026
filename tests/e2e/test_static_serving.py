"""Large static files and the compressed copies the server keeps: a 64 MiB file read back byte for
byte (plain, gzip, HEAD), a client that leaves halfway, a file that shrinks or grows while it is
sent, and files changed between two requests, with real sockets and real files."""

import gzip
import http.client
import os
import socket
import time

import pytest

SIZE = 64 * 1024 * 1024


def fetch(port, path, method="GET", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def settle(path):
    """Dates the file's change time two seconds back from now, as a file edited a while ago is:
    only such files are kept compressed."""
    time.sleep(2.1)
    return path


def request_head(port, path):
    """A raw connection that sent a GET and read the answer's head; the socket and the head's fields."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, "connection closed before the head"
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.decode().partition(":")
        fields[name.strip().lower()] = value.strip()
    return sock, fields, rest


def read_to_close(sock, have):
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return have
        have += chunk


@pytest.fixture(scope="module")
def big_data():
    # Hex text: compressible, and every region different.
    return os.urandom(SIZE // 2).hex().encode()


@pytest.fixture
def static(workdir):
    path = workdir / "project" / "app" / "static"
    path.mkdir(parents=True)
    return path


def test_64_mib_file_plain_gzip_and_head(server, static, big_data):
    (static / "big.js").write_bytes(big_data)
    status, headers, body = fetch(server.port, "/static/big.js")
    assert status == 200 and headers["content-length"] == str(SIZE)
    assert body == big_data

    status, headers, body = fetch(server.port, "/static/big.js", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and headers["content-encoding"] == "gzip"
    assert gzip.decompress(body) == big_data

    status, headers, body = fetch(server.port, "/static/big.js", method="HEAD")
    assert status == 200 and headers["content-length"] == str(SIZE) and body == b""


def test_client_that_leaves_halfway_leaves_nothing_held(server, static, big_data):
    (static / "big.js").write_bytes(big_data)
    # Connections go to the connection threads in turn, each of which opens its event loop's
    # descriptors with its first connection.
    for _ in range(2 * os.cpu_count()):
        fetch(server.port, "/api/health")
    before = open_fds(server.proc.pid)
    for _ in range(3):
        sock, fields, got = request_head(server.port, "/static/big.js")
        assert fields["content-length"] == str(SIZE)
        while len(got) < SIZE // 2:
            chunk = sock.recv(1 << 20)
            assert chunk
            got += chunk
        assert got == big_data[:len(got)]
        sock.close()
    assert wait_for(lambda: open_fds(server.proc.pid) <= before), "descriptors still held"
    status, _, body = fetch(server.port, "/static/big.js")
    assert status == 200 and body == big_data


@pytest.mark.parametrize("new_size", [SIZE // 4, 0, SIZE + 4 * 1024 * 1024])
def test_file_that_changes_size_while_sent(server, static, big_data, new_size):
    path = static / "big.js"
    path.write_bytes(big_data)
    sock, fields, got = request_head(server.port, "/static/big.js")
    assert fields["content-length"] == str(SIZE)
    while len(got) < 1024 * 1024:
        got += sock.recv(1 << 20)
    # The server is held by the full socket buffers while the file changes under it.
    if new_size < SIZE:
        os.truncate(path, new_size)
    else:
        with open(path, "ab") as f:
            f.write(b"x" * (new_size - SIZE))
    got = read_to_close(sock, got) if new_size < SIZE else got
    if new_size < SIZE:
        # The promised length cannot be kept: the answer ends with the connection, short.
        assert len(got) < SIZE and got == big_data[:len(got)]
    else:
        # A grown file is cut at the length it had: the connection goes on to the next answer.
        while len(got) < SIZE:
            got += sock.recv(1 << 20)
        assert got == big_data
        sock.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert sock.recv(65536).startswith(b"HTTP/1.1 200")
    sock.close()
    status, _, body = fetch(server.port, "/static/big.js")
    assert status == 200 and len(body) == new_size


def replace_same_size(path, data):
    old = os.stat(path)
    path.write_bytes(data)
    os.utime(path, ns=(old.st_atime_ns, old.st_mtime_ns))  # the same size and modification time


def replace_by_rename(path, data):
    tmp = path.with_name(path.name + ".new")
    tmp.write_bytes(data)
    old = os.stat(path)
    os.utime(tmp, ns=(old.st_atime_ns, old.st_mtime_ns))
    os.rename(tmp, path)


def rewrite_longer(path, data):
    path.write_bytes(data + b"// more\n")
    return data + b"// more\n"


@pytest.mark.parametrize("change", [replace_same_size, replace_by_rename, rewrite_longer])
def test_file_changed_between_requests_is_served_new(server, static, change):
    old = b"".join(b"export const a%d = %d;\n" % (i, i) for i in range(3000))
    new = b"".join(b"export const b%d = %d;\n" % (i, i) for i in range(3000))
    assert len(old) == len(new)
    path = static / "mod.js"
    path.write_bytes(old)
    settle(path)
    gz = {"Accept-Encoding": "gzip"}
    _, first_headers, first = fetch(server.port, "/static/mod.js", headers=gz)
    _, kept_headers, kept = fetch(server.port, "/static/mod.js", headers=gz)
    # The kept copy is the answer compressing on the fly gave, byte for byte.
    assert "content-length" not in first_headers and kept_headers["content-length"] == str(len(kept))
    assert kept == first and gzip.decompress(kept) == old

    new = change(path, new) or new
    _, headers, body = fetch(server.port, "/static/mod.js", headers=gz)
    assert headers["content-encoding"] == "gzip" and gzip.decompress(body) == new
    assert fetch(server.port, "/static/mod.js")[2] == new
    settle(path)
    fetch(server.port, "/static/mod.js", headers=gz)
    _, headers, body = fetch(server.port, "/static/mod.js", headers=gz)
    assert "content-length" in headers and gzip.decompress(body) == new
