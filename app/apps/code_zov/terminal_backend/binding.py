"""Which shell each terminal socket shows: binding moves a socket between shell rooms and into its
client's room, detaching forgets it, and every registration takes a new bind generation.

While any event of a socket runs, its handlers share the socket's turn: binds take turns under its
lock, and the disconnect takes the same lock and marks the socket gone, so an event that was still
resolving its shell when the socket went binds nothing. A shell whose last socket leaves is no longer
followed."""

import asyncio
import contextlib
from collections.abc import Iterator
from typing import Any

from app.apps.code_zov.terminal_backend import behind, state
from app.apps.code_zov.terminal_backend.namespace import TerminalSocketLike, _terminal_client_room, _terminal_shell_room
from app.apps.code_zov.worker_services import run_profile_zez_bridge


class SocketGone(Exception):
    """The socket disconnected while its event was running."""


class SocketTurn:
    __slots__ = ("bind_lock", "input_lock", "gone", "holders")

    def __init__(self) -> None:
        self.bind_lock = asyncio.Lock()
        # Around each keystroke write and resize, so they reach the shell in the order they came.
        self.input_lock = asyncio.Lock()
        self.gone = False
        self.holders = 0


@contextlib.contextmanager
def socket_turn(sid: str) -> Iterator[SocketTurn]:
    """The socket's turn, shared by its handlers that run now; forgotten when the last one ends. Taken
    before a handler's first wait, so a disconnect delivered after an event finds that event's turn."""
    turn = state._terminal_sid_turns.get(sid)
    if turn is None:
        turn = state._terminal_sid_turns[sid] = SocketTurn()
    turn.holders += 1
    try:
        yield turn
    finally:
        turn.holders -= 1
        if not turn.holders and state._terminal_sid_turns.get(sid) is turn:
            del state._terminal_sid_turns[sid]


def _given(value: Any) -> str:
    return str(value).strip() if value is not None else ""


def _unbound(shell_id: str | None) -> str | None:
    """The shell when no socket is bound to it any more; read under `_terminal_sid_lock`."""
    if shell_id and shell_id not in state._terminal_sid_shells.values():
        return shell_id
    return None


async def _bind_terminal_sid(ns: TerminalSocketLike, sid: str, shell_id: str, *, client_id: str | None = None,
                             project_path: str | None = None) -> tuple[bool, str | None]:
    with socket_turn(sid) as turn:
        async with turn.bind_lock:
            if turn.gone:
                raise SocketGone(sid)
            return await bind_in_turn(ns, sid, shell_id, client_id=client_id, project_path=project_path)


async def bind_in_turn(ns: TerminalSocketLike, sid: str, shell_id: str, *, client_id: str | None = None,
                       project_path: str | None = None) -> tuple[bool, str | None]:
    """The bind, for a caller that holds the socket's bind lock and found the socket there."""
    shell_id = _given(shell_id)
    if not shell_id:
        raise RuntimeError("Missing shell id")
    requested_client_id = _given(client_id) or sid
    requested_project_path = _given(project_path) or None
    async with state._terminal_sid_lock:
        old_shell_id = state._terminal_sid_shells.get(sid)
        old_client_id = state._terminal_sid_clients.get(sid)
        old_project_path = state._active_terminal_sids.get(sid)
    same_shell = bool(old_shell_id) and old_shell_id == shell_id
    if old_shell_id and not same_shell:
        try:
            await ns.leave_room(sid, _terminal_shell_room(old_shell_id))
        except Exception:
            pass
    active_client_id = old_client_id or requested_client_id
    active_project_path = requested_project_path or old_project_path
    await ns.enter_room(sid, _terminal_client_room(active_client_id))
    # Also for the same shell: a socket that fell behind left its room.
    await ns.enter_room(sid, _terminal_shell_room(shell_id))
    async with state._terminal_sid_lock:
        state._terminal_sid_clients[sid] = active_client_id
        state._terminal_sid_shells[sid] = shell_id
        state._active_terminal_sids[sid] = active_project_path
        left = None if same_shell else _unbound(old_shell_id)
        behind.forget(sid)
    if left:
        run_profile_zez_bridge.release_terminal_log_stream(left)
    return same_shell, active_project_path


async def _detach_terminal_sid(ns: TerminalSocketLike, sid: str) -> None:
    with socket_turn(sid) as turn:
        async with turn.bind_lock:
            turn.gone = True
            async with state._terminal_sid_lock:
                old_shell_id = state._terminal_sid_shells.pop(sid, None)
                state._terminal_sid_clients.pop(sid, None)
                state._active_terminal_sids.pop(sid, None)
                state._terminal_sid_bind_generations.pop(sid, None)
                history_task = state._terminal_history_tasks.pop(sid, None)
                left = _unbound(old_shell_id)
                behind.forget(sid)
    if history_task is not None:
        history_task.cancel()
    if old_shell_id:
        try:
            await ns.leave_room(sid, _terminal_shell_room(old_shell_id))
        except Exception:
            pass
    if left:
        run_profile_zez_bridge.release_terminal_log_stream(left)


async def _next_terminal_bind_generation(sid: str) -> int:
    async with state._terminal_sid_lock:
        generation = state._terminal_sid_bind_generations.get(sid, 0) + 1
        state._terminal_sid_bind_generations[sid] = generation
        return generation
