"""Run targets through the server process: an app whose worker (server/tests/pipe/pipe_worker.py) sends
the run-target pipe requests of a scenario and logs the replies, a loopback echo server that
hashes what each connection received, and a relay that carries a local port over a tunnel."""

import contextlib
import hashlib
import json
import socket
import threading
import urllib.parse

import requests
import websocket

from apps_support import Api, kill_pid, pid_alive, start_apps_server, velmor_records, wait_for, write_app
from conftest import ROOT

PIPE_WORKER = ROOT / "server" / "tests" / "pipe" / "pipe_worker.py"
APP_ID = "runner"


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def silent_port():
    """A loopback port that refuses every connection while the block runs: bound, never listening,
    so no other process (a server another test starts) can take it meanwhile."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


def preview_origin(server, ticket):
    """The origin of the ticket's previews, as a page of `server` is told."""
    return Api(server).data(Api(server).get("/api/preview-origin", params={"ticket": ticket}))["origin"]


def preview_request(method, origin, path, **kwargs):
    """A request to a preview origin as a browser sends it: to its port on loopback (Python's resolver
    knows no names under "localhost", which browsers resolve themselves), naming the origin's host."""
    address = urllib.parse.urlsplit(origin)
    headers = {"Host": address.netloc, **kwargs.pop("headers", {})}
    return requests.request(method, f"http://127.0.0.1:{address.port}{path}", headers=headers,
                            allow_redirects=False, timeout=30, **kwargs)


def refused(port):
    """Whether a connection to the loopback `port` is refused: nothing listens there."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def request(id, method, params):
    return {"envelope": {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "request", "id": id, "method": method,
                         "originNid": 300, "originName": "worker", "params": params}}


def register(id, port, owner="o1", shell="s1"):
    return request(id, "runTarget.route.register",
                   {"ownerId": owner, "shellId": shell, "port": port, "originalUrl": f"http://127.0.0.1:{port}/"})


class RunTargetApp:
    """The server over one app whose worker sends `sends` (pipe_worker.py scenario items) once
    started; `reply(id)` waits for the server's reply to request `id`."""

    def __init__(self, server_env, workdir, sends):
        root = workdir / "apps"
        root.mkdir(exist_ok=True)
        self.log = workdir / "replies.jsonl"
        self.read_to, self.seen = 0, {}
        scenario = workdir / "scenario.json"
        # The replies are read while later requests wait for them; reading ends with the pipe.
        scenario.write_text(json.dumps({"send": sends, "send_while_reading": True, "log": str(self.log)}))
        write_app(root, APP_ID, {"id": APP_ID, "entrypoints": {"backend_blueprint": "backend/main.py"}},
                  worker={"backend": "pipe", "command": ["/usr/bin/python3", str(PIPE_WORKER), str(scenario)]})
        self.home = server_env["HOME"]
        self.server = start_apps_server(server_env, workdir / "project", [root])
        self.api = Api(self.server)

    def start(self):
        self.api.data(self.api.post(f"/api/apps/{APP_ID}/start"))

    def replies(self):
        """Every reply logged so far by id; the log is read on from where the last call stopped."""
        if self.log.exists():
            with open(self.log, "rb") as f:
                f.seek(self.read_to)
                for line in f:
                    if not line.endswith(b"\n"):
                        break  # still being written
                    self.read_to += len(line)
                    envelope = json.loads(line)
                    if "id" in envelope:
                        self.seen[envelope["id"]] = envelope
        return self.seen

    def reply(self, id, timeout=60):
        reply = wait_for(lambda: self.replies().get(id), timeout=timeout)
        assert reply["kind"] == "response", reply
        return reply["result"]

    def stop(self):
        if self.server.proc.poll() is None:
            self.server.stop()
        # The worker outlives the server.
        for record in velmor_records(self.home):
            if isinstance(record.get("pid"), int) and record.get("status") == "running" and pid_alive(record["pid"]):
                kill_pid(record["pid"])

    def tunnel_url(self, route):
        return f"ws://127.0.0.1:{self.server.port}{route['tunnelPath']}"


class LoopbackListener:
    """Hands every connection accepted on 127.0.0.1 to `_serve` on a thread of its own."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.listener.close()


class EchoServer(LoopbackListener):
    """Echoes every connection on 127.0.0.1 until its peer shuts down its side; `received` holds the
    SHA-256 and length of each finished connection's bytes."""

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        super().__init__()

    def _serve(self, conn):
        digest, size = hashlib.sha256(), 0
        with conn:
            while chunk := conn.recv(1 << 16):
                digest.update(chunk)
                size += len(chunk)
                conn.sendall(chunk)
        with self.lock:
            self.received.append((digest.hexdigest(), size))


class Relay(LoopbackListener):
    """Carries each connection to its local port over a run-target tunnel as binary WebSocket messages."""

    def __init__(self, tunnel_url):
        self.tunnel_url = tunnel_url
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}/"

    def _serve(self, conn):
        ws = websocket.create_connection(self.tunnel_url, timeout=60)

        def upstream():
            try:
                while data := conn.recv(65536):
                    ws.send_binary(data)
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        try:
            while True:
                opcode, data = ws.recv_data(control_frame=True)
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    break
                conn.sendall(data)
        except (websocket.WebSocketException, OSError):
            pass
        finally:
            conn.close()
            ws.close()


def sha256(data):
    return hashlib.sha256(data).hexdigest()

