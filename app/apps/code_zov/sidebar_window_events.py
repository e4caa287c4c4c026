"""The fact that announces every change of the sidebar windows, and its handler, which turns each
fact into up to six notifications (activation, readiness, windows changed; each on the UI and the
sidebar lane) sent one after another."""

import logging
from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_projection_service import (SidebarProjectionScope,
                                                                  build_window_change_projection)
from app.apps.code_zov.ui_ipc.sidebar_projection_transport import deliver_window_fact_projection
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent, build_event, event_payload_object

logger = logging.getLogger(__name__)

_event_bus_handlers_registered = False


async def publish_sidebar_window_state_changed(state: dict[str, Any], *, sidebar_scope: str = "global",
                                               activated_scope: str | None = None, client_id: str | None = None,
                                               activated: dict[str, Any] | None = None,
                                               readiness: dict[str, Any] | None = None,
                                               correlation_id: str | None = None,
                                               skip_sidebar_sid: str | None = None, source: str) -> None:
    payload: dict[str, Any] = {"state": dict(state), "sidebarScope": sidebar_scope}
    if client_id:
        payload["clientId"] = client_id
        payload["client_id"] = client_id
    if activated_scope in ("client", "global"):
        payload["activatedScope"] = activated_scope
    if isinstance(activated, dict) and activated:
        payload["activated"] = dict(activated)
    if isinstance(readiness, dict) and readiness:
        payload["readiness"] = dict(readiness)
    if skip_sidebar_sid:
        payload["skipSidebarSid"] = skip_sidebar_sid
    slots = state.get("slots")
    logger.info("[sidebar_window_events] publish source=%s scope=%s client=%s slots=%s", source, sidebar_scope,
                client_id or "", len(slots) if isinstance(slots, dict) else 0)
    await event_bus.publish(build_event(EventType.SidebarWindowStateChanged, source=source,
                                        correlation_id=correlation_id, payload=payload))


def register_sidebar_window_event_bus_handlers() -> None:
    global _event_bus_handlers_registered
    if _event_bus_handlers_registered:
        return
    event_bus.subscribe(EventType.SidebarWindowStateChanged, _handle_sidebar_window_state_changed_event)
    _event_bus_handlers_registered = True


def _event_text(event: WorkerEvent, key: str) -> str | None:
    value = event.payload.get(key)
    return value if isinstance(value, str) and value else None


def _projection_scope(event: WorkerEvent, key: str = "sidebarScope") -> SidebarProjectionScope:
    return "client" if _event_text(event, key) == "client" else "global"


async def _handle_sidebar_window_state_changed_event(event: WorkerEvent) -> None:
    state = event_payload_object(event, "state")
    if not state:
        return
    projections = build_window_change_projection(
        state, scope=_projection_scope(event), activated_scope=_projection_scope(event, "activatedScope"),
        client_id=_event_text(event, "clientId") or _event_text(event, "client_id"),
        activated=event_payload_object(event, "activated"), readiness=event_payload_object(event, "readiness"),
        exclude_connection=_event_text(event, "skipSidebarSid"))
    for projection in projections:
        await deliver_window_fact_projection(projection)
