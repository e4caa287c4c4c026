"""A late-bound way to emit on the app's socket.io server: modules that only emit reach the server
here without loading the gateway and its namespace modules."""

from typing import Any, Protocol

__all__ = ["emit_code_zov_socketio", "set_code_zov_socketio_server"]


class SocketIOServer(Protocol):
    async def emit(self, event: str, data: Any = None, *, to: str | None = None, room: str | None = None,
                   skip_sid: str | None = None, namespace: str | None = None) -> None: ...


_server: SocketIOServer | None = None


def set_code_zov_socketio_server(server: SocketIOServer) -> None:
    global _server
    _server = server


def code_zov_socketio_server() -> SocketIOServer | None:
    return _server


async def emit_code_zov_socketio(event: str, data: Any = None, *, to: str | None = None, room: str | None = None,
                                 skip_sid: str | None = None, namespace: str) -> None:
    if not isinstance(event, str):
        raise TypeError(f"event must be text, not {type(event).__name__}")
    if not isinstance(namespace, str):
        raise TypeError(f"namespace must be text, not {type(namespace).__name__}")
    for name, value in (("to", to), ("room", room), ("skip_sid", skip_sid)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name} must be text or None, not {type(value).__name__}")
    server = _server
    if server is None:
        raise RuntimeError("code_zov_socketio_not_configured")
    await server.emit(event, data, to=to, room=room, skip_sid=skip_sid, namespace=namespace)
