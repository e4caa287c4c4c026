"""The adapter's standard output: at most one subscription, one reader task over it that decodes
records and dispatches them by kind, and the test whether the adapter's I/O is live."""

import asyncio
from typing import Any

from app.apps.code_zov.diagnostics_latency_metrics import diagnostics_latency_metrics_enabled
from app.apps.code_zov.native_shells import OutputReader, get_manager
from app.apps.code_zov.wba_pipe_codec import encode_message, new_stream
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.workbench_adapter_shell_manager.lookup import _get_alive
from app.apps.code_zov.workbench_adapter_shell_manager.pushes import _clear_pending_pushes, _queue_push
from app.apps.code_zov.workbench_adapter_shell_manager.state import _fail_pending_rpcs, _json_object, log


async def _ensure_live_adapter_io(shell_id: str) -> bool:
    """Whether the shell runs as a live pipe shell with a running output reader (started here)."""
    record = await _get_alive(shell_id)
    if record is None:
        return False
    try:
        capabilities = await (await get_manager()).get_shell_capabilities(record)
    except Exception as error:
        log.warning("[adapter] capability check failed shell=%s: %s", shell_id, error)
        return False
    if (capabilities.get("backend") != "pipe" or capabilities.get("stdin_write") is not True
            or capabilities.get("stdout_subscribe_bytes") is not True):
        log.warning("[adapter] shell=%s lacks live pipe capabilities: %s", shell_id, capabilities)
        return False
    try:
        await _ensure_stdout_subscription(shell_id)
    except Exception as error:
        log.warning("[adapter] stdout subscription failed shell=%s: %s", shell_id, error)
        return False
    return True


def _is_live_for(shell_id: str) -> bool:
    task = state._stdout_reader_task
    return (state._stdout_subscription_shell_id is not None and state._stdout_subscription_shell_id == shell_id
            and state._stdout_bytes_queue is not None and task is not None and not task.done())


async def _ensure_stdout_subscription(shell_id: str) -> None:
    # A request and a preparation may both find the subscription stale: under the lock the second
    # sees the first one's reader live instead of cancelling it or being refused by the worker.
    async with state._stdout_subscription_lock:
        if _is_live_for(shell_id):
            return
        await _clear_subscription_unlocked()
        reader = await (await get_manager()).subscribe_output_bytes(shell_id)
        state._stdout_bytes_queue = reader
        state._stdout_subscription_shell_id = shell_id
        state._stdout_reader_task = asyncio.get_running_loop().create_task(
            _stdout_reader_loop(shell_id, reader), name="adapter_stdout_reader")


async def _clear_stdout_subscription() -> None:
    """Ends the reader, drops undelivered pushes and releases the worker subscription."""
    async with state._stdout_subscription_lock:
        await _clear_subscription_unlocked()


async def _clear_subscription_unlocked() -> None:
    task, reader, shell_id = state._stdout_reader_task, state._stdout_bytes_queue, state._stdout_subscription_shell_id
    state._stdout_reader_task = None
    state._stdout_bytes_queue = None
    state._stdout_subscription_shell_id = None
    if task is not None and not task.done():
        task.cancel()
        try:
            await task
        except BaseException:  # the old reader's end, even a cancellation, must not stop the clean-up
            pass
    # The old reader has stopped, so none of its pushes arrives after this drop.
    await _clear_pending_pushes()
    if reader is not None and isinstance(shell_id, str) and shell_id:
        try:
            await (await get_manager()).unsubscribe_output_bytes(shell_id, reader)
        except Exception as error:
            log.debug("[adapter_stdio] unsubscribe failed shell=%s: %s", shell_id, error)


def _dispatch(shell_id: str, record: Any) -> None:
    if not isinstance(record, dict):
        raise RuntimeError("Adapter pipe record must be a map")
    record = _json_object(record)
    payload = record.get("payload")
    if not isinstance(payload, dict):
        raise RuntimeError("Adapter pipe payload must be a map")
    payload = _json_object(payload)
    kind = record.get("kind")
    if kind == "reply":
        request_id = payload.get("id")
        if type(request_id) is not int:
            request_id = None
        future = state._rpc_pending.pop(request_id, None) if request_id is not None else None
        if future is not None and not future.done():
            future.set_result(payload)
        else:
            log.debug("[adapter_stdio] unmatched RPC response id=%s", request_id)
    elif kind == "push":
        # The size is read by the latency records only: without them it is not measured.
        size = len(encode_message(payload)) if diagnostics_latency_metrics_enabled() else 0
        _queue_push(payload, payload_bytes=size)
    elif kind == "startup":
        log.debug("[adapter_stdio] startup shell=%s", shell_id)
    else:
        raise RuntimeError("Unknown adapter pipe record kind: " + repr(kind))


async def _stdout_reader_loop(shell_id: str, queue: OutputReader) -> None:
    stream = new_stream()
    try:
        while True:
            chunk = await queue.get()
            if not chunk:
                continue
            # One chunk's records are dispatched with no await between them, in the adapter's order.
            for record in stream.feed(chunk):
                _dispatch(shell_id, record)
    except asyncio.CancelledError:
        pass
    except Exception as error:
        log.error("[adapter_stdio] reader crashed shell=%s: %s", shell_id, error)
        _fail_pending_rpcs("adapter stdout reader crashed")
    finally:
        if state._stdout_reader_task is asyncio.current_task():
            state._stdout_reader_task = None


async def stop_adapter_io() -> None:
    """Stops the adapter's I/O without ending the adapter shell."""
    await _clear_stdout_subscription()
    _fail_pending_rpcs("adapter worker stopped")
