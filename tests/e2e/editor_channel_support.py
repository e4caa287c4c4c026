"""Clients of the code app's "/rpc/editor" namespace in python3-socketio, speaking the binary RPC
frames (bare MessagePack, or the gzip frame), and a code app whose project is active from its start."""

import gzip
import itertools
import json
import os
import struct
import subprocess
import threading
import time

import msgpack
import socketio
from sio_client import OrderedClient

import ui_ipc_support

from conftest import ROOT

EDITOR = "/rpc/editor"
SIO_PATH = "/api/app/code_zov/socket.io"
WAIT = 30


def frame_of(payload: bytes, flags: int = 0) -> bytes:
    return b"ZOVC" + bytes([1, flags, 0, 0]) + struct.pack(">I", len(payload)) + payload


def unframe(data: bytes) -> object:
    if data[:4] == b"ZOVC":
        body = data[12:]
        return msgpack.unpackb(gzip.decompress(body) if data[5] & 1 else body, raw=False)
    return msgpack.unpackb(data, raw=False)


def make_active_project(env: dict, project) -> None:
    """Writes the history of the test's home, with `project` active, as the app itself writes it."""
    script = ("from app.apps.code_zov.history_store import HistoryStore\n"
              "import sys\nh = HistoryStore()\nh.touch_project(sys.argv[1])\nh.set_active_project(sys.argv[1])\n")
    subprocess.run(["/usr/bin/python3", "-c", script, str(project)], check=True, cwd=ROOT,
                   env={**env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)


class EditorClient:
    """One editor window: its notifications and answers kept in order, requests by id."""

    _ids = itertools.count(1)

    def __init__(self, url: str, client_instance_id: str | None, *, codec="msgpack-v1", path=SIO_PATH,
                 transport="websocket", query: str = "", namespace=EDITOR, auth: dict | None = None):
        self.codec = codec
        self.messages: list = []
        self.changed = threading.Condition()
        self.sio = OrderedClient(reconnection=False)
        self.sio.on("rpc", self._received, namespace=namespace)
        parts = [f"client_instance_id={client_instance_id}"] if client_instance_id else []
        if query:
            parts.append(query)
        target = url + ("?" + "&".join(parts) if parts else "")
        auth = {"rpcCodec": codec, **(auth or {})} if codec is not None else auth
        self.sio.connect(target, namespaces=[namespace], socketio_path=path, transports=[transport], auth=auth,
                         wait_timeout=WAIT)

    def _received(self, data):
        with self.changed:
            self.messages.append(unframe(data))
            self.changed.notify_all()

    def send(self, message: dict) -> None:
        payload = msgpack.packb(message, use_bin_type=True)
        self.sio.emit("rpc", frame_of(payload) if self.codec and "gzip" in self.codec.lower() else payload,
                      namespace=EDITOR)

    def request(self, method: str, params: dict, *, timeout=WAIT) -> dict:
        """The answer: the result with this id, or an error sent after the request (most error answers
        carry a null id)."""
        request_id = next(self._ids)
        with self.changed:
            start = len(self.messages)
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        with self.changed:
            def answer():
                return next((m for m in self.messages[start:] if "result" in m and m.get("id") == request_id
                             or "error" in m and m.get("id") in (request_id, None)), None)
            assert self.changed.wait_for(answer, timeout), self.messages[-3:]
            return answer()

    def wait(self, predicate, *, timeout=WAIT) -> dict:
        with self.changed:
            found = []
            ok = self.changed.wait_for(lambda: found.extend(m for m in self.messages if predicate(m)) or found,
                                       timeout)
            assert ok, self.messages[-5:]
            return found[0]

    def notifications(self, method: str) -> list[dict]:
        with self.changed:
            return [m["params"] for m in self.messages if m.get("method") == method]

    def close(self):
        self.sio.disconnect()


class SavingEditors:
    """Editor windows, each saving a file of its own in `project` over and over until stopped."""

    def __init__(self, url: str, project, count: int):
        self.editors = [EditorClient(url, f"client_saver{n:08d}") for n in range(count)]
        self.saves = [0] * count
        self.failures = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._save, args=(editor, project / f"saved_{n}.txt", n))
                        for n, editor in enumerate(self.editors)]
        for thread in self.threads:
            thread.start()

    def _save(self, editor, path, n):
        path.write_text("0\n")
        try:
            base = editor.request("editor.open", {"path": str(path)})["result"]["base_sha256"]
            while not self.stopping.is_set():
                saved = editor.request("editor.save", {"path": str(path), "content": f"{self.saves[n]}\n" * 200,
                                                       "base_sha256": base})["result"]
                assert saved["ok"] is True, saved
                base = saved["data"]["sha256"]
                self.saves[n] += 1
        except Exception as error:  # the test reports it
            self.failures.append(repr(error))

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=120)
        for editor in self.editors:
            editor.close()


def refusal(url: str, query: str, auth, *, path=SIO_PATH, transport="websocket") -> str:
    """The text a client is refused with on "/rpc/editor"."""
    sio = OrderedClient(reconnection=False)
    seen = []
    sio.on("connect_error", lambda data=None: seen.append(data), namespace=EDITOR)
    try:
        # The client waits out its timeout for a refused namespace; the refusal itself comes at once.
        sio.connect(url + ("?" + query if query else ""), namespaces=[EDITOR], socketio_path=path,
                    transports=[transport], auth=auth, wait_timeout=2)
    except socketio.exceptions.ConnectionError:
        pass
    finally:
        sio.disconnect()
    deadline = time.monotonic() + WAIT
    while not seen and time.monotonic() < deadline:
        time.sleep(0.05)
    assert seen, "the connect was admitted"
    data = seen[0]
    return data.get("message") if isinstance(data, dict) else data


class UiClient(ui_ipc_support.UiClient):
    """A browser client's UI host on "/ui_ipc": the notifications it receives."""

    def __init__(self, url: str, client_instance_id: str):
        super().__init__(url, f"client_instance_id={client_instance_id}")

    def wait(self, method: str) -> dict:
        return super().wait(method)[0]


class NodeEditor:
    """One editor window in npm socket.io-client (`editor_node.js`): the messages it printed, in order,
    and requests written to its input. `refusal` holds the text of a refused connect."""

    def __init__(self, url: str, client_instance_id: str | None, *, codec: str | None = "msgpack-v1",
                 path=SIO_PATH, transport="websocket"):
        query = f"client_instance_id={client_instance_id}" if client_instance_id else ""
        codec_arg = "none" if codec is None else "empty" if codec == "" else codec
        self.proc = subprocess.Popen(
            ["node", str(ROOT / "tests" / "e2e" / "editor_node.js"), url, path, transport, codec_arg, query],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
        self.messages: list = []
        self.refusal = None
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.changed:
                if set(message) == {"error"}:
                    self.refusal = message["error"]
                else:
                    self.messages.append(message)
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def refused(self, timeout=WAIT) -> str:
        self.proc.wait(timeout)
        self.reader.join(timeout)
        assert self.refusal is not None, self.messages
        return self.refusal

    def send(self, message: dict) -> None:
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method: str, params: dict, *, timeout=WAIT) -> dict:
        request_id = next(EditorClient._ids)
        with self.changed:
            start = len(self.messages)
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        with self.changed:
            def answer():
                return next((m for m in self.messages[start:] if "result" in m and m.get("id") == request_id
                             or "error" in m and m.get("id") in (request_id, None)), None)
            assert self.changed.wait_for(answer, timeout), self.messages[-3:]
            return answer()

    def wait(self, predicate, *, timeout=WAIT) -> dict:
        with self.changed:
            found = []
            ok = self.changed.wait_for(lambda: found.extend(m for m in self.messages if predicate(m)) or found,
                                       timeout)
            assert ok, self.messages[-5:]
            return found[0]

    def notifications(self, method: str) -> list[dict]:
        with self.changed:
            return [m["params"] for m in self.messages if m.get("method") == method]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
