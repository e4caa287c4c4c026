"""`UI_IPC_SIO`: the app's socket.io server for code that emits on the UI namespaces outside any
handler. Read at each access from the runtime, never from the gateway, which imports this package."""

from typing import Any

from app.apps.code_zov.socketio_runtime import code_zov_socketio_server


def __getattr__(name: str) -> Any:
    if name == "UI_IPC_SIO":
        return code_zov_socketio_server()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
