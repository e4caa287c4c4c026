"""The terminal back end's module state. Every other submodule reads these names here, never a copy
of them."""

import asyncio
from typing import Any

from app.apps.code_zov import terminal_shell as _terminal_shell  # noqa: F401 - looked up at every call

# The worker's socket server, from `attach_terminal_socketio_server` on; None before.
_terminal_sio: Any = None

# One lock per creation key around a whole terminal creation; never removed.
_shell_create_locks: dict[str, asyncio.Lock] = {}


def attach_terminal_socketio_server(server: Any) -> None:
    global _terminal_sio
    _terminal_sio = server
