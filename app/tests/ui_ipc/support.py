"""The UI namespaces registered on a real socket facade over a recording bridge, on a domain loop,
with the app's late-bound emitter pointed at that facade."""

from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.ui_ipc import ui_ipc_ws
from app.tests.worker_core.support import RecordingBridge

BROWSER_ID = "client_abcdef123456"
OTHER_BROWSER_ID = "client_0123456789ab"
MSGPACK = {"rpcCodec": "msgpack-v1"}


class UiSockets:
    def __init__(self, domain, monkeypatch) -> None:
        self.domain = domain
        self.bridge = RecordingBridge()
        self.server = NativeSocketServer()
        self.server.attach(self.bridge)
        self.ui = ui_ipc_ws.UIIPCNamespace("/ui_ipc")
        self.sidebar = ui_ipc_ws.UIIPCNamespace("/sidebar_ipc")
        self.server.register_namespace(self.ui)
        self.server.register_namespace(self.sidebar)
        monkeypatch.setattr(socketio_runtime, "_server", self.server)
        monkeypatch.setattr(ui_ipc_ws, "_BROWSER_CLIENT_BY_SID", {})

    def deliver(self, namespace: str, event: str, sid: str, **fields):
        return self.domain.run(self.server.deliver({"namespace": namespace, "event": event, "sid": sid, **fields}))

    def connect(self, sid: str, query: str, auth=MSGPACK, namespace: str = "/ui_ipc"):
        return self.deliver(namespace, "connect", sid, environ={"QUERY_STRING": query}, auth=auth)

    def rpc(self, sid: str, data, namespace: str = "/ui_ipc"):
        return self.deliver(namespace, "rpc", sid, data=data)

    def session(self, sid: str, namespace: str = "/ui_ipc"):
        return self.domain.run(self.server.get_session(sid, namespace))

    def ops_of(self, sid: str) -> list[dict]:
        return [op for op in self.bridge.ops if op.get("sid") == sid or op.get("room") == sid]

    def emits(self) -> list[dict]:
        return [op for op in self.bridge.ops if op["op"] == "emit"]
