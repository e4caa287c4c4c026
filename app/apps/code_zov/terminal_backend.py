"""The "/terminal" namespace and the server that terminal output is emitted through. The terminal
handlers come with the terminal subsystem; until then a connection is accepted and its events go
unanswered."""

from typing import Any

from app.apps.code_zov.native_socketio import NativeNamespace

_terminal_sio: Any = None


class TerminalSocketIONamespace(NativeNamespace):
    pass


def attach_terminal_socketio_server(server: Any) -> None:
    global _terminal_sio
    _terminal_sio = server
