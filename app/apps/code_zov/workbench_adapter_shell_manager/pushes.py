"""Pushes from the adapter: queued in arrival order, consecutive diagnostics updates of one owner
merged into one entry, dispatched by one drain task once the bootstrap gate is open."""

import asyncio
import logging
import time
from typing import Any

from app.apps.code_zov.diagnostics_latency_metrics import (diagnostics_latency_metrics_enabled, elapsed_ms,
                                                          record_latency_event)
from app.apps.code_zov.intelligence_bootstrap_gate import wait_for_application
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.workbench_adapter_shell_manager.state import (JsonObject, PendingPush, _json_object,
                                                                    adopt_adapter_ready_event, log)

# A chatty adapter cannot grow the worker's memory without end: past these, pushes are dropped.
MAX_QUEUED_PUSHES = 4096
MAX_ITEMS_PER_ENTRY = 65536

_dropped_in_burst = 0


def _zov_push_event(obj: JsonObject) -> JsonObject | None:
    if obj.get("event") != "zov.event" and obj.get("method") != "zov.event":
        return None
    return _json_object(obj["params"] if "params" in obj else obj.get("payload"))


def _event_type(event: JsonObject) -> str:
    value = event.get("type")
    return str(value) if value else ""


def _drop(reason: str) -> None:
    global _dropped_in_burst
    _dropped_in_burst += 1
    if _dropped_in_burst == 1:
        log.warning("[push] adapter push dropped: %s (further drops counted until the queue drains)", reason)


def _queue_push(obj: JsonObject, *, payload_bytes: int) -> None:
    event = _zov_push_event(obj)
    owner = None
    if event is not None and _event_type(event) == "diagnostics/update":
        owner = str(event.get("owner")) if event.get("owner") else "unknown"
    queue = state._pending_pushes
    if owner is not None and queue and isinstance(queue[-1].diagnostics_owner, str) and queue[-1].diagnostics_owner == owner:
        entry = queue[-1]
    elif len(queue) >= MAX_QUEUED_PUSHES:
        _drop(f"{len(queue)} entries queued")
        return
    else:
        queued_ns = time.monotonic_ns() if owner is not None and diagnostics_latency_metrics_enabled() else None
        # A diagnostics entry's map is the merged event's, set below.
        entry = PendingPush(obj=dict(obj) if owner is None else {}, diagnostics_owner=owner, queued_ns=queued_ns)
        queue.append(entry)
    entry.event_count += 1
    entry.payload_bytes += payload_bytes
    if owner is not None:
        # `event` is a copy of the push's own, which nothing else holds.
        entry.obj = {"event": "zov.event", "params": event}
        items = event.get("items")
        if isinstance(items, list):
            for position, element in enumerate(items):
                item = _json_object(element)
                if not item:
                    continue
                uri = item.get("uri")
                key = str(uri) if uri else ""
                if not key:
                    key = f"__missing_uri__:{entry.event_count}:{position}"
                if key not in entry.items_by_uri and len(entry.items_by_uri) >= MAX_ITEMS_PER_ENTRY:
                    _drop(f"{len(entry.items_by_uri)} diagnostics items in one entry")
                    continue
                entry.items_by_uri[key] = item
    task = state._push_drain_task
    if task is None or task.done():
        state._push_drain_task = asyncio.get_running_loop().create_task(_drain_pushes(), name="adapter_push_drain")


async def _drain_pushes() -> None:
    global _dropped_in_burst
    try:
        await wait_for_application()
        while state._pending_pushes:
            entry = state._pending_pushes.popleft()
            obj = entry.obj
            if entry.diagnostics_owner is not None:
                event = _zov_push_event(obj)
                if event is None:
                    continue
                event["items"] = list(entry.items_by_uri.values())
                obj = {"event": "zov.event", "params": event}
            await _handle_push_event(obj, queued_ns=entry.queued_ns, payload_bytes=entry.payload_bytes,
                                     backlog_at_schedule=entry.event_count, coalesced_events=entry.event_count,
                                     coalesced_items=len(entry.items_by_uri))
        if _dropped_in_burst:
            log.warning("[push] %d adapter pushes dropped in the last burst", _dropped_in_burst)
            _dropped_in_burst = 0
    except asyncio.CancelledError:
        pass
    finally:
        if state._push_drain_task is asyncio.current_task():
            state._push_drain_task = None


def _latency_fields(payload_bytes: int, backlog: int, events: int, items: int) -> dict[str, Any]:
    return {"payload_bytes": payload_bytes, "backlog_at_schedule": backlog, "active_push_tasks": 1,
            "coalesced_events": events, "coalesced_items": items}


async def _handle_push_event(obj: JsonObject, *, queued_ns: int | None = None, payload_bytes: int = 0,
                             backlog_at_schedule: int = 0, coalesced_events: int = 1, coalesced_items: int = 0) -> None:
    event = _zov_push_event(obj)
    if event is None:
        if obj and log.isEnabledFor(logging.DEBUG):
            log.debug("[push] ignored legacy adapter push frame; direct WBA socket owns editor notifications")
        return
    if not event:
        log.debug("[adapter_stdio] ignored empty zov.event push")
        return
    event_type = _event_type(event)
    if event_type == "adapter/ready":
        await adopt_adapter_ready_event(event)
        return
    started_ns = time.monotonic_ns()
    diagnostics = event_type == "diagnostics/update"
    fields = _latency_fields(payload_bytes, backlog_at_schedule, coalesced_events, coalesced_items)
    if diagnostics:
        record_latency_event("diagnostics_push_started",
                             {**fields, "schedule_delay_ms": elapsed_ms(queued_ns) if queued_ns is not None else 0.0})
    try:
        from app.apps.code_zov.wba_event_bridge import dispatch_wba_pipe_event
        await dispatch_wba_pipe_event(event)
    except asyncio.CancelledError:
        raise
    except Exception as error:
        log.warning("[adapter_stdio] zov.event push handling failed: %s", error)
    finally:
        if diagnostics:
            record_latency_event("diagnostics_push_finished", {**fields, "dispatch_ms": elapsed_ms(started_ns)})


async def _clear_pending_pushes() -> None:
    task, state._push_drain_task = state._push_drain_task, None
    state._pending_pushes.clear()
    if task is None or task.done():
        return
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
