"""Browser terminals of the code app on the "/terminal" namespace through the server's proxy: in
python3-socketio (with requests answered by acknowledgement) and in the npm socket.io-client; every
event kept in arrival order."""

import base64
import itertools
import json
import subprocess
import threading
import time
from pathlib import Path

from sio_client import OrderedClient

NAMESPACE = "/terminal"
SIO_PATH = "/api/app/code_zov/socket.io"
ALIAS_PATH = "/api/app/code_zov/terminal_ws/socket.io"
WAIT = 30
# Rebind notices the page's terminal tab leaves to the terminal list (views/terminal/tab.mjs).
FOR_AUTO_TERMINALS = {"new terminal", "terminal activate"}


class TerminalEvents:
    """What a terminal socket received, and registering and typing through `emit`. With
    `follows_rebinds`, it registers again on every rebind notice, as the page's terminal tab does."""

    def __init__(self, follows_rebinds: bool = False):
        self.events: list[tuple[str, object]] = []
        self.changed = threading.Condition()
        self.follows_rebinds = follows_rebinds
        self.registration = None

    def _received(self, event, data=None):
        with self.changed:
            self.events.append((event, data))
            self.changed.notify_all()
        if (event == "terminal:rebind_required" and self.follows_rebinds and self.registration is not None
                and data.get("reason") not in FOR_AUTO_TERMINALS):
            self.emit("terminal:register", self.registration)

    def emit(self, event: str, data=None) -> None:
        if event == "terminal:register":
            self.registration = data
        self._send(event, data)

    def _send(self, event: str, data) -> None:
        raise NotImplementedError

    def wait(self, predicate, *, timeout: float = WAIT):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = predicate()
                if found:
                    return found
                left = deadline - time.monotonic()
                assert left > 0, f"timed out; events: {[event for event, _ in self.events][-40:]}"
                self.changed.wait(min(left, 0.5))

    def of(self, event: str) -> list:
        with self.changed:
            return [data for name, data in self.events if name == event]

    def wait_event(self, event: str, where=lambda data: True):
        return self.wait(lambda: next((data for data in self.of(event) if where(data)), None))

    def register(self, **payload) -> dict:
        """Registers and answers "terminal:shell_id" or "terminal:error" of this registration."""
        seen = len(self.events)
        self.emit("terminal:register", payload)
        return self.wait(lambda: next((data for name, data in self.events[seen:]
                                       if name in ("terminal:shell_id", "terminal:error")), None))

    def registered(self, **payload) -> tuple[str, dict]:
        """Registers and waits for its history: the shell id and the history."""
        answer = self.register(**payload)
        assert "bind_generation" in answer, answer
        history = self.wait_event("terminal:history",
                                  lambda data: data["bind_generation"] == answer["bind_generation"])
        assert history["ok"], history
        return answer["shell_id"], history

    def output(self, shell_id: str) -> bytes:
        """The live output bytes of the shell."""
        return b"".join(data["data"] for data in self.deltas(shell_id))

    def deltas(self, shell_id: str) -> list[dict]:
        """The shell's output deltas in arrival order."""
        return [data for data in self.of("terminal:output")
                if data["shell_id"] == shell_id and isinstance(data["data"], bytes)]

    def wait_output(self, shell_id: str, needle: bytes, *, timeout: float = WAIT) -> bytes:
        return self.wait(lambda: needle in self.output(shell_id) and self.output(shell_id), timeout=timeout)

    def type(self, text: str, **payload) -> None:
        self.emit("terminal:input", {"data": text, **payload})


class TerminalClient(TerminalEvents):
    _ids = itertools.count(1)

    def __init__(self, url: str, *, path: str = SIO_PATH, transport: str = "websocket", follows_rebinds=False):
        super().__init__(follows_rebinds)
        self.sio = OrderedClient(reconnection=False)
        self.sio.on("*", self._received, namespace=NAMESPACE)
        self.sio.connect(url, namespaces=[NAMESPACE], socketio_path=path, transports=[transport],
                         wait_timeout=WAIT)

    def _send(self, event: str, data) -> None:
        self.sio.emit(event, data, namespace=NAMESPACE)

    def request(self, method: str, **params) -> dict:
        return self.sio.call("terminal:request", {"id": next(self._ids), "method": method, "params": params},
                             namespace=NAMESPACE, timeout=WAIT)

    def close(self) -> None:
        self.sio.disconnect()


def _from_json(value):
    if isinstance(value, dict):
        if list(value) == ["base64"]:
            return base64.b64decode(value["base64"])
        return {key: _from_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_from_json(item) for item in value]
    return value


class NodeTerminalClient(TerminalEvents):
    """The npm socket.io-client in a node process of its own (`terminal_node.js`)."""

    def __init__(self, url: str, *, path: str = SIO_PATH, transport: str = "websocket", follows_rebinds=False):
        super().__init__(follows_rebinds)
        self.proc = subprocess.Popen(["node", str(Path(__file__).with_name("terminal_node.js")), url, path, transport],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The reader thread registers again on a rebind notice while the test types.
        self.sending = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.sid = self.wait_event("connect")

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                return  # the last line of a killed client
            self._received(message["event"], _from_json(message["data"]))

    def _send(self, event: str, data) -> None:
        with self.sending:
            self.proc.stdin.write(json.dumps({"event": event, "data": data}) + "\n")
            self.proc.stdin.flush()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def paint(cols: int, rows: int, chunks: list[bytes]) -> list[str]:
    """The visible screen of @xterm/headless fed `chunks`, lines without trailing blanks."""
    painted = subprocess.run(["node", str(Path(__file__).with_name("xterm_paint.js"))], capture_output=True,
                             text=True, check=True, timeout=WAIT,
                             input=json.dumps({"cols": cols, "rows": rows,
                                               "chunks": [base64.b64encode(c).decode() for c in chunks]}))
    # A blank the program wrote is a cell to xterm, where tmux keeps no trailing blanks.
    return [line.rstrip() for line in json.loads(painted.stdout)]
