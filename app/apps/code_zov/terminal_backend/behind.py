"""Terminal sockets that fell behind their shell's output. A socket whose send buffer is full (a page
that stopped reading) refuses what the shell's other sockets take: it leaves the shell's room, so the
others stream on and nothing more is tried on it, and it is told to register again once it can take
that notice. The notice comes after everything it was sent before, and its registration replays the
screen from the log and joins the room again: it loses nothing, and costs nobody else anything."""

import asyncio
import time
from collections.abc import Iterable

from app.apps.code_zov.native_socketio import EmitRefused
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.namespace import _emit_terminal_to_sid, _leave_terminal_shell_room

BEHIND_REASON = "terminal output fell behind"
# How often a socket that fell behind is offered its notice while it takes none.
NOTICE_RETRY_SECONDS = 0.5


async def fall_behind(shell_id: str, sids: Iterable[str]) -> None:
    """The sockets refused something of the shell's: each one still bound to it stops getting its
    output until it registers again, which it is told to do."""
    for sid in sids:
        async with state._terminal_sid_lock:
            if state._terminal_sid_shells.get(sid) != shell_id or sid in state._terminal_behind_notices:
                continue
            state._terminal_behind_notices[sid] = asyncio.get_running_loop().create_task(
                _tell_to_register_again(sid, shell_id), name=f"terminal-behind-{sid}")
        await _leave_terminal_shell_room(sid, shell_id)


def forget(sid: str) -> None:
    """The socket registered again or left: it is owed no notice."""
    notice = state._terminal_behind_notices.pop(sid, None)
    if notice is not None:
        notice.cancel()


async def _tell_to_register_again(sid: str, shell_id: str) -> None:
    try:
        while True:
            try:
                await _emit_terminal_to_sid("terminal:rebind_required", {
                    "reason": BEHIND_REASON, "shell_id": shell_id, "ts": int(time.time() * 1000)}, sid)
                return
            except EmitRefused:
                await asyncio.sleep(NOTICE_RETRY_SECONDS)
    finally:
        if state._terminal_behind_notices.get(sid) is asyncio.current_task():
            del state._terminal_behind_notices[sid]
