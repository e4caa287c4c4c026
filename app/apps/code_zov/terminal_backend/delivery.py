"""Terminal lists to the browser terminals: to one newly registered socket, to every socket of a
project, and the active project's refresh after each change of the terminal facts, which also tells
sockets of ended shells that their shell is gone (one too full to be told falls behind, `behind`).
Every event goes to one socket at a time."""

import time

from app.apps.code_zov.native_socketio import EmitRefused
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.behind import fall_behind
from app.apps.code_zov.terminal_backend.catalogue import get_history_store
from app.apps.code_zov.terminal_backend.namespace import _emit_terminal_to_sid
from app.apps.code_zov.terminal_backend.shell_list import _build_terminal_shell_list, _terminal_status_tag
from app.apps.code_zov.terminal_shell_facts import get_terminal_shell_fact


def _closing_marker(tag: str, exit_code: int | None) -> str:
    if exit_code is None:
        return f"\r\n\r\n[{tag}]\r\n"
    return f"\r\n\r\n[{tag}: {exit_code}]\r\n"


async def _emit_terminal_shell_list_to_sid(sid: str, project_path: str | None) -> None:
    if not project_path:
        return
    try:
        listed = await _build_terminal_shell_list(project_path)
        await _emit_terminal_to_sid("terminal:shell_list", listed, sid)
    except Exception:
        # A socket that misses its list asks again when it registers again.
        return


async def _broadcast_terminal_shell_list(project_path: str) -> None:
    try:
        payload = {"type": "shell_list", **(await _build_terminal_shell_list(project_path))}
    except Exception:
        return
    if state._terminal_sio is None:
        return
    async with state._terminal_sid_lock:
        bound = list(state._active_terminal_sids.items())
    for sid, bound_path in bound:
        if bound_path is None or bound_path != project_path:
            continue
        try:
            await _emit_terminal_to_sid("terminal:shell_list", dict(payload), sid)
        except Exception:
            continue


async def _broadcast_active_project_terminal_shell_list() -> None:
    project_path = get_history_store().get_active_project()
    if not project_path:
        return
    await _broadcast_terminal_shell_list(project_path)
    async with state._terminal_sid_lock:
        bound = list(state._terminal_sid_shells.items())
    for sid, shell_id in bound:
        fact = get_terminal_shell_fact(shell_id)
        status, pid = (fact.status, fact.pid) if fact is not None else ("missing", None)
        tag = _terminal_status_tag(status, pid)
        if tag == "live":
            continue
        exit_code = fact.exit_code if fact is not None else None
        marker = _closing_marker(tag, exit_code)
        try:
            await _emit_terminal_to_sid("terminal:output", {"shell_id": shell_id, "data": marker}, sid)
            await _emit_terminal_to_sid("terminal:closed", {
                "shell_id": shell_id, "status": tag, "exit_code": exit_code, "marker": marker,
                "ts": int(time.time() * 1000)}, sid)
        except EmitRefused:
            # Its registration again finds the shell ended; the others are told meanwhile.
            await fall_behind(shell_id, [sid])
