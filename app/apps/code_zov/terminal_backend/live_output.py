"""Live output: each growth of a followed shell's log, read through its screen projection, goes to the
shell's room as "terminal:output" (the bytes unchanged); a reset log or a renewed log stream asks the
bound sockets to register again."""

import asyncio
import time

from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.namespace import _emit_terminal_to_shell, _emit_terminal_to_sid
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.libs.terminal_runtime.screen_projection import MAX_COLLECTED_READS

REBIND_REASON = "terminal output transport reconnected"


async def _forward_terminal_zez_chunk(shell_id: str, _chunk: str) -> None:
    lock = state._terminal_output_locks.get(shell_id)
    if lock is None:
        lock = state._terminal_output_locks[shell_id] = asyncio.Lock()
    reset_required = False
    async with lock:
        # A pass reads a bounded amount; a full pass means the writer is ahead, so read again.
        while True:
            growth = await terminal_screen_projections.consume_growth(shell_id)
            if growth is None:
                return
            if growth.reset:
                reset_required = True
                break
            failure: Exception | None = None
            for delta in growth.deltas:
                # One full socket refuses the room's emit after the others got it: they keep the rest.
                try:
                    await _emit_terminal_to_shell("terminal:output", {
                        "shell_id": shell_id, "data": delta.data,
                        "start_offset": delta.start_offset, "end_offset": delta.end_offset}, shell_id)
                except Exception as error:
                    failure = failure or error
            if failure is not None:
                raise failure
            if len(growth.deltas) < MAX_COLLECTED_READS:
                break
    if reset_required:
        await _rebind_terminal_zez_stream(shell_id)


async def _reset_terminal_zez_projection(shell_id: str) -> None:
    await terminal_screen_projections.discard(shell_id)
    state._terminal_output_locks.pop(shell_id, None)
    await _rebind_terminal_zez_stream(shell_id)


async def _remove_terminal_zez_projection(shell_id: str) -> None:
    await terminal_screen_projections.discard(shell_id)
    state._terminal_output_locks.pop(shell_id, None)


async def _rebind_terminal_zez_stream(shell_id: str) -> None:
    async with state._terminal_sid_lock:
        sids = [sid for sid, bound in state._terminal_sid_shells.items() if bound == shell_id]
    payload = {"reason": REBIND_REASON, "shell_id": shell_id, "ts": int(time.time() * 1000)}
    for sid in sids:
        # A socket that cannot take the notice must not keep the others painting a reset log.
        try:
            await _emit_terminal_to_sid("terminal:rebind_required", payload, sid)
        except Exception:
            continue
