"""The fact bus: typed facts (`WorkerEvent`) published by the app's subsystems and delivered to the
handlers subscribed to their type.

Before the bus is bound to the domain loop, `publish` delivers inline in the publisher's coroutine.
Once bound, facts go through one first-in first-out queue drained by one dispatcher task, one fact
at a time; other threads hand facts in through `publish_threadsafe`. With `CODE_ZOV_EVENT_METRICS`
on, the bus counts and times what passes and writes JSON metrics lines to standard output (which the
worker points at standard error).

All state lives on the domain loop's thread and is not locked, except the count of facts waiting,
which `publish_threadsafe` reads from other threads.
"""

import asyncio
import dataclasses
import enum
import json
import logging
import math
import os
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

from app.libs.log_lines import log_line
from app.libs.resolved_roots import forget_resolved_roots, resolved_root

logger = logging.getLogger(__name__)

JsonObject = dict[str, Any]

DISPATCHER_TASK_NAME = "code_zov_event_bus"
METRICS_TASK_NAME = "code_zov_event_bus_metrics"
METRICS_SYSTEM = "code_zov.event_bus"
SHUTDOWN_DRAIN_SECONDS = 2.0
# Facts waiting (queued, or handed in by another thread) above which `publish` waits for the
# dispatcher and `publish_threadsafe` refuses: a fast publisher cannot grow memory without bound.
FACT_QUEUE_HIGH_WATER = 65_536


class EventType(enum.StrEnum):
    """The closed set of fact types; each member is its own name as text."""

    AdapterActiveDocumentChanged = "AdapterActiveDocumentChanged"
    AdapterSessionReset = "AdapterSessionReset"
    AdapterStateChanged = "AdapterStateChanged"
    AdapterWorkspaceReady = "AdapterWorkspaceReady"
    CodeInspectorChanged = "CodeInspectorChanged"
    ClientForegroundChanged = "ClientForegroundChanged"
    DraftStateChanged = "DraftStateChanged"
    DiagnosticsDetailChanged = "DiagnosticsDetailChanged"
    DocumentClosed = "DocumentClosed"
    GitDiffBaseChanged = "GitDiffBaseChanged"
    GitPathRestored = "GitPathRestored"
    GitSnapshotRequested = "GitSnapshotRequested"
    GitSnapshotChanged = "GitSnapshotChanged"
    OpenStateChanged = "OpenStateChanged"
    PreferencesChanged = "PreferencesChanged"
    ProjectSwitchStarted = "ProjectSwitchStarted"
    ProjectSwitchFinished = "ProjectSwitchFinished"
    ReviewStateChanged = "ReviewStateChanged"
    RunProfileStateChanged = "RunProfileStateChanged"
    SearchHighlightChanged = "SearchHighlightChanged"
    SidebarWindowStateChanged = "SidebarWindowStateChanged"
    TextmateProjectionChanged = "TextmateProjectionChanged"
    ExplorerRenderStateChanged = "ExplorerRenderStateChanged"
    FileSaved = "FileSaved"
    WatcherConfigChanged = "WatcherConfigChanged"
    WatcherErrorRaised = "WatcherErrorRaised"
    WorkspaceFilesChanged = "WorkspaceFilesChanged"


@dataclasses.dataclass(frozen=True, slots=True)
class WorkerEvent:
    """One fact. `payload` belongs to the fact alone."""

    type: str
    project_root: str | None
    project_generation: int | None
    emitted_at_ms: int
    source: str
    correlation_id: str | None
    payload: JsonObject


EventHandler = Callable[[WorkerEvent], Awaitable[None]]


# ---------------------------------------------------------------------------------------------
# Module state. Everything but `_backlog` is touched on the bound loop's thread only.

_loop: asyncio.AbstractEventLoop | None = None
_queue: "asyncio.Queue[WorkerEvent] | None" = None
_dispatcher_task: asyncio.Task | None = None
_handlers: dict[str, list[EventHandler]] = {}
_project_generation = 0
_current_project_root: str | None = None
_stopped = False
_backlog = 0  # facts queued or on their way to the queue; guarded by _backlog_lock
_backlog_lock = threading.Lock()
_room: asyncio.Event | None = None  # set while the backlog is below the high-water mark


def _env_flag(name: str) -> bool:
    return os.environ.get(name, "").strip().lower() in ("1", "true", "yes", "on")


def _env_float(name: str, default: float) -> float:
    try:
        value = float(os.environ.get(name, "").strip())
    except ValueError:
        return default
    return value if value > 0 else default  # not-a-number compares false too


_metrics_enabled = _env_flag("CODE_ZOV_EVENT_METRICS")
_metrics_interval_s = _env_float("CODE_ZOV_EVENT_METRICS_INTERVAL_S", 30.0)
_metrics_slow_handler_ms = _env_float("CODE_ZOV_EVENT_METRICS_SLOW_HANDLER_MS", 25.0)
_metrics_slow_queue_ms = _env_float("CODE_ZOV_EVENT_METRICS_SLOW_QUEUE_MS", 50.0)
_metrics_summary_task: asyncio.Task | None = None
_metrics_enqueue_ms_by_event_id: dict[int, int] = {}
_metrics_published_by_type: dict[str, int] = {}
_metrics_delivered_by_type: dict[str, int] = {}
_metrics_handler_errors_by_type: dict[str, int] = {}
_metrics_slow_handlers_by_type: dict[str, int] = {}
_metrics_slow_queue_by_type: dict[str, int] = {}
_metrics_stale_drops_by_type: dict[str, int] = {}
_metrics_stale_drops_by_source: dict[str, int] = {}
_metrics_coalesced_by_label: dict[str, int] = {}
_metrics_max_queue_depth = 0
_metrics_max_queue_latency_ms = 0.0
_metrics_max_handler_ms = 0.0


# ---------------------------------------------------------------------------------------------
# The event model.

def _normalize_project_root(project_root: Any) -> str:
    """Home expanded, absolute, symbolic links followed as far as the path exists; the root's own
    text when any of that fails."""
    try:
        return resolved_root(project_root)
    except Exception:
        return str(project_root)


def build_event(
    event_type: str,
    *,
    project_root: str | os.PathLike | None = None,
    project_generation: int | None = None,
    source: str,
    payload: JsonObject | None = None,
    correlation_id: str | None = None,
) -> WorkerEvent:
    if not isinstance(event_type, str):
        raise TypeError(f"event_type must be a string, not {type(event_type).__name__}")
    if not isinstance(source, str):
        raise TypeError(f"source must be a string, not {type(source).__name__}")
    if project_generation is not None and (isinstance(project_generation, bool) or not isinstance(project_generation, int)):
        raise TypeError(f"project_generation must be an integer, not {type(project_generation).__name__}")
    if payload is not None and not isinstance(payload, dict):
        raise TypeError(f"payload must be an object, not {type(payload).__name__}")
    if correlation_id is not None and not isinstance(correlation_id, str):
        raise TypeError(f"correlation_id must be a string, not {type(correlation_id).__name__}")
    return WorkerEvent(
        type=event_type,
        project_root=None if project_root is None else _normalize_project_root(project_root),
        project_generation=project_generation,
        emitted_at_ms=int(time.time() * 1000),
        source=source,
        correlation_id=correlation_id,
        payload=dict(payload) if payload else {},
    )


def current_project_generation(project_root: str | os.PathLike | None = None) -> int | None:
    if project_root is not None:
        if _current_project_root is None or _current_project_root != _normalize_project_root(project_root):
            return None
    return _project_generation or None


def next_project_generation(project_root: str | os.PathLike) -> int:
    global _project_generation, _current_project_root
    _project_generation += 1
    forget_resolved_roots()
    _current_project_root = _normalize_project_root(project_root)
    return _project_generation


def event_payload_list(event: WorkerEvent, key: str) -> list[str]:
    value = event.payload.get(key)
    if not isinstance(value, list):
        return []
    return [item for item in value if isinstance(item, str)]


def event_payload_object(event: WorkerEvent, key: str) -> JsonObject:
    value = event.payload.get(key)
    if not isinstance(value, dict):
        return {}
    return {k: v for k, v in value.items() if isinstance(k, str)}


# ---------------------------------------------------------------------------------------------
# Subscriptions, publishing and dispatch.

def subscribe(event_type: str, handler: EventHandler) -> None:
    handlers = _handlers.setdefault(event_type, [])
    if handler not in handlers:
        handlers.append(handler)


def unsubscribe(event_type: str, handler: EventHandler) -> None:
    handlers = _handlers.get(event_type)
    if handlers is not None and handler in handlers:
        handlers.remove(handler)


async def publish(event: WorkerEvent) -> None:
    if _stopped:
        return
    queue = _queue
    if queue is None:
        if _metrics_enabled:
            _metrics_record_direct_publish(event)
        await _deliver(event)
        return
    # A handler publishing from inside the dispatcher never waits: it would wait for itself.
    while _backlog >= FACT_QUEUE_HIGH_WATER and asyncio.current_task() is not _dispatcher_task:
        room = _room
        if room is None:
            break
        room.clear()  # the dispatcher sets it again once it has taken facts below the mark
        await room.wait()
        if _stopped or _queue is not queue:
            return
    _take_backlog()
    queue.put_nowait(event)
    if _metrics_enabled:
        _metrics_record_enqueued(event, queue.qsize())


def publish_threadsafe(event: WorkerEvent) -> bool:
    """Hands the fact to the bound loop from any thread; false (the fact dropped) when the bus is
    unbound, stopped, its loop not running, or the queue above its high-water mark."""
    global _backlog
    loop, queue, stopped = _loop, _queue, _stopped
    if loop is None or stopped or queue is None or not loop.is_running():
        return False
    with _backlog_lock:
        if _stopped or _backlog >= FACT_QUEUE_HIGH_WATER:
            return False
        _backlog += 1
    try:
        loop.call_soon_threadsafe(_enqueue, event, queue)
    except RuntimeError:  # the loop closed meanwhile
        _release_backlog(wake=False)
        return False
    return True


def _enqueue(event: WorkerEvent, queue: "asyncio.Queue[WorkerEvent]") -> None:
    if _queue is not queue:
        return  # its backlog was reset with the queue it was meant for
    if _stopped:
        _release_backlog()
        return
    queue.put_nowait(event)
    if _metrics_enabled:
        _metrics_record_enqueued(event, queue.qsize())


def _take_backlog() -> None:
    global _backlog
    with _backlog_lock:
        _backlog += 1


def _release_backlog(*, wake: bool = True) -> None:
    """One fact fewer waiting; `wake` (on the loop's thread only) lets waiting publishers go on."""
    global _backlog
    with _backlog_lock:
        _backlog = max(0, _backlog - 1)
        below = _backlog < FACT_QUEUE_HIGH_WATER
    room = _room
    if wake and below and room is not None and not room.is_set():
        room.set()


async def _dispatch_loop() -> None:
    queue = _queue
    if queue is None:
        return
    me = asyncio.current_task()
    while True:
        event = await queue.get()
        _release_backlog()
        try:
            if _metrics_enabled:
                _metrics_record_dequeued(event, queue.qsize())
            await _deliver(event)
        except asyncio.CancelledError:
            if me.cancelling():
                raise
            logger.warning("[event_bus] delivery failed type=%s error=cancelled", event.type)
        except Exception as error:
            # One broken delivery must not silence the bus for the rest of the run.
            logger.warning("[event_bus] delivery failed type=%s error=%s", event.type, error)
        finally:
            queue.task_done()


def set_worker_event_loop(loop: asyncio.AbstractEventLoop) -> None:
    global _stopped, _loop, _queue, _dispatcher_task, _room
    _stopped = False
    _loop = loop
    if _queue is None:
        _queue = asyncio.Queue()
        _room = asyncio.Event()
        _room.set()
    if _dispatcher_task is None or _dispatcher_task.done():
        _dispatcher_task = loop.create_task(_dispatch_loop(), name=DISPATCHER_TASK_NAME)
    if _metrics_enabled:
        _ensure_metrics_summary_task(loop)


async def stop_worker_event_loop() -> None:
    global _stopped, _loop, _queue, _dispatcher_task, _metrics_summary_task, _room, _backlog
    with _backlog_lock:
        _stopped = True
    if _room is not None:
        _room.set()  # publishers waiting for room wake up and drop their facts
    queue = _queue
    drain_failure: BaseException | None = None
    if queue is not None:
        try:
            await asyncio.wait_for(queue.join(), SHUTDOWN_DRAIN_SECONDS)
        except asyncio.TimeoutError:
            logger.warning("[code_zov] fact-bus shutdown drain timed out")
        except BaseException as failure:
            drain_failure = failure
    tasks = [task for task in (_dispatcher_task, _metrics_summary_task) if task is not None]
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.gather(*tasks, return_exceptions=True)
    _loop = None
    _queue = None
    _dispatcher_task = None
    _metrics_summary_task = None
    _room = None
    _metrics_enqueue_ms_by_event_id.clear()
    with _backlog_lock:
        _backlog = 0
    if drain_failure is not None:
        raise drain_failure


# ---------------------------------------------------------------------------------------------
# Delivery to handlers.

def _handler_name(handler: Any) -> str:
    name = getattr(handler, "__name__", None)
    return name if isinstance(name, str) else repr(handler)


def _handler_cancelled_elsewhere() -> bool:
    """A CancelledError out of a handler while the delivering task itself is not being cancelled:
    the handler awaited something cancelled elsewhere, which is that handler's own failure."""
    task = asyncio.current_task()
    return task is None or not task.cancelling()


async def _deliver(event: WorkerEvent) -> None:
    if not _metrics_enabled:
        await _deliver_without_metrics(event)
        return
    for handler in list(_handlers.get(event.type, ())):
        handler_name = _handler_name(handler)
        started = time.perf_counter()
        try:
            await handler(event)
        except asyncio.CancelledError as error:
            if not _handler_cancelled_elsewhere():
                raise
            _metrics_increment(_metrics_handler_errors_by_type, event.type)
            _log_handler_failure(event, handler_name, error)
        except Exception as error:
            _metrics_increment(_metrics_handler_errors_by_type, event.type)
            _log_handler_failure(event, handler_name, error)
        finally:
            duration_ms = (time.perf_counter() - started) * 1000
            _metrics_record_handler_duration(event_type=event.type, handler_name=handler_name, duration_ms=duration_ms)


async def _deliver_without_metrics(event: WorkerEvent) -> None:
    for handler in list(_handlers.get(event.type, ())):
        try:
            await handler(event)
        except asyncio.CancelledError as error:
            if not _handler_cancelled_elsewhere():
                raise
            _log_handler_failure(event, _handler_name(handler), error)
        except Exception as error:
            _log_handler_failure(event, _handler_name(handler), error)


def _log_handler_failure(event: WorkerEvent, handler_name: str, error: BaseException) -> None:
    logger.warning("[event_bus] handler failed type=%s handler=%s error=%s", event.type, handler_name, str(error))


# ---------------------------------------------------------------------------------------------
# Metrics.

def _now_ms() -> int:
    return int(time.time() * 1000)


def _metrics_increment(counter: dict[str, int], key: str) -> None:
    counter[key] = counter.get(key, 0) + 1


def _metrics_record_direct_publish(event: WorkerEvent) -> None:
    _metrics_increment(_metrics_published_by_type, event.type)
    _metrics_increment(_metrics_delivered_by_type, event.type)


def _metrics_record_enqueued(event: WorkerEvent, queue_depth: int) -> None:
    global _metrics_max_queue_depth
    _metrics_increment(_metrics_published_by_type, event.type)
    _metrics_enqueue_ms_by_event_id[id(event)] = _now_ms()
    if queue_depth > _metrics_max_queue_depth:
        _metrics_max_queue_depth = queue_depth


def _metrics_record_dequeued(event: WorkerEvent, queue_depth: int) -> None:
    global _metrics_max_queue_depth, _metrics_max_queue_latency_ms
    _metrics_increment(_metrics_delivered_by_type, event.type)
    if queue_depth > _metrics_max_queue_depth:
        _metrics_max_queue_depth = queue_depth
    enqueued = _metrics_enqueue_ms_by_event_id.pop(id(event), None)
    if enqueued is None:
        return
    latency_ms = float(max(0, _now_ms() - enqueued))
    if latency_ms > _metrics_max_queue_latency_ms:
        _metrics_max_queue_latency_ms = latency_ms
    if latency_ms > _metrics_slow_queue_ms:
        _metrics_increment(_metrics_slow_queue_by_type, event.type)
        _metrics_emit("slow_queue", {
            "event_type": event.type,
            "project_root": event.project_root,
            "project_generation": event.project_generation,
            "latency_ms": round(latency_ms, 3),
            "queue_depth": queue_depth,
            "source": event.source,
            "correlation_id": event.correlation_id,
        })


def _metrics_record_handler_duration(*, event_type: str, handler_name: str, duration_ms: float) -> None:
    global _metrics_max_handler_ms
    if duration_ms > _metrics_max_handler_ms:
        _metrics_max_handler_ms = duration_ms
    if duration_ms > _metrics_slow_handler_ms:
        _metrics_increment(_metrics_slow_handlers_by_type, event_type)
        _metrics_emit("slow_handler", {"event_type": event_type, "handler": handler_name,
                                       "duration_ms": round(duration_ms, 3)})


def record_stale_drop(source: str, event_type: str) -> None:
    if not _metrics_enabled:
        return
    _metrics_increment(_metrics_stale_drops_by_type, event_type)
    _metrics_increment(_metrics_stale_drops_by_source, f"{source}:{event_type}")


def record_coalesced_event(label: str, event_type: str) -> None:
    if not _metrics_enabled:
        return
    _metrics_increment(_metrics_coalesced_by_label, f"{label}:{event_type}")


def _metrics_emit(kind: str, payload: dict[str, Any]) -> None:
    try:
        record = {"system": METRICS_SYSTEM, "kind": kind, "ts_ms": _now_ms(), **payload}
        log_line(json.dumps(record, sort_keys=True, default=str))
    except Exception as error:
        logger.debug("[event_bus] failed to emit metrics kind=%s error=%s", kind, error)


def _metrics_has_activity() -> bool:
    return bool(
        _metrics_published_by_type or _metrics_delivered_by_type or _metrics_handler_errors_by_type
        or _metrics_slow_handlers_by_type or _metrics_slow_queue_by_type or _metrics_stale_drops_by_type
        or _metrics_coalesced_by_label or _metrics_max_queue_depth > 0 or _metrics_max_queue_latency_ms > 0
        or _metrics_max_handler_ms > 0
    )


_SUMMARY_COUNTERS = (
    ("published", _metrics_published_by_type),
    ("delivered", _metrics_delivered_by_type),
    ("handler_errors", _metrics_handler_errors_by_type),
    ("slow_handlers", _metrics_slow_handlers_by_type),
    ("slow_queue", _metrics_slow_queue_by_type),
    ("stale_drops", _metrics_stale_drops_by_type),
    ("stale_drops_by_source", _metrics_stale_drops_by_source),
    ("coalesced", _metrics_coalesced_by_label),
)


def _metrics_emit_summary() -> None:
    global _metrics_max_queue_depth, _metrics_max_queue_latency_ms, _metrics_max_handler_ms
    if not _metrics_has_activity():
        return
    queue = _queue
    payload: dict[str, Any] = {
        "interval_s": _metrics_interval_s,
        "queue_depth": queue.qsize() if queue is not None else 0,
        "max_queue_depth": _metrics_max_queue_depth,
        "max_queue_latency_ms": round(_metrics_max_queue_latency_ms, 3),
        "max_handler_ms": round(_metrics_max_handler_ms, 3),
    }
    for member, counter in _SUMMARY_COUNTERS:
        payload[member] = dict(counter)
    try:
        _metrics_emit("summary", payload)
    finally:
        for _, counter in _SUMMARY_COUNTERS:
            counter.clear()
        _metrics_max_queue_depth = 0
        _metrics_max_queue_latency_ms = 0.0
        _metrics_max_handler_ms = 0.0


async def _metrics_summary_loop() -> None:
    if math.isinf(_metrics_interval_s):
        await asyncio.get_running_loop().create_future()  # never resolved: no summary, ever
    while True:
        await asyncio.sleep(_metrics_interval_s)
        _metrics_emit_summary()


def _ensure_metrics_summary_task(loop: asyncio.AbstractEventLoop) -> None:
    global _metrics_summary_task
    if _metrics_summary_task is not None and not _metrics_summary_task.done():
        return
    _metrics_summary_task = loop.create_task(_metrics_summary_loop(), name=METRICS_TASK_NAME)


__all__ = [
    "EventHandler",
    "EventType",
    "JsonObject",
    "WorkerEvent",
    "build_event",
    "current_project_generation",
    "event_payload_list",
    "event_payload_object",
    "next_project_generation",
    "publish",
    "publish_threadsafe",
    "record_coalesced_event",
    "record_stale_drop",
    "set_worker_event_loop",
    "stop_worker_event_loop",
    "subscribe",
    "unsubscribe",
]
