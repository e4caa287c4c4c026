"""The explorer's socket.io server: the app's one server, on which the explorer namespace is
registered, read when first used from the late binding the gateway sets up (the gateway's module
loads the explorer namespace, so it cannot be imported from here)."""

from typing import Any

from app.apps.code_zov import socketio_runtime


def __getattr__(name: str) -> Any:
    if name == "EXPLORER_SIO":
        if socketio_runtime._server is None:
            raise RuntimeError("code_zov_socketio_not_configured")
        return socketio_runtime._server
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
