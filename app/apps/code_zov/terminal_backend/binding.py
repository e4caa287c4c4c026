"""Which shell each terminal socket shows: binding moves a socket between shell rooms and into its
client's room, detaching forgets it, and every registration takes a new bind generation."""

import asyncio
from typing import Any

from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.namespace import TerminalSocketLike, _terminal_client_room, _terminal_shell_room


def _given(value: Any) -> str:
    return str(value).strip() if value is not None else ""


def _bind_lock(sid: str) -> asyncio.Lock:
    lock = state._terminal_sid_bind_locks.get(sid)
    if lock is None:
        lock = state._terminal_sid_bind_locks[sid] = asyncio.Lock()
    return lock


async def _bind_terminal_sid(ns: TerminalSocketLike, sid: str, shell_id: str, *, client_id: str | None = None,
                             project_path: str | None = None) -> tuple[bool, str | None]:
    shell_id = _given(shell_id)
    if not shell_id:
        raise RuntimeError("Missing shell id")
    requested_client_id = _given(client_id) or sid
    requested_project_path = _given(project_path) or None
    async with _bind_lock(sid):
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
        if not same_shell:
            await ns.enter_room(sid, _terminal_shell_room(shell_id))
        async with state._terminal_sid_lock:
            state._terminal_sid_clients[sid] = active_client_id
            state._terminal_sid_shells[sid] = shell_id
            state._active_terminal_sids[sid] = active_project_path
    return same_shell, active_project_path


async def _detach_terminal_sid(ns: TerminalSocketLike, sid: str) -> None:
    async with state._terminal_sid_lock:
        old_shell_id = state._terminal_sid_shells.pop(sid, None)
        state._terminal_sid_clients.pop(sid, None)
        state._active_terminal_sids.pop(sid, None)
        state._terminal_sid_bind_generations.pop(sid, None)
        history_task = state._terminal_history_tasks.pop(sid, None)
    for locks in (state._terminal_sid_bind_locks, state._terminal_input_locks):
        lock = locks.get(sid)
        if lock is not None and not lock.locked():
            del locks[sid]
    if history_task is not None:
        history_task.cancel()
    if old_shell_id:
        try:
            await ns.leave_room(sid, _terminal_shell_room(old_shell_id))
        except Exception:
            pass


async def _next_terminal_bind_generation(sid: str) -> int:
    async with state._terminal_sid_lock:
        generation = state._terminal_sid_bind_generations.get(sid, 0) + 1
        state._terminal_sid_bind_generations[sid] = generation
        return generation
