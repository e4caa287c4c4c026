"""What a bound browser terminal drives: keystrokes to the shell's PTY, resizes of the PTY and then of
its screen projection, and the destroy action."""

import json
import time
from typing import Any

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.binding import SocketGone, socket_turn
from app.apps.code_zov.terminal_backend.catalogue import _destroy_editor_shell
from app.apps.code_zov.terminal_backend.live_output import _rebind_terminal_zez_stream
from app.apps.code_zov.terminal_backend.namespace import (
    JsonObject, TerminalSocketLike, _get_terminal_manager, _json_object, _socket, _terminal_size, error_detail)
from app.apps.code_zov.terminal_backend.rebind import _resolve_terminal_event_shell, close_active_terminal_sockets
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.libs.error_text import echoed

ACTIONS = frozenset({"destroy"})


async def _error(ns: TerminalSocketLike, sid: str, message: Any, shell_id: str | None = None) -> None:
    payload = {"message": str(message)}
    if shell_id:
        payload["shell_id"] = shell_id
    await _socket(ns).emit("terminal:error", payload, to=sid)


async def _event_shell(ns: TerminalSocketLike, sid: str, payload: JsonObject) -> tuple[bool, str | None]:
    """The shell the event addresses; a failed resolution is told to the socket and answers False."""
    try:
        shell_id, _ = await _resolve_terminal_event_shell(ns, sid, payload)
    except SocketGone:
        return False, None
    except Exception as error:
        await _error(ns, sid, error_detail(error))
        return False, None
    return True, shell_id


async def _resize_editor_shell(shell_id: str, cols: int, rows: int) -> bool:
    return bool(await state._terminal_shell.resize_editor_shell(shell_id, cols, rows))


async def _terminal_input(ns: TerminalSocketLike, sid: str, data: Any) -> None:
    # Taken before anything suspends, so the socket's keystrokes are written in the order they came.
    with socket_turn(sid) as turn:
        async with turn.input_lock:
            await _write_terminal_input(ns, sid, data)


async def _write_terminal_input(ns: TerminalSocketLike, sid: str, data: Any) -> None:
    payload = _json_object(data)
    text = payload.get("data")
    if text is None:
        return
    resolved, shell_id = await _event_shell(ns, sid, payload)
    if not resolved:
        return
    if not shell_id:
        await _error(ns, sid, "No shell bound to this client or payload")
        return
    try:
        # Other JSON values go in as their JSON text.
        await (await _get_terminal_manager()).write_to_pty(shell_id, text if isinstance(text, str) else json.dumps(text))
    except Exception as error:
        await _error(ns, sid, error, shell_id)
        return


async def _terminal_resize(ns: TerminalSocketLike, sid: str, data: Any) -> None:
    # The keystrokes' lock: what is typed after a resize finds the shell at its new size.
    with socket_turn(sid) as turn:
        async with turn.input_lock:
            await _resize_terminal(ns, sid, data)


async def _resize_terminal(ns: TerminalSocketLike, sid: str, data: Any) -> None:
    payload = _json_object(data)
    try:
        columns, lines = _terminal_size(payload)
    except ValueError as error:
        await _error(ns, sid, error)
        return
    resolved, shell_id = await _event_shell(ns, sid, payload)
    if not resolved or not shell_id:
        return
    try:
        if not await _resize_editor_shell(shell_id, columns, lines):
            return
        # The PTY first: the projection follows only a size the shell really has.
        if await terminal_screen_projections.resize(shell_id, columns, lines):
            await _rebind_terminal_zez_stream(shell_id)
    except Exception as error:
        await _error(ns, sid, error, shell_id)


async def _terminal_action(ns: TerminalSocketLike, sid: str, data: Any) -> None:
    payload = _json_object(data)
    raw = payload.get("action")
    action = str(raw).strip().lower() if raw else ""
    async with state._terminal_sid_lock:
        shell_id = state._terminal_sid_shells.get(sid)
        project_path = state._active_terminal_sids.get(sid)
    if not shell_id:
        return
    if action not in ACTIONS:
        await _error(ns, sid, f"Unsupported action '{echoed(action)}'", shell_id)
        return
    try:
        if not await _destroy_editor_shell(shell_id):
            raise TerminalServiceError("internal", "Failed to destroy shell")
        if project_path:
            sidecar = ProjectSidecar.load_or_create(project_path)
            sidecar.remove_terminal_shell_id(shell_id)
            sidecar.save()
        await _socket(ns).emit("terminal:closed", {"shell_id": shell_id, "status": "destroyed",
                                                   "ts": int(time.time() * 1000)}, to=sid)
        await close_active_terminal_sockets("terminal destroyed")
    except Exception as error:
        await _error(ns, sid, error, shell_id)
