"""The app's side of the pipe at run time: requests the app sends and the replies that answer them,
notifications to their listeners, the dispatcher of the server's requests, and the one writer of
outbound envelopes.

Replies and notifications arrive on the thread that delivers pipe frames (the worker's `control`),
and are matched there under a lock, never through the app's event loop: that loop may be blocked in
a `call` waiting for exactly this reply, or may not run yet. An asynchronous waiter is completed on
its own loop through `call_soon_threadsafe`.
"""

import asyncio
import queue
import threading
import uuid
from collections.abc import Callable, Collection
from typing import Any, Protocol

from app.libs.pipe_protocol import PipeEnvelope, PipeError, PipeIdentity, error_response

# The server's git service stops local work still running 25 s after its request came
# (kLocalWorkDeadline in git_pipe_handler.cpp), so that the answer comes within this wait: change the
# two together.
DEFAULT_TIMEOUT_SECONDS = 30.0
METHOD_NOT_FOUND = "protocol.methodNotFound"
DISPATCH_FAILED = "protocol.internalError"
FAILURE_TEXT_LIMIT = 1024

Dispatcher = Callable[[PipeEnvelope], PipeEnvelope | None]


class EnvelopeWriter(Protocol):
    def write(self, envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None: ...


class PipeClosedError(RuntimeError):
    """The outbound transport is closed, or was never configured."""


class PipeCallTimeout(TimeoutError):
    """No reply came within the call's time-out."""


class PipeCallError(RuntimeError):
    """The server answered a call with an error envelope."""

    def __init__(self, error: PipeError) -> None:
        super().__init__(f"{error.code}: {error.message}")
        self.code = error.code
        self.error = error


class _Waiter:
    """One call waiting for its reply: a blocked thread, or a future of an event loop."""

    __slots__ = ("event", "future", "loop", "outcome")

    def __init__(self, loop: asyncio.AbstractEventLoop | None = None) -> None:
        self.loop = loop
        self.future: asyncio.Future | None = loop.create_future() if loop is not None else None
        self.event = threading.Event() if loop is None else None
        self.outcome: tuple[bool, Any] | None = None

    def complete(self, ok: bool, value: Any) -> None:
        if self.loop is None:
            self.outcome = (ok, value)
            self.event.set()
            return
        try:
            self.loop.call_soon_threadsafe(self._settle, ok, value)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    def _settle(self, ok: bool, value: Any) -> None:
        if self.future.done():
            return
        if ok:
            self.future.set_result(value)
        else:
            self.future.set_exception(value)


_lock = threading.Lock()  # guards every module value below except the writer's
_write_lock = threading.Lock()  # one envelope, one frame: writers never interleave
_dispatcher: Dispatcher | None = None
_identity: PipeIdentity | None = None
_transport: EnvelopeWriter | None = None
_closed_reason: str | None = None
_pending: dict[str, _Waiter] = {}
_listeners: dict[object, tuple["queue.Queue[PipeEnvelope]", frozenset[str] | None]] = {}


def configure(dispatcher: Dispatcher, identity: PipeIdentity) -> None:
    """Sets the dispatcher of the server's requests and this worker's node; a later call replaces
    both."""
    global _dispatcher, _identity
    with _lock:
        _dispatcher = dispatcher
        _identity = identity


def configure_transport(transport: EnvelopeWriter) -> None:
    """From now on every envelope goes out through `transport.write`."""
    global _transport, _closed_reason
    with _write_lock, _lock:
        _transport = transport
        _closed_reason = None


def close_transport(reason: str) -> None:
    """Closes the outbound side: later writes and calls fail, and every call still waiting fails at
    once. Harmless when nothing was ever configured."""
    global _transport, _closed_reason
    with _lock:
        _closed_reason = reason
        waiting = list(_pending.values())
        _pending.clear()
    with _write_lock:
        _transport = None
    for waiter in waiting:
        waiter.complete(False, PipeClosedError(f"pipe closed: {reason}"))


def write_envelope(envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None:
    """Writes one envelope as one frame through the transport; safe from any thread. May block
    while another thread writes."""
    with _write_lock:
        transport = _transport
        if transport is None:
            raise PipeClosedError(_closed_text())
        transport.write(envelope, before_write)


def accept_response(envelope: PipeEnvelope) -> bool:
    """Hands a response or error envelope to the call waiting for it; false when none waits (a
    reply that comes after its call gave up counts as unmatched)."""
    if envelope.id is None:
        return False
    with _lock:
        waiter = _pending.pop(envelope.id, None)
    if waiter is None:
        return False
    if envelope.kind == "error":
        error = envelope.error or PipeError("protocol.invalidReply", "error reply without an error", False)
        waiter.complete(False, PipeCallError(error))
    else:
        waiter.complete(True, envelope.result)
    return True


def accept_notification(envelope: PipeEnvelope) -> bool:
    """Puts a notification or progress envelope into the queue of every listener of its method;
    false when no listener took it. A full queue misses the envelope."""
    with _lock:
        targets = [q for q, methods in _listeners.values() if methods is None or envelope.method in methods]
    taken = False
    for target in targets:
        try:
            target.put_nowait(envelope)
            taken = True
        except queue.Full:
            pass
    return taken


def add_notification_listener(
    target: "queue.Queue[PipeEnvelope]", *, methods: Collection[str] | None = None
) -> tuple[object, frozenset[str] | None]:
    """Delivers every later notification whose method is in `methods` (every one when None) into
    the thread-safe `target`; the pair returned ends that delivery."""
    handle = object()
    names = frozenset(methods) if methods is not None else None
    with _lock:
        _listeners[handle] = (target, names)
    return handle, names


def remove_notification_listener(listener: tuple[object, frozenset[str] | None]) -> None:
    handle, _ = listener
    with _lock:
        _listeners.pop(handle, None)


def dispatch_request(envelope: PipeEnvelope) -> PipeEnvelope:
    """The reply to a request that no admission took: what the dispatcher gives, or an error
    envelope, so that every request is answered and a faulty dispatcher cannot stop the pipe."""
    with _lock:
        dispatcher, identity = _dispatcher, _identity
    if identity is None:
        raise RuntimeError("pipe runtime is not configured")
    try:
        reply = dispatcher(envelope) if dispatcher is not None else None
    except Exception as failure:  # cancellation and exit pass through
        text = f"{type(failure).__name__}: {str(failure)[:FAILURE_TEXT_LIMIT]}"
        return error_response(envelope, identity, PipeError(DISPATCH_FAILED, text, False))
    if isinstance(reply, PipeEnvelope):
        return reply
    method = envelope.method if envelope.method is not None else "<missing>"
    return error_response(envelope, identity, PipeError(METHOD_NOT_FOUND, f"Method not found: {method}", False))


def call(method: str, params: Any = None, **options: Any) -> Any:
    """Sends one request and blocks the calling thread until its reply: the reply's result, or
    PipeCallError, PipeCallTimeout or PipeClosedError. Options: `target_nid`, `target_name`,
    `workspace_root`, `project_generation`, `origin_name`, `op_id`, `timeout_seconds`."""
    waiter = _Waiter()
    request_id, timeout = _send(method, params, waiter, options)
    if not waiter.event.wait(timeout):
        with _lock:
            _pending.pop(request_id, None)
        if not waiter.event.is_set():
            raise PipeCallTimeout(f"{method} timed out after {timeout:g} s")
    ok, value = waiter.outcome
    if not ok:
        raise value
    return value


async def call_async(method: str, params: Any = None, **options: Any) -> Any:
    """`call` for a coroutine: the loop keeps running while the reply is awaited."""
    waiter = _Waiter(asyncio.get_running_loop())
    request_id, timeout = _send(method, params, waiter, options)
    try:
        return await asyncio.wait_for(waiter.future, timeout)
    except asyncio.TimeoutError:
        raise PipeCallTimeout(f"{method} timed out after {timeout:g} s") from None
    finally:
        with _lock:
            _pending.pop(request_id, None)


def _send(method: str, params: Any, waiter: _Waiter, options: dict[str, Any]) -> tuple[str, float]:
    timeout = options.pop("timeout_seconds", None)
    timeout = DEFAULT_TIMEOUT_SECONDS if timeout is None else float(timeout)
    origin_name = options.pop("origin_name", None)
    request_id = uuid.uuid4().hex
    with _lock:
        identity = _identity
        if identity is None:
            raise RuntimeError("pipe runtime is not configured")
        if _closed_reason is not None:
            raise PipeClosedError(_closed_text())
        _pending[request_id] = waiter
    envelope = PipeEnvelope(
        kind="request",
        id=request_id,
        method=method,
        origin_nid=identity.nid,
        origin_name=origin_name or identity.name,
        correlation_id=request_id,
        params=params,
        **options,
    )
    try:
        write_envelope(envelope)
    except BaseException:
        with _lock:
            _pending.pop(request_id, None)
        raise
    return request_id, timeout


def _closed_text() -> str:
    reason = _closed_reason
    return f"pipe closed: {reason}" if reason is not None else "pipe transport is not configured"
