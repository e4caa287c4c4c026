"""Registration of a browser terminal: the shell it shows is resolved and bound with a new generation,
then its screen is replayed in a task of its own per socket, dropped when a newer registration or a
disconnect made it stale. A socket too full to take its answer or its replay falls behind (`behind`)."""

import asyncio
import time
from typing import Any

from app.apps.code_zov.native_socketio import EmitRefused
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.behind import fall_behind
from app.apps.code_zov.terminal_backend.binding import (
    SocketTurn, _next_terminal_bind_generation, bind_in_turn, socket_turn)
from app.apps.code_zov.terminal_backend.catalogue import get_history_store
from app.apps.code_zov.terminal_backend.delivery import _emit_terminal_shell_list_to_sid
from app.apps.code_zov.terminal_backend.destruction import _terminal_stdout_log_path
from app.apps.code_zov.terminal_backend.namespace import (
    JsonObject, TerminalSocketLike, _emit_terminal_to_sid, _get_terminal_manager, _json_object, _socket,
    _terminal_size, error_detail)
from app.apps.code_zov.terminal_backend.resolution import _resolve_terminal_shell_id
from app.apps.code_zov.terminal_screen_projection import DEFAULT_COLUMNS, DEFAULT_LINES, terminal_screen_projections
from app.apps.code_zov.worker_services import run_profile_zez_bridge
from app.libs.error_text import echoed

LOG_STREAM_SOURCE = "zez_terminal_log_stream"


def _now_ms() -> int:
    return int(time.time() * 1000)


def _given_text(value: Any) -> str:
    # Missing, null, false, zero and empty values are not given.
    return str(value).strip() if value else ""


async def _terminal_history_data(shell_id: str, *, columns: int = DEFAULT_COLUMNS,
                                 lines: int = DEFAULT_LINES) -> JsonObject:
    log_path = await _terminal_stdout_log_path(shell_id)
    checkpoint = await terminal_screen_projections.checkpoint(shell_id, log_path, columns=columns, lines=lines)
    return {"checkpoint_ansi": checkpoint.ansi, "pending_bytes": checkpoint.pending_bytes,
            "output_offset": checkpoint.output_offset, "cols": checkpoint.columns, "rows": checkpoint.lines}


async def _emit_terminal_history_to_sid(sid: str, shell_id: str, bind_generation: int, columns: int,
                                        lines: int) -> None:
    payload: JsonObject = {"shell_id": shell_id, "bind_generation": bind_generation, "checkpoint_ansi": "",
                           "pending_bytes": b"", "output_offset": 0, "ok": True}
    try:
        payload.update(await _terminal_history_data(shell_id, columns=columns, lines=lines))
    except Exception as error:
        payload["ok"] = False
        payload["error"] = error_detail(error)
    async with state._terminal_sid_lock:
        current = (state._terminal_sid_shells.get(sid) == shell_id
                   and state._terminal_sid_bind_generations.get(sid) == bind_generation)
    if current:
        try:
            await _emit_terminal_to_sid("terminal:history", payload, sid)
        except EmitRefused:
            await fall_behind(shell_id, [sid])


async def _start_terminal_history_task(sid: str, shell_id: str, bind_generation: int, columns: int,
                                       lines: int) -> None:
    async def run() -> None:
        try:
            # Only while the socket still shows the shell: streams follow bound sockets alone, and a
            # detach or rebind in between has released this one already. The look and the follow's
            # first step run without a wait between them.
            if state._terminal_sid_shells.get(sid) == shell_id:
                try:
                    await run_profile_zez_bridge.ensure_terminal_log_stream(shell_id)
                except Exception as error:
                    # The replay still follows: the screen so far is worth showing without live output.
                    await _emit_terminal_to_sid("terminal:error", {
                        "message": str(error), "shell_id": shell_id, "source": LOG_STREAM_SOURCE}, sid)
            await _emit_terminal_history_to_sid(sid, shell_id, bind_generation, columns, lines)
        finally:
            async with state._terminal_sid_lock:
                if state._terminal_history_tasks.get(sid) is task:
                    del state._terminal_history_tasks[sid]

    task = asyncio.get_running_loop().create_task(run(), name=f"terminal-history-{sid}-{bind_generation}")
    async with state._terminal_sid_lock:
        previous = state._terminal_history_tasks.get(sid)
        state._terminal_history_tasks[sid] = task
    if previous is not None and previous is not task:
        previous.cancel()


def _start_terminal_list_task(sid: str, project_path: str | None, bind_generation: int) -> None:
    task = asyncio.get_running_loop().create_task(_emit_terminal_shell_list_to_sid(sid, project_path),
                                                  name=f"terminal-shell-list-{sid}-{bind_generation}")
    state._terminal_list_tasks.add(task)
    task.add_done_callback(state._terminal_list_tasks.discard)


async def _register_terminal(ns: TerminalSocketLike, sid: str, data: Any) -> None:
    with socket_turn(sid) as turn:
        await _register_in_turn(turn, ns, sid, data)


async def _register_in_turn(turn: SocketTurn, ns: TerminalSocketLike, sid: str, data: Any) -> None:
    payload = _json_object(data)
    client_id = _given_text(payload.get("client_id")) or sid
    # Taken as sent: the one check of a named shell trims nothing.
    requested_shell_id = payload.get("shellId") or payload.get("shell_id") or "auto"
    try:
        columns, lines = _terminal_size(payload)
    except ValueError as error:
        await _refuse(ns, sid, error, requested_shell_id)
        return
    history_store = get_history_store()
    mgr = await _get_terminal_manager()
    try:
        shell_id, project_path = await _resolve_terminal_shell_id(requested_shell_id, mgr=mgr,
                                                                  history_store=history_store,
                                                                  columns=columns, lines=lines)
    except Exception as error:
        await _refuse(ns, sid, error, requested_shell_id)
        return
    # The disconnect takes this lock too: either it finds the binding and its replay to undo, or this
    # finds the socket gone and leaves nothing behind.
    async with turn.bind_lock:
        if turn.gone:
            return
        await bind_in_turn(ns, sid, shell_id, client_id=client_id, project_path=project_path)
        bind_generation = await _next_terminal_bind_generation(sid)
        try:
            await _socket(ns).emit("terminal:shell_id", {
                "shell_id": shell_id, "project_path": project_path, "requested_shell_id": requested_shell_id,
                "bind_generation": bind_generation, "ts": _now_ms()}, to=sid)
        except EmitRefused:
            await fall_behind(shell_id, [sid])
            return
        await _start_terminal_history_task(sid, shell_id, bind_generation, columns, lines)
    _start_terminal_list_task(sid, project_path, bind_generation)


async def _refuse(ns: TerminalSocketLike, sid: str, error: Exception, requested_shell_id: str) -> None:
    await _socket(ns).emit("terminal:error", {"message": error_detail(error), "shell_id": echoed(requested_shell_id),
                                              "ts": _now_ms()}, to=sid)
