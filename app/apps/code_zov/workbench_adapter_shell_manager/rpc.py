"""JSON-RPC requests to the adapter: numbered and written one at a time, replies matched by id."""

import asyncio
from typing import Any

from app.apps.code_zov.native_shells import get_manager
from app.apps.code_zov.wba_pipe_codec import encode_message
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.workbench_adapter_shell_manager.reader import _ensure_live_adapter_io, _is_live_for
from app.apps.code_zov.workbench_adapter_shell_manager.state import JsonObject, _json_object

NOT_STARTED = "Adapter pipe not available — shell not started"
NOT_LIVE = "Adapter pipe not available — shell missing live pipe capabilities"


async def adapter_rpc(method: str, params: JsonObject | None = None, timeout: float = 30.0, *,
                      expected_shell_id: str | None = None) -> JsonObject:
    """Sends one request to the active adapter shell and returns its reply record."""
    if not state._active_shell_id:
        raise RuntimeError(NOT_STARTED)
    if state._rpc_write_lock is None:
        state._rpc_write_lock = asyncio.Lock()
    async with state._rpc_write_lock:
        shell_id = state._active_shell_id
        if not shell_id:
            raise RuntimeError(NOT_STARTED)
        if expected_shell_id is not None and expected_shell_id != shell_id:
            raise RuntimeError("runtimeDebug.staleShell")
        # A reader of this shell's output runs only after its live pipe was checked, and the write
        # itself refuses a shell that is no longer live: the check is made again only then.
        reading = _is_live_for(shell_id)
        if not reading and not await _ensure_live_adapter_io(shell_id):
            raise RuntimeError(NOT_LIVE)
        manager = await get_manager()
        state._rpc_counter += 1
        request_id = state._rpc_counter
        request: JsonObject = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            request["params"] = params
        # Registered before a byte is written, so no reply can come before its entry.
        future = asyncio.get_running_loop().create_future()
        state._rpc_pending[request_id] = future
        try:
            await manager.write_bytes(shell_id, encode_message(request))
        except BaseException as error:
            state._rpc_pending.pop(request_id, None)
            future.cancel()
            if reading and isinstance(error, Exception) and not await _ensure_live_adapter_io(shell_id):
                raise RuntimeError(NOT_LIVE) from error
            raise
    try:
        # The time-out cancels the task's wait, and with it the future.
        async with asyncio.timeout(timeout):
            return await future
    except TimeoutError:
        raise RuntimeError(f"adapter_rpc timeout: method={method} id={request_id} after {float(timeout)!r}s") from None
    finally:
        state._rpc_pending.pop(request_id, None)


def _rpc_result(response: Any, *, method: str) -> JsonObject:
    """The reply's result map, or the adapter's error as a runtime error."""
    error = _json_object(_json_object(response).get("error"))
    if error:
        message = error.get("message")
        raise RuntimeError(message if isinstance(message, str) and message else str(error))
    result = _json_object(_json_object(response).get("result"))
    if result:
        return result
    raise RuntimeError(f"{method} returned no object result")
