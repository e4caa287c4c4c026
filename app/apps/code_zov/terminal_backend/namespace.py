"""What the terminal back end shares: the shapes it accepts, the rooms, sending to one socket or to
a shell's room, and how payload values are read."""

import math
import sys
from typing import Any, Protocol

from app.apps.code_zov.native_shells import ShellManager, ShellRecord, get_manager
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES
from app.apps.code_zov.terminal_shell import JsonObject, _json_object

__all__ = ["JsonObject", "ShellRecordLike", "TerminalShellManager", "TerminalSocketLike",
           "_as_int", "_emit_terminal_to_every_socket", "error_detail", "_emit_terminal_to_shell", "_emit_terminal_to_sid", "_get_terminal_manager", "_json_object",
           "_leave_terminal_shell_room", "_socket", "_terminal_client_room", "_terminal_shell_room"]

TERMINAL_NAMESPACE = "/terminal"
# What a PTY takes: a size from the browser outside it is refused, never passed on.
MAX_TERMINAL_SIZE = 10_000
TERMINAL_SIZE_ERROR = f"Terminal columns and rows must be between 1 and {MAX_TERMINAL_SIZE}"


class ShellRecordLike(Protocol):
    status: str
    pid: int | None
    exit_code: int | None
    label: str | None
    stdout_log: Any


class TerminalShellManager(Protocol):
    async def get_shell(self, shell_id: str) -> ShellRecord | None: ...

    async def write_to_pty(self, shell_id: str, data: str) -> None: ...


class TerminalSocketLike(Protocol):
    async def emit(self, event: str, data: Any = None, *, to: str | None = None, room: str | None = None,
                   namespace: str | None = None) -> None: ...

    async def enter_room(self, sid: str, room: str) -> None: ...

    async def leave_room(self, sid: str, room: str) -> None: ...


def _room(kind: str, name: Any) -> str:
    return f"terminal:{kind}:{str(name or '').strip() or 'unknown'}"


def _terminal_shell_room(shell_id: str) -> str:
    return _room("shell", shell_id)


def _terminal_client_room(client_id: str) -> str:
    return _room("client", client_id)


async def _emit_terminal_to_sid(event: str, payload: Any, sid: str) -> None:
    server = state._terminal_sio
    if server is None or not sid:
        return
    await server.emit(event, payload, namespace=TERMINAL_NAMESPACE, to=sid)


async def _emit_terminal_to_every_socket(event: str, payload: Any) -> None:
    server = state._terminal_sio
    if server is None:
        return
    await server.emit(event, payload, namespace=TERMINAL_NAMESPACE)


async def _emit_terminal_to_shell(event: str, payload: Any, shell_id: str) -> None:
    server = state._terminal_sio
    if server is None or not shell_id:
        return
    await server.emit(event, payload, namespace=TERMINAL_NAMESPACE, room=_terminal_shell_room(shell_id))


async def _leave_terminal_shell_room(sid: str, shell_id: str) -> None:
    server = state._terminal_sio
    if server is None or not sid:
        return
    await server.leave_room(sid, _terminal_shell_room(shell_id), namespace=TERMINAL_NAMESPACE)


async def _get_terminal_manager() -> ShellManager:
    return await get_manager()


def _as_int(value: Any, default: int) -> int:
    if isinstance(value, int):  # booleans included: true is 1
        return int(value)
    if isinstance(value, float):
        return default if math.isnan(value) or math.isinf(value) else int(value)
    if isinstance(value, str):
        try:
            digits = value.strip()
            if len(digits) > sys.get_int_max_str_digits():  # a huge text must not cost a huge conversion
                return default
            return int(digits, 10)
        except ValueError:
            return default
    return default


def _terminal_size(payload: JsonObject) -> tuple[int, int]:
    """The payload's "cols" and "rows", 80 by 24 when not given; ValueError for a size no PTY takes."""
    columns = _as_int(payload.get("cols"), DEFAULT_COLUMNS)
    lines = _as_int(payload.get("rows"), DEFAULT_LINES)
    if not (1 <= columns <= MAX_TERMINAL_SIZE and 1 <= lines <= MAX_TERMINAL_SIZE):
        raise ValueError(TERMINAL_SIZE_ERROR)
    return columns, lines


def error_detail(error: Any) -> str:
    """What a socket is told of an error: a terminal error's own words, without its status."""
    detail = getattr(error, "detail", None)
    return str(detail) if detail is not None else str(error)


def _socket(obj: Any) -> TerminalSocketLike:
    return obj
