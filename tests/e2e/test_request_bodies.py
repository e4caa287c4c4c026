"""Request bodies: each route takes bodies up to its own limit and answers 413 past it, whether the
length is declared or the body comes in chunks; and across connections, many chunked bodies that
start fast and then trickle hold no more of the server's memory than its body budget; those past it
are answered 503 with Retry-After and not read, and the trickling ones are cut off once they fall
behind the minimum rate."""

import json
import select
import socket
import time

import pytest

from app_cycles_support import resident_bytes
from conftest import start_server

BUDGET = 8 * 1024 * 1024
CONNECTIONS = 40
# Each body under the settings route's own limit (4 MiB), so that only the budget can refuse it.
SENT = 900 * 1024


MIB = 1024 * 1024
# (method, path, JSON body, what the route takes); a body is the JSON padded with spaces to its size.
LIMITED_ROUTES = [
    ("POST", "/api/settings", {"k": 1}, 4 * MIB),
    ("PUT", "/api/bookmarks", [], 4 * MIB),
    ("POST", "/api/state", {"key": "k", "value": 1}, 4 * MIB),
    ("POST", "/api/apps/reload", {}, 64 * 1024),
    ("POST", "/api/apps/no-such-app/start", {}, 64 * 1024),
]
ROUTE_REFUSAL = "Failed to buffer the request body: length limit exceeded"


def exchange(port, method, path, body, chunked):
    """Sends one request on a new connection; (status, body text) of the answer."""
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {len(body)}"
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Connection: close\r\n{framing}\r\n\r\n").encode()
    if chunked:
        body = b"".join(f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
                        for piece in (body[at:at + 65536] for at in range(0, len(body), 65536))) + b"0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        try:
            sock.sendall(head + body)
        except OSError:
            pass  # refused and closed while it was sending
        answer = b""
        try:
            while data := sock.recv(65536):
                answer += data
        except ConnectionResetError:
            pass
    status_line, _, rest = answer.partition(b"\r\n")
    assert status_line.startswith(b"HTTP/1.1 "), answer[:300]
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2].decode()


def padded(document, size):
    text = json.dumps(document).encode()
    return text + b" " * (size - len(text))


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_each_route_takes_bodies_up_to_its_limit_and_refuses_longer_ones(server, workdir, chunked):
    data = workdir / "home" / ".local" / "share" / "zov" / "framework"
    for method, path, document, limit in LIMITED_ROUTES:
        status, text = exchange(server.port, method, path, padded(document, limit + 1), chunked)
        assert (status, text) == (413, ROUTE_REFUSAL), (path, limit)
        status, text = exchange(server.port, method, path, padded(document, limit), chunked)
        assert status != 413, (path, text[:300])
    assert json.loads((workdir / "home" / ".config" / "zov" / "framework" / "settings.json").read_text()) == {"k": 1}
    assert json.loads((data / "state_store.json").read_text()) == {"k": 1}
    assert json.loads((data / "bookmarks.json").read_text()) == []
    # Past those limits, a route of no limit of its own takes what any request may bring.
    status, _ = exchange(server.port, "POST", "/api/nowhere", padded({}, 4 * MIB + 1), chunked)
    assert status == 404


def answer_of(sock):
    """The first line of what the server sent, or "closed"; None while it says nothing."""
    ready, _, _ = select.select([sock], [], [], 0)
    if not ready:
        return None
    try:
        data = sock.recv(65536)
    except OSError:
        data = b""
    return data.decode("latin-1") if data else "closed"


@pytest.mark.long  # the trickling bodies are cut off at the end of a 30 s window
def test_trickled_bodies_past_the_budget_are_refused_and_the_rest_cut_off(server_env, workdir):
    server = start_server(dict(server_env, ZOV_SERVER_BODY_BUDGET=str(BUDGET)), workdir / "project")
    try:
        before = resident_bytes(server.proc.pid)
        head = (f"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nContent-Type: application/json\r\n"
                f"Transfer-Encoding: chunked\r\n\r\n{SENT + 4096:x}\r\n").encode()
        sockets = []
        for _ in range(CONNECTIONS):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            try:
                sock.sendall(head + b'{"k":"' + b"x" * (SENT - 6))
            except OSError:
                pass  # refused and closed while it was sending
            sockets.append(sock)
        answers = {}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for sock in sockets:
                if sock not in answers and (answer := answer_of(sock)) is not None:
                    answers[sock] = answer
            time.sleep(0.1)
        held = [sock for sock in sockets if sock not in answers]
        refused = list(answers.values())
        # The budget holds a handful of bodies; every other one is told to come back later.
        assert 1 <= len(held) <= BUDGET // SENT, (len(held), refused[:3])
        for answer in refused:
            assert answer.startswith("HTTP/1.1 503 "), answer[:300]
            assert "\r\nRetry-After: 5\r\n" in answer and answer.endswith(
                "Failed to buffer the request body: too many request bodies at once"), answer
        # What the server holds is about the budget, not the bodies that were sent.
        grown = resident_bytes(server.proc.pid) - before
        assert grown < 3 * BUDGET, grown

        # A byte every 5 s keeps each read within the time-out, but far behind the minimum rate: the
        # held ones are cut off, and the server gives their buffers back.
        cut = set()
        deadline = time.monotonic() + 120
        while len(cut) < len(held) and time.monotonic() < deadline:
            for sock in held:
                if sock in cut:
                    continue
                if answer_of(sock) is not None:
                    cut.add(sock)
                    continue
                try:
                    sock.sendall(b"x")
                except OSError:
                    cut.add(sock)
            time.sleep(5)
        assert len(cut) == len(held)
        for sock in sockets:
            sock.close()
    finally:
        code, _ = server.stop()
    assert code == 0
