"""The only door between the worker host `code-zov-worker` and the code app. The host calls four
functions from its own threads: `start` once, `control` for every pipe frame from the server,
`submit` for asset requests and socket.io traffic, and `stop` once at shutdown.

The whole app runs on one event loop in the daemon thread "code-zov-domain"; the host's threads hand
work to it only through thread-safe scheduling and wait on two completion records, one for "ready"
and one for "done". State is per process, so a process can run the app once.
"""

import asyncio
import concurrent.futures
import dataclasses
import functools
import importlib
import os
import sys
import threading
from collections.abc import Callable, Mapping
from typing import Any, final

from app.apps.code_zov import core_write, persistence_io, native_shells, native_zez, terminal_log_io, wba_pipe_codec
from app.apps.code_zov.app_intent_pipe import AppIntentPipe, dispatch_app_intent
from app.libs import durable_files, pipe_runtime
from app.libs.app_worker_bootstrap import assemble_off_loop
from app.libs.log_lines import log_line
from app.libs.pipe_inbound import InboundEnvelopeRouter
from app.libs.pipe_protocol import (
    PipeEnvelope,
    PipeError,
    PipeIdentity,
    PipeProtocolError,
    decode_envelope,
    error_response,
    process_error_response,
)
from app.libs.runtime_debug_pipe import RuntimeDebugPipe

DOMAIN_THREAD_NAME = "code-zov-domain"
READY_TIMEOUT_SECONDS = 90
DONE_TIMEOUT_SECONDS = 5
MAIN_MODULE = "app.apps.code_zov.main"
GATEWAY_MODULE = "app.apps.code_zov.socketio_gateway"
BOOTSTRAP_MODULE = "app.apps.code_zov.intelligence_bootstrap"
ASSET_KINDS = ("loop", "grammar", "extension_icon", "theme")

_thread: threading.Thread | None = None
_loop: asyncio.AbstractEventLoop | None = None
_stop: asyncio.Event | None = None
_router: InboundEnvelopeRouter | None = None
_debug: RuntimeDebugPipe | None = None
_intents: AppIntentPipe | None = None
_ready: "concurrent.futures.Future[dict[str, Any]]" = concurrent.futures.Future()
_done: "concurrent.futures.Future[None]" = concurrent.futures.Future()

_bridge: Any = None
_identity: PipeIdentity | None = None
# A stop that comes before the lifecycle has made its stop event is remembered here, and the event
# is born set; the lock orders the two.
_stop_lock = threading.Lock()
_stop_requested = False


# ------------------------------------------------------------------------------- pipe transport

def _struct_values(value: Any) -> dict[str, Any]:
    """Each declared field's value under its wire name, in declared order, absent ones as None."""
    kind = type(value)
    return {wire: getattr(value, name) for name, wire in zip(kind.__struct_fields__, kind.__struct_encode_fields__)}


@final
class NativePipeTransport:
    """Hands each outbound envelope to the bridge's `pipe_send` as one map keyed by wire names; the
    bridge encodes it and queues it as one frame."""

    __slots__ = ("bridge",)

    def __init__(self, bridge: Any) -> None:
        self.bridge = bridge

    def write(self, envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None:
        value = _struct_values(envelope)
        if envelope.error is not None:
            value["error"] = _struct_values(envelope.error)
        if before_write is not None:
            before_write()
        self.bridge.pipe_send(value)


# ---------------------------------------------------------------------------------- entry points

def _placeholder_dispatch(envelope: PipeEnvelope) -> None:
    return None


def _new_router(identity: PipeIdentity, *, debug: Any = None, production: Any = None) -> InboundEnvelopeRouter:
    return InboundEnvelopeRouter(
        identity=identity,
        accept_response=pipe_runtime.accept_response,
        accept_notification=pipe_runtime.accept_notification,
        dispatch=pipe_runtime.dispatch_request,
        reply=pipe_runtime.write_envelope,
        report=functools.partial(log_line, stderr=True),
        debug=debug,
        production=production,
    )


def start(bridge: Any) -> dict[str, Any]:
    """Wires the app to the worker's bridge, starts the domain thread and waits, at most 90 s, for
    the ready record {"namespaces", "agentIconDir"}."""
    global _thread, _router, _bridge, _identity
    if _thread is not None:
        raise RuntimeError("native worker already started")
    for wrapper in (durable_files, persistence_io, core_write, native_shells, terminal_log_io, native_zez,
                    wba_pipe_codec):
        wrapper.configure_native(bridge)
    _bridge = bridge
    _identity = PipeIdentity.from_env()
    pipe_runtime.configure(_placeholder_dispatch, _identity)
    pipe_runtime.configure_transport(NativePipeTransport(bridge))
    _router = _new_router(_identity)
    thread = threading.Thread(target=_run, name=DOMAIN_THREAD_NAME, daemon=True)
    _thread = thread
    thread.start()
    return _ready.result(timeout=READY_TIMEOUT_SECONDS)


def control(value: Any) -> None:
    """Routes one inbound pipe frame on the calling thread. A frame that is not an envelope is
    answered with "protocol.invalidFrame" instead of raised, so it cannot stop the worker's reader."""
    router = _router
    if router is None:
        raise RuntimeError("native pipe not initialized")
    try:
        envelope = decode_envelope(value)
    except PipeProtocolError as error:
        failure = PipeError("protocol.invalidFrame", str(error), False)
        pipe_runtime.write_envelope(process_error_response(PipeIdentity.from_env(), failure))
        return
    router.deliver(envelope)


def refuse_frame(header: Any, reason: str) -> None:
    """Answers one inbound frame the worker host could not decode, given the envelope fields read
    before its fault: the call it answers fails, and the request it makes is answered, with
    "protocol.invalidFrame"; a frame without a usable id gets the same error as an answer to none."""
    router = _router
    if router is None:
        raise RuntimeError("native pipe not initialized")
    failure = PipeError("protocol.invalidFrame", f"frame not decoded: {reason}", False)
    identity = _identity or PipeIdentity.from_env()
    try:
        envelope = decode_envelope(header)
    except PipeProtocolError:
        envelope = None
    if envelope is not None and envelope.id is not None:
        if envelope.kind in ("response", "error"):
            router.deliver(dataclasses.replace(envelope, kind="error", result=None, error=failure))
            return
        if envelope.kind == "request":
            pipe_runtime.write_envelope(error_response(envelope, identity, failure))
            return
    pipe_runtime.write_envelope(process_error_response(identity, failure))


def submit(value: Any) -> "concurrent.futures.Future[Any]":
    """Schedules the delivery of one asset request or socket event on the domain loop and returns
    its future at once; cancelling the future cancels the delivery."""
    loop = _loop
    if loop is None or not loop.is_running():
        raise RuntimeError("native domain loop unavailable")
    if not isinstance(value, Mapping):
        raise TypeError(f"submit takes a mapping, not {type(value).__name__}")
    answer: concurrent.futures.Future[Any] = concurrent.futures.Future()
    loop.call_soon_threadsafe(_start_delivery, loop, value, answer)
    return answer


# The answer is set in the delivery's own last step, not a loop iteration later as a chained future
# would: the host gives the call's admission permit back at the answer, and a client that sends its
# next call on the reply must not find the permit still taken behind a busy loop.
def _start_delivery(loop: asyncio.AbstractEventLoop, value: Mapping[str, Any],
                    answer: "concurrent.futures.Future[Any]") -> None:
    if answer.cancelled():
        return
    task = loop.create_task(_answered(value, answer))
    answer.add_done_callback(lambda done: done.cancelled() and loop.call_soon_threadsafe(task.cancel))


async def _answered(value: Mapping[str, Any], answer: "concurrent.futures.Future[Any]") -> None:
    try:
        result = await deliver(value)
    except asyncio.CancelledError:
        answer.cancel()
        raise
    except BaseException as error:
        if answer.set_running_or_notify_cancel():
            answer.set_exception(error)
        if not isinstance(error, Exception):
            raise
    else:
        if answer.set_running_or_notify_cancel():
            answer.set_result(result)


def stop(reason: str) -> None:
    """Closes the intent pipe, the transport and the debug pipe, signals the lifecycle and waits at
    most 5 s for it to finish."""
    global _stop_requested
    intents = _intents
    if intents is not None:
        intents.close()
    pipe_runtime.close_transport(reason)
    debug = _debug
    if debug is not None:
        debug.close()
    with _stop_lock:
        loop, stop_event = _loop, _stop
        if stop_event is None:
            _stop_requested = True
    if loop is not None and stop_event is not None and loop.is_running():
        try:
            loop.call_soon_threadsafe(stop_event.set)
        except RuntimeError:
            pass  # the loop closed in between: the lifecycle has ended
    _done.result(timeout=DONE_TIMEOUT_SECONDS)


# ------------------------------------------------------------------------------ asset requests

async def deliver(value: Mapping[str, Any]) -> Any:
    kind = value.get("kind")
    loop = asyncio.get_running_loop()
    if kind == "loop":
        loop_type = type(loop)
        return {"ok": True, "data": {
            "process_kind": "app_worker",
            "app_id": "code_zov",
            "pid": os.getpid(),
            "loop_module": loop_type.__module__,
            "loop_class": loop_type.__name__,
            "is_uvloop": loop_type.__module__.startswith("uvloop"),
        }}
    if kind == "grammar":
        grammars = importlib.import_module("app.apps.code_zov.textmate_projection")
        work = functools.partial(grammars.get_textmate_http_grammar, str(value["id"]), str(value["revision"]),
                                 str(value["sha256"]))
        return await loop.run_in_executor(None, work)
    if kind == "extension_icon":
        registry = importlib.import_module("app.apps.code_zov.extension_registry")
        work = functools.partial(registry.get_installed_extension_icon, ext_id=str(value["id"]),
                                 version=str(value["version"]))
        return await loop.run_in_executor(None, work)
    if kind == "theme":
        themes = importlib.import_module("app.apps.code_zov.theme_catalog")
        work = functools.partial(themes.load_extension_theme, ext_dir=str(value["extension"]),
                                 relative_path=str(value["file"]))
        return await loop.run_in_executor(None, work)
    gateway = sys.modules.get(GATEWAY_MODULE)
    if gateway is None:
        raise RuntimeError("the app's socket.io gateway is not loaded yet")
    return await gateway.CODE_ZOV_SIO.deliver(value)


# --------------------------------------------------------------------------------- domain thread

def _run() -> None:
    global _loop
    loop = asyncio.new_event_loop()
    _loop = loop
    asyncio.set_event_loop(loop)
    settle_failure: BaseException | None = None
    try:
        loop.run_until_complete(_lifecycle())
    except BaseException as failure:  # cancellation included: start must learn of it
        _resolve(_ready, failure)
        _resolve(_done, failure)
    else:
        try:
            _done.set_result(None)
        except BaseException as failure:
            settle_failure = failure
    try:
        intents = _intents
        if intents is not None:
            intents.close()
        leftovers = asyncio.all_tasks(loop)
        for task in leftovers:
            task.cancel()
        if leftovers:
            loop.run_until_complete(asyncio.gather(*leftovers, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
    if settle_failure is not None:
        raise settle_failure


def _resolve(record: concurrent.futures.Future, failure: BaseException) -> None:
    try:
        record.set_exception(failure)
    except concurrent.futures.InvalidStateError:
        pass  # already resolved: `_ready` after the app was ready


def _runtime_debug_enabled() -> bool:
    return os.environ.get("ZOV_RUNTIME_DEBUG", "").lower() in ("1", "true", "yes")


def _assemble() -> None:
    importlib.import_module(MAIN_MODULE)
    importlib.import_module(GATEWAY_MODULE)


async def _lifecycle() -> None:
    """The app's whole life on the domain loop: assembly, wiring, start hook, ready record, the wait
    for stop, and the shutdown."""
    global _stop, _debug, _intents, _router
    zov_worker_bootstrap = importlib.import_module(BOOTSTRAP_MODULE).zov_worker_bootstrap
    with _stop_lock:
        _stop = asyncio.Event()
        if _stop_requested:
            _stop.set()
    async with zov_worker_bootstrap():
        await assemble_off_loop(_assemble)
        main = sys.modules[MAIN_MODULE]
        sio = sys.modules[GATEWAY_MODULE].CODE_ZOV_SIO
        sio.attach(_bridge)
        pipe_runtime.configure(main.zov_pipe_dispatch, _identity)
        loop = asyncio.get_running_loop()
        debug = RuntimeDebugPipe(enabled=_runtime_debug_enabled(), identity=_identity,
                                 reply=pipe_runtime.write_envelope, backend=main)
        _debug = debug
        debug.bind(loop)
        intents = AppIntentPipe(identity=_identity, reply=pipe_runtime.write_envelope, handler=dispatch_app_intent)
        _intents = intents
        _router = _new_router(_identity, debug=debug, production=intents)
        await main.zov_app_start()
        intents.bind(loop)
        _ready.set_result({"namespaces": list(sio.namespace_handlers), "agentIconDir": str(main.AGENT_ICON_DIR)})
        try:
            await _stop.wait()
        finally:
            debug.close()
            intents.close()
            await main.zov_app_stop()
