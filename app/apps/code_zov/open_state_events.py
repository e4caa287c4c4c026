"""The open-state facts on the fact bus: "OpenStateChanged", "ClientForegroundChanged" and
"DocumentClosed", built from the records of `open_state_backend`, the extractors that read those
records back out of a fact, the slot of the per-window editor-snapshot projector, and the
"DocumentClosed" handler that announces the open state and each affected window anew."""

import logging
import sys
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent

logger = logging.getLogger(__name__)

JsonObject = dict[str, Any]
ClientEditorSsotProjector = Callable[[str, str], Awaitable[Any]]

DOCUMENT_CLOSED_STALE_SOURCE = "open_state_events:document_closed"

_client_editor_ssot_projector: ClientEditorSsotProjector | None = None


def _check_object(value: Any, what: str) -> None:
    if not isinstance(value, dict):
        raise TypeError(f"{what} must be an object, not {type(value).__name__}")


def _check_text(value: Any, what: str) -> None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{what} must be text or None, not {type(value).__name__}")


def _check_generation(value: Any) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
        raise TypeError(f"project_generation must be an integer or None, not {type(value).__name__}")


def _project_path(open_state: JsonObject) -> str:
    project = open_state["projectPath"]
    if not isinstance(project, str):
        raise TypeError(f"projectPath must be text, not {type(project).__name__}")
    return project


def _resolved_generation(project_path: str, project_generation: int | None) -> int | None:
    if project_generation is not None:
        return project_generation
    return event_bus.current_project_generation(project_path)


def _nonempty(value: Any) -> str | None:
    return value if isinstance(value, str) and value else None


def _with_source_and_request(payload: JsonObject, source: str | None, request_id: str | None) -> JsonObject:
    if _nonempty(source):
        payload["source"] = source
    if _nonempty(request_id):
        payload["request_id"] = request_id
    return payload


async def publish_open_state_changed(open_state: JsonObject, *, client_foreground: JsonObject | None = None,
                                     source: str | None = None, request_id: str | None = None,
                                     project_generation: int | None = None) -> None:
    _check_object(open_state, "open_state")
    if client_foreground is not None:
        _check_object(client_foreground, "client_foreground")
    _check_text(source, "source")
    _check_text(request_id, "request_id")
    _check_generation(project_generation)
    project = _project_path(open_state)
    revision = open_state["revision"]
    if isinstance(revision, bool) or not isinstance(revision, int):
        raise TypeError(f"revision must be an integer, not {type(revision).__name__}")
    generation = _resolved_generation(project, project_generation)
    payload = _with_source_and_request({"openState": dict(open_state)}, source, request_id)
    sys.stderr.write(f"[open_state] publish source={source or ''} project={project} "
                     f"openFile={open_state.get('openFile')} revision={revision}\n")
    sys.stderr.flush()
    event = event_bus.build_event(
        EventType.OpenStateChanged, project_root=project, project_generation=generation,
        source=_nonempty(source) or _nonempty(open_state.get("reason")) or "open_state",
        correlation_id=request_id, payload=payload)
    await event_bus.publish(event)
    if client_foreground is not None:
        await publish_client_foreground_changed(open_state, client_foreground, source=source, request_id=request_id,
                                                project_generation=generation)


async def publish_client_foreground_changed(open_state: JsonObject, client_foreground: JsonObject, *,
                                            source: str | None = None, request_id: str | None = None,
                                            project_generation: int | None = None,
                                            project_editor_snapshot: bool = False) -> None:
    _check_object(open_state, "open_state")
    _check_object(client_foreground, "client_foreground")
    _check_text(source, "source")
    _check_text(request_id, "request_id")
    _check_generation(project_generation)
    if not isinstance(project_editor_snapshot, bool):
        raise TypeError("project_editor_snapshot must be a boolean")
    project = _project_path(open_state)
    generation = _resolved_generation(project, project_generation)
    payload = _with_source_and_request({"openState": dict(open_state), "clientForeground": dict(client_foreground)},
                                       source, request_id)
    if project_editor_snapshot:
        payload["projectEditorSnapshot"] = True
    event = event_bus.build_event(
        EventType.ClientForegroundChanged, project_root=project, project_generation=generation,
        source=_nonempty(source) or _nonempty(open_state.get("reason")) or "client_foreground",
        correlation_id=request_id, payload=payload)
    await event_bus.publish(event)


async def publish_document_closed(open_state: JsonObject, *, project_generation: int | None = None,
                                  closed_path: str, affected_foregrounds: list[JsonObject], source: str) -> None:
    _check_object(open_state, "open_state")
    _check_generation(project_generation)
    if not isinstance(closed_path, str):
        raise TypeError("closed_path must be text")
    if not isinstance(source, str):
        raise TypeError("source must be text")
    if not isinstance(affected_foregrounds, list):
        raise TypeError("affected_foregrounds must be a list")
    for foreground in affected_foregrounds:
        _check_object(foreground, "an affected foreground")
    project = _project_path(open_state)
    generation = _resolved_generation(project, project_generation)
    payload = {
        "closedPath": closed_path,
        "openState": dict(open_state),
        "affectedForegrounds": [dict(foreground) for foreground in affected_foregrounds],
        "source": source,
    }
    event = event_bus.build_event(EventType.DocumentClosed, project_root=project, project_generation=generation,
                                  source=source, payload=payload)
    await event_bus.publish(event)


def configure_client_editor_ssot_projector(projector: ClientEditorSsotProjector | None) -> None:
    global _client_editor_ssot_projector
    _client_editor_ssot_projector = projector


def _payload_record(event: WorkerEvent, key: str, identity_key: str) -> JsonObject | None:
    record = event_bus.event_payload_object(event, key)
    return dict(record) if isinstance(record.get(identity_key), str) else None


def open_state_payload_from_event(event: WorkerEvent) -> JsonObject | None:
    return _payload_record(event, "openState", "projectPath")


def client_foreground_payload_from_event(event: WorkerEvent) -> JsonObject | None:
    return _payload_record(event, "clientForeground", "clientInstanceId")


def _event_text(event: WorkerEvent, key: str) -> str | None:
    return _nonempty(event.payload.get(key))


async def _handle_document_closed_event(event: WorkerEvent) -> None:
    project = event.project_root
    if not project:
        return
    generation = event.project_generation
    if generation is not None and event_bus.current_project_generation(project) != generation:
        event_bus.record_stale_drop(DOCUMENT_CLOSED_STALE_SOURCE, event.type)
        return
    open_state = open_state_payload_from_event(event)
    if open_state is None:
        return
    source = _event_text(event, "source") or event.source
    await publish_open_state_changed(open_state, source=source, project_generation=generation)
    affected = event.payload.get("affectedForegrounds")
    if not isinstance(affected, list):
        return
    for element in affected:
        if not isinstance(element, dict) or not isinstance(element.get("clientInstanceId"), str):
            continue
        foreground = {key: value for key, value in element.items() if isinstance(key, str)}
        await publish_client_foreground_changed(open_state, foreground, source=source, project_generation=generation,
                                                project_editor_snapshot=True)
