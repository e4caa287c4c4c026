"""python3-socketio clients of the code app's "/rpc/explorer" namespace: requests packed with
MessagePack and acknowledged, notifications kept in order; and the app's explorer state read
through runtime debugging."""

import itertools
import threading
import time

import msgpack
import socketio
from sio_client import OrderedClient

EXPLORER = "/rpc/explorer"
SIO_PATH = "/api/app/code_zov/socket.io"
ALIAS_PATH = "/api/app/code_zov/explorer_ws/socket.io"
AUTH = {"rpcCodec": "msgpack-v1"}
WAIT = 30
# python3-socketio waits this long for a refused namespace before it gives up the connect.
REFUSAL_WAIT = 2

STATE = """
import sys
ns = sys.modules['app.apps.code_zov.socketio_gateway'].CODE_ZOV_SIO.namespace_handlers['/rpc/explorer']
cm = sys.modules['app.apps.code_zov.explorer.transport.connection_manager'].manager
result = {'dispatchers': sorted(ns.dispatchers), 'sockets': sorted(ns.rpc_sockets),
          'registered': sorted(c.sid for c in cm.ws_project_map),
          'pumps': sorted(sid for sid, d in ns.dispatchers.items()
                          if d._job_tracking is not None and not d._job_tracking.pipe_pump_task.done()),
          'pulse': cm.pulse_task is not None and not cm.pulse_task.done()}
"""


def packed(message) -> bytes:
    return msgpack.packb(message, use_bin_type=True)


def unpacked(data):
    return msgpack.unpackb(data, raw=False) if isinstance(data, (bytes, bytearray)) else data


class ExplorerClient:
    _ids = itertools.count(1)

    def __init__(self, url, client_instance_id="client_explorer000001", *, auth=AUTH, path=SIO_PATH,
                 transport="websocket"):
        self.notifications: list[dict] = []
        self.changed = threading.Condition()
        self.sio = OrderedClient(reconnection=False)
        self.sio.on("rpc.notify", self._received, namespace=EXPLORER)
        query = f"?client_instance_id={client_instance_id}" if client_instance_id else ""
        self.sio.connect(url + query, namespaces=[EXPLORER], socketio_path=path, transports=[transport], auth=auth,
                         wait_timeout=WAIT)

    def _received(self, data):
        with self.changed:
            self.notifications.append(unpacked(data))
            self.changed.notify_all()

    @property
    def sid(self):
        return self.sio.get_sid(EXPLORER)

    def call(self, message, timeout=WAIT):
        return unpacked(self.sio.call("rpc", packed(message), namespace=EXPLORER, timeout=timeout))

    def request(self, method, params=None, *, request_id=None):
        request_id = request_id or f"r{next(self._ids)}"
        return self.call({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params or {}})

    def wait_for(self, predicate, timeout=WAIT):
        """The notifications once `predicate` holds for them."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self.notifications):
                left = deadline - time.monotonic()
                assert left > 0, [n["method"] for n in self.notifications]
                self.changed.wait(left)
            return list(self.notifications)

    def wait_method(self, method, timeout=WAIT):
        return self.wait_for(lambda sent: any(n["method"] == method for n in sent), timeout)

    def close(self):
        self.sio.disconnect()


def refused(url, *, auth=AUTH, query="?client_instance_id=client_explorer000001", transport="websocket"):
    """The connect error's text of a client the namespace refuses."""
    client = OrderedClient(reconnection=False)
    reasons = []
    client.on("connect_error", reasons.append, namespace=EXPLORER)
    try:
        client.connect(url + query, namespaces=[EXPLORER], socketio_path=SIO_PATH, transports=[transport],
                       auth=auth, wait_timeout=REFUSAL_WAIT)
    except socketio.exceptions.ConnectionError:
        return reasons
    finally:
        client.disconnect()
    raise AssertionError("the connection was admitted")
