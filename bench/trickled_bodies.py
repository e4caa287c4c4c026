"""zov-server under request bodies that are sent fast and then trickle: `connections` chunked POSTs
to `path`, each sending `megabytes` MiB at once and then one byte every 10 s. Printed: the server's
resident size before, 5 s and 40 s after the last body began, and how the connections were answered
(none yet: still being read).

    /usr/bin/python3 bench/trickled_bodies.py [connections] [megabytes] [path]

ZOV_SERVER_BIN picks the server; ZOV_SERVER_BODY_BUDGET is passed on when set."""

import os
import select
import socket
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from app_cycles_support import resident_bytes  # noqa: E402
from conftest import base_env, start_server  # noqa: E402


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 15
    path = sys.argv[3] if len(sys.argv) > 3 else "/api/settings"
    size = int(megabytes * 1024 * 1024)
    with tempfile.TemporaryDirectory(prefix="zov-trickle-") as folder:
        work = Path(folder)
        (work / "home").mkdir()
        env = dict(base_env(work / "home"), ZOV_SERVER_PORT="0")
        if "ZOV_SERVER_BODY_BUDGET" in os.environ:
            env["ZOV_SERVER_BODY_BUDGET"] = os.environ["ZOV_SERVER_BODY_BUDGET"]
        server = start_server(env, work)
        try:
            before = resident_bytes(server.proc.pid)
            head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nContent-Type: application/json\r\n"
                    f"Transfer-Encoding: chunked\r\n\r\n{size + 1000:x}\r\n").encode()
            body = b'{"k":"' + b"x" * (size - 6)
            sockets = []
            for _ in range(connections):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                try:
                    sock.sendall(head + body)
                except OSError:
                    pass  # refused and closed while sending
                sockets.append(sock)
            answers = {}

            def collect(wait):
                deadline = time.monotonic() + wait
                while time.monotonic() < deadline:
                    open_ones = [s for s in sockets if s not in answers]
                    ready, _, _ = select.select(open_ones, [], [], 0.5) if open_ones else ([], [], [])
                    for sock in ready:
                        try:
                            data = sock.recv(65536)
                        except OSError:
                            data = b""
                        answers[sock] = data.split(b"\r\n", 1)[0].decode() or "closed"

            def trickle():
                for sock in sockets:
                    if sock not in answers:
                        try:
                            sock.sendall(b"x")
                        except OSError:
                            pass

            collect(5)
            during = resident_bytes(server.proc.pid)
            for _ in range(4):
                trickle()
                collect(10)
            after = resident_bytes(server.proc.pid)
            outcome = Counter(answers.get(sock, "none yet") for sock in sockets)
            print(f"{connections} x {megabytes} MiB to {path}: RSS before {before / 1e6:.1f} MB, "
                  f"5 s {during / 1e6:.1f} MB, 45 s {after / 1e6:.1f} MB; answers {dict(outcome)}")
            for sock in sockets:
                sock.close()
        finally:
            server.stop()


if __name__ == "__main__":
    main()
