"""Rebind notices to every bound terminal socket, and the shell a socket event addresses."""

import time
from typing import Any

from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.binding import _bind_terminal_sid
from app.apps.code_zov.terminal_backend.catalogue import get_history_store
from app.apps.code_zov.terminal_backend.named_shell import project_shell_id
from app.apps.code_zov.terminal_backend.namespace import (
    JsonObject, TerminalSocketLike, _emit_terminal_to_sid, _get_terminal_manager)
from app.apps.code_zov.terminal_shell_facts import TERMINAL_LABEL_PREFIX


async def close_active_terminal_sockets(reason: str = "project switch") -> None:
    if state._terminal_sio is None:
        return
    async with state._terminal_sid_lock:
        sids = list(state._active_terminal_sids)
    payload = {"reason": reason or "project switch", "ts": int(time.time() * 1000)}
    for sid in sids:
        try:
            await _emit_terminal_to_sid("terminal:rebind_required", payload, sid)
        except Exception:
            pass  # a socket that cannot be told must not keep the others from being told


def _given(value: Any) -> bool:
    """Whether a payload member is given: missing, null, false, zero and the empty text are not."""
    return not (value is None or value is False or value == "" or value == 0 and not isinstance(value, str))


def _payload_text(value: Any) -> str:
    return str(value).strip() if _given(value) else ""


def _named(payload: JsonObject) -> Any:
    """The shell the payload names, as sent; None when it names none."""
    return next((payload[key] for key in ("shell_id", "shellId") if _given(payload.get(key))), None)


async def _resolve_terminal_event_shell(ns: TerminalSocketLike, sid: str,
                                        payload: JsonObject) -> tuple[str | None, str | None]:
    """The socket's bound shell, or the one the payload names once it passed the one check of a named
    shell; the socket is then bound to it, in the active project."""
    requested = _named(payload)
    client_id = _payload_text(payload.get("client_id")) or None
    async with state._terminal_sid_lock:
        bound_shell_id = state._terminal_sid_shells.get(sid)
        bound_project_path = state._active_terminal_sids.get(sid)
    if requested is None or (requested == bound_shell_id and client_id is None):
        return bound_shell_id, bound_project_path
    requested = await project_shell_id(requested)
    record = await (await _get_terminal_manager()).get_shell(requested)
    # Only editor terminals: keystrokes must never reach a service shell's standard input.
    if (record is None or record.status != "running" or not record.pid
            or not (record.label or "").startswith(TERMINAL_LABEL_PREFIX)):
        raise RuntimeError("Shell is not running")
    _, active_project_path = await _bind_terminal_sid(ns, sid, requested, client_id=client_id,
                                                      project_path=get_history_store().get_active_project())
    return requested, active_project_path
