"""A browser terminal of the code app in python3-socketio: the "/terminal" namespace through the
server's proxy, every event kept in arrival order, requests answered by acknowledgement."""

import itertools
import threading
import time

import socketio

NAMESPACE = "/terminal"
SIO_PATH = "/api/app/code_zov/socket.io"
ALIAS_PATH = "/api/app/code_zov/terminal_ws/socket.io"
WAIT = 30


class TerminalClient:
    _ids = itertools.count(1)

    def __init__(self, url: str, *, path: str = SIO_PATH, transport: str = "websocket"):
        self.events: list[tuple[str, object]] = []
        self.changed = threading.Condition()
        self.sio = socketio.Client(reconnection=False)
        self.sio.on("*", self._received, namespace=NAMESPACE)
        self.sio.connect(url, namespaces=[NAMESPACE], socketio_path=path, transports=[transport],
                         wait_timeout=WAIT)

    def _received(self, event, data=None):
        with self.changed:
            self.events.append((event, data))
            self.changed.notify_all()

    def emit(self, event: str, data=None) -> None:
        self.sio.emit(event, data, namespace=NAMESPACE)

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
        """The live output bytes of the shell, in arrival order."""
        return b"".join(data["data"] for data in self.of("terminal:output")
                        if data["shell_id"] == shell_id and isinstance(data["data"], bytes))

    def deltas(self, shell_id: str) -> list[dict]:
        return [data for data in self.of("terminal:output")
                if data["shell_id"] == shell_id and isinstance(data["data"], bytes)]

    def wait_output(self, shell_id: str, needle: bytes) -> bytes:
        return self.wait(lambda: needle in self.output(shell_id) and self.output(shell_id))

    def type(self, text: str, **payload) -> None:
        self.emit("terminal:input", {"data": text, **payload})

    def request(self, method: str, **params) -> dict:
        return self.sio.call("terminal:request", {"id": next(self._ids), "method": method, "params": params},
                             namespace=NAMESPACE, timeout=WAIT)

    def close(self) -> None:
        self.sio.disconnect()
