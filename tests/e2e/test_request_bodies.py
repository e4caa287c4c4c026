"""Request bodies across connections: many chunked bodies that start fast and then trickle hold no
more of the server's memory than its body budget; those past it are answered 503 with Retry-After
and not read, and the trickling ones are cut off once they fall behind the minimum rate."""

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
