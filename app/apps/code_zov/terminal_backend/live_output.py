"""Live output: each growth of a followed shell's log, read through its screen projection, goes to the
shell's room as "terminal:output" (the bytes unchanged); a reset log or a renewed log stream asks the
bound sockets to register again, and a socket that refuses a delta falls behind alone (`behind`).

A "zez.logs.chunk" only wakes the shell's delivery, which runs beside the bridge's reader, one per
shell: wake-ups that come while it runs make it read once more, so a busy shell costs the reader
neither a log read nor an emit per notification, and the reader keeps up with the hub. The shells'
deliveries run side by side: on a loop kept busy by other work (editors saving) each read costs its
delivery a few turns of the loop, and one after another each shell would wait for the reads of all
the shells before it.

The screen takes in what went out once the shell has been quiet for `CATCH_UP_AFTER_SECONDS` (a
timer that the next chunk cancels), not after every burst: a shell that prints in bursts would
otherwise have its screen fed a burst at a time, each line's row made, while a checkpoint takes in
whatever it finds unfed anyway, and a projection far behind takes it in on its own."""

import asyncio
import logging
import time
from collections.abc import Sequence

from app.apps.code_zov.native_socketio import EmitRefused
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_backend.behind import fall_behind
from app.apps.code_zov.terminal_backend.namespace import (
    _emit_terminal_to_shell, _emit_terminal_to_sid, _get_terminal_manager)
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.apps.code_zov.worker_services.run_profile_zez_bridge import reconnect_run_profile_zez_bridge
from app.libs.terminal_runtime.screen_projection import MAX_COLLECTED_READS, TerminalOutputDelta

REBIND_REASON = "terminal output transport reconnected"
CATCH_UP_AFTER_SECONDS = 0.5

logger = logging.getLogger(__name__)


async def _forward_terminal_zez_chunk(shell_id: str, _chunk: str) -> None:
    _cancel_catch_up(shell_id)
    if shell_id in state._terminal_output_tasks:
        state._terminal_output_woken.add(shell_id)
        return
    _start_delivery(shell_id, catch_up=False)


def _start_delivery(shell_id: str, *, catch_up: bool) -> None:
    state._terminal_output_tasks[shell_id] = asyncio.get_running_loop().create_task(
        _deliver_terminal_output(shell_id, catch_up), name="terminal_output_" + shell_id)


def _catch_up_when_quiet(shell_id: str) -> None:
    """The quiet timer's end: a delivery that starts by the screen taking in what went out."""
    del state._terminal_output_catch_ups[shell_id]
    if shell_id not in state._terminal_output_tasks:
        _start_delivery(shell_id, catch_up=True)


def _cancel_catch_up(shell_id: str) -> None:
    timer = state._terminal_output_catch_ups.pop(shell_id, None)
    if timer is not None:
        timer.cancel()


async def _deliver_terminal_output(shell_id: str, catch_up: bool) -> None:
    delivery = asyncio.current_task()
    try:
        if catch_up:
            await terminal_screen_projections.catch_up(shell_id)
            if shell_id not in state._terminal_output_woken:
                return
        # Reset and removal end a delivery by dropping it.
        while state._terminal_output_tasks.get(shell_id) is delivery:
            state._terminal_output_woken.discard(shell_id)
            growth = await terminal_screen_projections.consume_growth(shell_id)
            if growth is None:
                return
            if growth.reset:
                await _rebind_terminal_zez_stream(shell_id)
            else:
                await _send_terminal_deltas(shell_id, growth.deltas)
            # A pass reads a bounded amount: a full one means the writer is ahead, so it reads again,
            # as it does when woken meanwhile. Once it has caught up, the quiet timer starts.
            if len(growth.deltas) < MAX_COLLECTED_READS and shell_id not in state._terminal_output_woken:
                state._terminal_output_catch_ups[shell_id] = asyncio.get_running_loop().call_later(
                    CATCH_UP_AFTER_SECONDS, _catch_up_when_quiet, shell_id)
                return
    except Exception:
        # As a failed notification would: the new connection's renewed stream has the terminals replay.
        logger.exception("Terminal output of %s failed; reconnecting for fresh state", shell_id)
        reconnect_run_profile_zez_bridge()
    finally:
        if state._terminal_output_tasks.get(shell_id) is delivery:
            del state._terminal_output_tasks[shell_id]
            state._terminal_output_woken.discard(shell_id)


async def _send_terminal_deltas(shell_id: str, deltas: Sequence[TerminalOutputDelta]) -> None:
    failure: Exception | None = None
    for delta in deltas:
        try:
            await _emit_terminal_to_shell("terminal:output", {
                "shell_id": shell_id, "data": delta.data,
                "start_offset": delta.start_offset, "end_offset": delta.end_offset}, shell_id)
        except EmitRefused as refused:
            # The others got it and keep the rest; a full socket costs only itself a catch-up.
            await fall_behind(shell_id, refused.refused)
        except Exception as error:
            failure = failure or error
    if failure is not None:
        raise failure


async def _reset_terminal_zez_projection(shell_id: str) -> None:
    await _remove_terminal_zez_projection(shell_id)
    await _rebind_terminal_zez_stream(shell_id)


async def _remove_terminal_zez_projection(shell_id: str) -> None:
    """Drops the shell's projection once the growth being sent has gone out."""
    _cancel_catch_up(shell_id)
    while (delivery := state._terminal_output_tasks.pop(shell_id, None)) is not None:
        state._terminal_output_woken.discard(shell_id)
        await asyncio.wait([delivery])
    await terminal_screen_projections.discard(shell_id)


async def _drop_removed_terminal_projections(listed: set[str]) -> None:
    """After a snapshot: the projection of a shell it no longer lists goes as at the shell's removal,
    whose notice the connection missed. A shell made after the hub took the snapshot is not listed
    yet, so only those the shell manager no longer has go."""
    manager = await _get_terminal_manager()
    for shell_id in terminal_screen_projections.shell_ids():
        if shell_id not in listed and await manager.get_shell(shell_id) is None:
            await _remove_terminal_zez_projection(shell_id)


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
