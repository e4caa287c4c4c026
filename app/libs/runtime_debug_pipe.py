"""The runtime-debug admission: takes every "runtime.debug." request from the server, runs each
admitted diagnostic as a task on the app's domain loop, one at a time, and answers it with exactly
one envelope (unless closing the pipe cuts it short)."""

import asyncio
import concurrent.futures
import functools
import threading
from collections.abc import Awaitable, Callable
from typing import Any, Protocol, final

from app.libs.log_lines import log_line
from app.libs.pipe_protocol import PipeEnvelope, PipeError, PipeIdentity, error_response, success_response
from app.libs.runtime_debug_eval import DebugEvalError, evaluate

METHOD_PREFIX = "runtime.debug."
STATUS_METHOD = "runtime.debug.status"
EVAL_METHOD = "runtime.debug.eval"
FAILURE_TEXT_LIMIT = 1024
REPLY_FAILED_LINE = "[runtime-debug] diagnostic reply failed: "

DISABLED = "runtimeDebug.disabled"
WRONG_TARGET = "protocol.wrongTarget"
UNAVAILABLE = "runtimeDebug.unavailable"
BUSY = "runtimeDebug.busy"

DebugHandler = Callable[[PipeEnvelope], Awaitable[Any]]


class ReplyWriter(Protocol):
    """Writes one envelope as one pipe frame, calling `before_write` once just before the frame goes
    out. May block, and may be called from several threads at once."""

    def __call__(self, envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None: ...


@final
class RuntimeDebugPipe:
    """Satisfies RequestAdmission. `submit` runs on the thread that delivers pipe frames, the
    diagnostics on the bound loop, reply writes on that loop's pool threads; one reentrant lock
    guards `_loop`, `_closed` and `_pending` for short sections only."""

    __slots__ = ("_enabled", "_identity", "_reply", "_handler", "_backend", "_lock", "_loop", "_closed", "_pending")

    def __init__(
        self,
        *,
        enabled: bool,
        identity: PipeIdentity,
        reply: ReplyWriter,
        backend: Any = None,
        handler: DebugHandler | None = None,
    ) -> None:
        self._enabled = enabled
        self._identity = identity
        self._reply = reply
        self._handler = handler if handler else self._status
        self._backend = backend
        # Reentrant: a handle that is already done runs `_finished` inside `submit`'s section.
        self._lock = threading.RLock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._closed = False
        self._pending: concurrent.futures.Future | None = None

    def bind(self, loop: asyncio.AbstractEventLoop) -> None:
        with self._lock:
            if self._closed:
                return
            if self._loop is not None:
                raise RuntimeError("Diagnostic loop cannot be rebound")
            self._loop = loop

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._loop = None
            pending = self._pending
        if pending is not None:
            pending.cancel()

    def submit(self, request: PipeEnvelope) -> bool:
        if not (request.method or "").startswith(METHOD_PREFIX):
            return False
        with self._lock:
            loop = self._loop
            code = self._refusal(request, loop)
            if code is None:
                diagnostic = self._run(request)
                try:
                    future = asyncio.run_coroutine_threadsafe(diagnostic, loop)
                except RuntimeError:  # the loop has been closed
                    diagnostic.close()
                    code = UNAVAILABLE
                else:
                    self._pending = future
                    future.add_done_callback(self._finished)
                    return True
        self._reply(error_response(request, self._identity, PipeError(code, code, False)))
        return True

    def _refusal(self, request: PipeEnvelope, loop: asyncio.AbstractEventLoop | None) -> str | None:
        if not self._enabled:
            return DISABLED
        if (request.target_name and request.target_name != self._identity.name) or (
            request.target_nid is not None and request.target_nid != self._identity.nid
        ):
            return WRONG_TARGET
        if self._closed or loop is None or not loop.is_running():
            return UNAVAILABLE
        if self._pending is not None:
            return BUSY
        return None

    def _finished(self, future: concurrent.futures.Future) -> None:
        with self._lock:
            if self._pending is future:
                self._pending = None
        if future.cancelled():
            return
        error = future.exception()
        if error is not None:
            # The class name only: the text may carry what the diagnostic touched.
            log_line(f"{REPLY_FAILED_LINE}{type(error).__name__}", stderr=True)

    async def _run(self, request: PipeEnvelope) -> None:
        with self._lock:
            if self._closed:
                return
            handle = self._pending
        try:
            value = await self._handler(request)
            reply = value if isinstance(value, PipeEnvelope) else success_response(request, self._identity, value)
        except DebugEvalError as error:
            reply = error_response(request, self._identity, PipeError(error.code, str(error)[:FAILURE_TEXT_LIMIT], False))
        except Exception as error:  # cancellation, exit and interrupt pass through
            message = f"{type(error).__name__}: {str(error)[:FAILURE_TEXT_LIMIT]}"
            reply = error_response(request, self._identity, PipeError("runtimeDebug.failed", message, False))

        def release_admission() -> None:
            with self._lock:
                if self._pending is handle:
                    self._pending = None

        # Written from a pool thread so that the loop never waits on the pipe; the admission is
        # released just before the frame leaves, so a diagnostic sent after this reply is admitted.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, functools.partial(self._reply, reply, before_write=release_admission))

    async def _status(self, request: PipeEnvelope) -> Any:
        method = request.method
        if method == EVAL_METHOD:
            params = request.params if isinstance(request.params, dict) else {}
            code = params.get("code")
            if not isinstance(code, str):
                raise DebugEvalError("runtimeDebug.invalidCode", "code must be a string")
            if self._backend is None:
                raise DebugEvalError(UNAVAILABLE, "Live backend module is unavailable")
            return await evaluate(code, self._backend)
        if method == STATUS_METHOD:
            return {
                "enabled": True,
                "loopRunning": asyncio.get_running_loop().is_running(),
                "threadId": threading.get_ident(),
            }
        error = PipeError("protocol.methodNotFound", "Unknown runtime diagnostic method", False)
        return error_response(request, self._identity, error)
