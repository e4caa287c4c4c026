"""The terminal back end's module state. Every other submodule reads these names here, never a copy
of them, so a rebinding (`_terminal_sio`) is seen everywhere."""

import asyncio
from typing import Any

from app.apps.code_zov import terminal_shell as _terminal_shell  # noqa: F401 - looked up at every call

# One lock per creation key around a whole terminal creation; never removed.
_shell_create_locks: dict[str, asyncio.Lock] = {}

# The worker's socket server, from `attach_terminal_socketio_server` on; None before.
_terminal_sio: Any = None

# The socket maps, keyed by socket id. A key of `_active_terminal_sids` marks a bound socket.
_active_terminal_sids: dict[str, str | None] = {}
_terminal_sid_shells: dict[str, str] = {}
_terminal_sid_clients: dict[str, str] = {}
# Held only while the socket maps are read or written: never across an emit, a room change or a bind.
_terminal_sid_lock = asyncio.Lock()
_terminal_sid_bind_generations: dict[str, int] = {}
_terminal_history_tasks: dict[str, asyncio.Task] = {}

# The delivery of each shell whose log grew, while it runs, and the shells woken again meanwhile.
_terminal_output_tasks: dict[str, asyncio.Task] = {}
_terminal_output_woken: set[str] = set()
# By shell, the timer after which the screen takes in what went out; the next chunk cancels it.
_terminal_output_catch_ups: dict[str, asyncio.TimerHandle] = {}

# By socket fallen behind its shell's output (`behind`), the task that tells it to register again,
# until the notice has gone out.
_terminal_behind_notices: dict[str, asyncio.Task] = {}

# Per socket, while any of its events runs: the turn its handlers share (`binding.SocketTurn`).
_terminal_sid_turns: dict[str, Any] = {}


def attach_terminal_socketio_server(server: Any) -> None:
    global _terminal_sio
    _terminal_sio = server

# Shell list tasks that registrations started: the loop keeps tasks only weakly, so they are held here
# until they end.
_terminal_list_tasks: set[asyncio.Task] = set()
