"""The "/rpc/explorer" namespace, where browser explorers connect. Its handlers come with the
explorer transport; until then a connection is accepted and its events go unanswered."""

import threading
from typing import Any

from app.apps.code_zov.native_socketio import NativeNamespace

_active_lock = threading.Lock()
_active_namespaces: list["ExplorerRpcSocketIONamespace"] = []


class ExplorerRpcSocketIONamespace(NativeNamespace):
    def __init__(self, namespace: str = "/rpc/explorer") -> None:
        super().__init__(namespace)
        self.dispatchers: dict[str, Any] = {}
        self.rpc_sockets: dict[str, Any] = {}
        with _active_lock:
            _active_namespaces.append(self)
