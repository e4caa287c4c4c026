"""Clients of the code app's "/ui_ipc" and "/sidebar_ipc" namespaces in python3-socketio: requests
and notifications as MessagePack, answers through the acknowledgement."""

import itertools
import threading

import msgpack
import socketio
from sio_client import OrderedClient

SIO_PATH = "/api/app/code_zov/socket.io"
WAIT = 30
MSGPACK = {"rpcCodec": "msgpack-v1"}


def decoded(data):
    return msgpack.unpackb(data, raw=False) if isinstance(data, (bytes, bytearray)) else data


class UiClient:
    """One "/ui_ipc" (or "/sidebar_ipc") connection; its "rpc.notify" messages kept in order."""

    _ids = itertools.count(1)

    def __init__(self, url: str, query: str = "", *, auth=MSGPACK, transport="websocket", namespace="/ui_ipc",
                 wait_timeout=WAIT):
        self.namespace = namespace
        self.messages: list = []
        self.changed = threading.Condition()
        self.sio = OrderedClient(reconnection=False)
        self.refusal = None
        self.sio.on("rpc.notify", self._received, namespace=namespace)
        self.sio.on("connect_error", self._refused, namespace=namespace)
        try:
            self.sio.connect(url + ("?" + query if query else ""), namespaces=[namespace], socketio_path=SIO_PATH,
                             transports=[transport], auth=auth, wait_timeout=wait_timeout)
        except socketio.exceptions.ConnectionError as error:
            # the refusal text reaches only the connect_error handler
            self.sio.disconnect()
            raise socketio.exceptions.ConnectionError(f"refused: {self.refusal!r}") from error
        self.sid = self.sio.get_sid(namespace)

    def _refused(self, data=None):
        self.refusal = data

    def _received(self, data):
        with self.changed:
            self.messages.append(decoded(data))
            self.changed.notify_all()

    def call(self, message) -> dict | None:
        return decoded(self.sio.call("rpc", msgpack.packb(message, use_bin_type=True), namespace=self.namespace,
                                     timeout=WAIT))

    def request(self, method: str, params: dict | None = None) -> dict:
        return self.call({"jsonrpc": "2.0", "id": next(self._ids), "method": method, "params": params or {}})

    def notify(self, method: str, params: dict) -> dict | None:
        return self.call({"jsonrpc": "2.0", "method": method, "params": params})

    def wait(self, method: str, count: int = 1, where=lambda params: True) -> list[dict]:
        """The params of the `method` notifications that `where` takes, once there are `count` of them."""
        def matching():
            return [params for params in self.of(method) if where(params)]
        with self.changed:
            assert self.changed.wait_for(lambda: len(matching()) >= count, WAIT), self.messages
            return matching()

    def of(self, method: str) -> list[dict]:
        return [m["params"] for m in self.messages if m.get("method") == method]

    def close(self):
        self.sio.disconnect()


def close_all(clients):
    """Closes every client of a test, also those whose connection is already gone."""
    for client in clients:
        try:
            client.close()
        except Exception:
            pass


class SidebarClient(UiClient):
    """A sidebar on "/sidebar_ipc", which speaks plain JSON-RPC objects."""

    def __init__(self, url):
        super().__init__(url, "", auth=None, namespace="/sidebar_ipc")

    def call(self, message):
        return decoded(self.sio.call("rpc", message, namespace=self.namespace, timeout=WAIT))
