"""The open-state facts on the fact bus: "OpenStateChanged", "ClientForegroundChanged" and
"DocumentClosed", built from the records of `open_state_backend`, the extractors that read those
records back out of a fact, the slot of the per-window editor-snapshot projector, the
"DocumentClosed" handler that announces the open state and each affected window anew, and the
fan-out of the facts to the editor windows, the UI clients and the one window concerned."""

import logging
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.explorer.transport.connection_manager import abs_to_rel
from app.apps.code_zov.host.secondary_content_backend import (reconcile_secondary_foreground,
                                                              secondary_content_projection)
from app.apps.code_zov.monaco_editor.editor_rpc_emit import emit_editor_rpc_notification
from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio
from app.apps.code_zov.ui_ipc.rpc_contract import (UI_IPC_ROOM, UI_IPC_RPC_NAMESPACE,
                                                   UI_IPC_RPC_NOTIFICATION_EVENT,
                                                   UI_IPC_RPC_NOTIFICATION_HOST_ACTIVE_FILE_CHANGED,
                                                   UI_IPC_RPC_NOTIFICATION_OPEN_STATE_CHANGED,
                                                   build_jsonrpc_notification)
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent
from app.libs.log_lines import trace_line

logger = logging.getLogger(__name__)

JsonObject = dict[str, Any]
ClientEditorSsotProjector = Callable[[str, str], Awaitable[Any]]

DOCUMENT_CLOSED_STALE_SOURCE = "open_state_events:document_closed"
OPEN_STATE_STALE_SOURCE = "open_state_events:projector"
CLIENT_FOREGROUND_STALE_SOURCE = "open_state_events:client_projector"
EDITOR_OPEN_STATE_CHANGED = "editor.openState.changed"
EDITOR_ROOM = "code_zov"
EDITOR_NAMESPACE = "/rpc/editor"

_client_editor_ssot_projector: ClientEditorSsotProjector | None = None
_event_bus_handlers_registered = False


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
    trace_line(f"[open_state] publish source={source or ''} project={project} "
             f"openFile={open_state.get('openFile')} revision={revision}", stderr=True)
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
    # The windows close that file's tab alone: a file that left the open state otherwise stays open.
    closed_path = _event_text(event, "closedPath")
    announced = {**open_state, "closedPath": closed_path} if closed_path else open_state
    await publish_open_state_changed(announced, source=source, project_generation=generation)
    affected = event.payload.get("affectedForegrounds")
    if not isinstance(affected, list):
        return
    for element in affected:
        if not isinstance(element, dict) or not isinstance(element.get("clientInstanceId"), str):
            continue
        foreground = {key: value for key, value in element.items() if isinstance(key, str)}
        await publish_client_foreground_changed(open_state, foreground, source=source, project_generation=generation,
                                                project_editor_snapshot=True)


# ------------------------------------------------------------------------------------ fan-out

def register_open_state_event_bus_handlers() -> None:
    global _event_bus_handlers_registered
    if _event_bus_handlers_registered:
        return
    event_bus.subscribe(EventType.OpenStateChanged, _handle_open_state_changed_event)
    event_bus.subscribe(EventType.ClientForegroundChanged, _handle_client_foreground_changed_event)
    event_bus.subscribe(EventType.DocumentClosed, _handle_document_closed_event)
    _event_bus_handlers_registered = True


def _check_event(event: Any) -> None:
    _check_object(event.payload, "payload")
    _check_text(event.project_root, "project_root")
    _check_generation(event.project_generation)


def _is_stale(project: str, generation: int | None) -> bool:
    return generation is not None and event_bus.current_project_generation(project) != generation


def _source_and_request(event: WorkerEvent) -> tuple[str, str | None]:
    source = _event_text(event, "source") or event.source
    if not isinstance(source, str):
        raise TypeError("the fact carries no source")
    return source, _event_text(event, "request_id") or event.correlation_id


async def _handle_open_state_changed_event(event: WorkerEvent) -> None:
    _check_event(event)
    project = event.project_root
    if not project:
        return
    generation = event.project_generation
    if _is_stale(project, generation):
        event_bus.record_stale_drop(OPEN_STATE_STALE_SOURCE, event.type)
        logger.debug("[open_state_events] dropped stale open-state fact project=%s generation=%s current=%s",
                     project, generation, event_bus.current_project_generation(project))
        return
    open_state = open_state_payload_from_event(event)
    if open_state is None:
        return
    source, request_id = _source_and_request(event)
    payload = _surface_payload(open_state, source=source, request_id=request_id)
    await _emit_editor_open_state(payload)
    await _emit_ui_open_state(payload)


async def _handle_client_foreground_changed_event(event: WorkerEvent) -> None:
    _check_event(event)
    project = event.project_root
    if not project:
        return
    if _is_stale(project, event.project_generation):
        event_bus.record_stale_drop(CLIENT_FOREGROUND_STALE_SOURCE, event.type)
        return
    open_state = open_state_payload_from_event(event)
    foreground = client_foreground_payload_from_event(event)
    if open_state is None or foreground is None:
        return
    reconcile_secondary_foreground(foreground)
    source, request_id = _source_and_request(event)
    await _emit_host_active_file_changed(foreground, open_state=open_state, source=source, request_id=request_id)
    if event.payload.get("projectEditorSnapshot") is not True:
        return
    projector = _client_editor_ssot_projector
    client_id = foreground["clientInstanceId"]
    if projector is None:
        logger.error("[open_state_events] exact editor snapshot projector is not configured")
        return
    try:
        await projector(client_id, source)
    except Exception:  # cancellation passes through
        logger.exception("[open_state_events] exact editor snapshot failed client=%s", client_id)


def _surface_payload(open_state: JsonObject, *, source: str | None = None,
                     request_id: str | None = None) -> JsonObject:
    _check_object(open_state, "open_state")
    _check_text(source, "source")
    _check_text(request_id, "request_id")
    return _with_source_and_request(dict(open_state), source, request_id)


async def _emit_editor_open_state(payload: JsonObject) -> None:
    _check_object(payload, "payload")
    try:
        async def _emit(event_name: str, notification_payload: Any) -> None:
            await emit_code_zov_socketio(event_name, notification_payload, room=EDITOR_ROOM,
                                         namespace=EDITOR_NAMESPACE)

        await emit_editor_rpc_notification(_emit, EDITOR_OPEN_STATE_CHANGED, payload)
    except Exception:  # a lost notification never holds back the others; cancellation passes
        pass


def _ui_notification(method: str, params: JsonObject) -> JsonObject:
    notification = build_jsonrpc_notification(method, params)
    if not isinstance(notification, dict):
        raise TypeError(f"notification must be a JSON object, not {type(notification).__name__}")
    return notification


async def _emit_ui_open_state(payload: JsonObject) -> None:
    _check_object(payload, "payload")
    try:
        notification = _ui_notification(UI_IPC_RPC_NOTIFICATION_OPEN_STATE_CHANGED, payload)
        await emit_code_zov_socketio(UI_IPC_RPC_NOTIFICATION_EVENT, notification, room=UI_IPC_ROOM,
                                     namespace=UI_IPC_RPC_NAMESPACE)
    except Exception:
        pass


async def _emit_host_active_file_changed(client_foreground: JsonObject, *, open_state: JsonObject,
                                         source: str | None = None, request_id: str | None = None) -> None:
    _check_object(client_foreground, "client_foreground")
    _check_object(open_state, "open_state")
    _check_text(source, "source")
    _check_text(request_id, "request_id")
    try:
        project = client_foreground["projectPath"]
        if not isinstance(project, str):
            raise TypeError("projectPath must be text")
        path = client_foreground["path"]
        if path is not None and not isinstance(path, str):
            raise TypeError("path must be text or None")
        client_id, role = client_foreground["clientInstanceId"], client_foreground["clientRole"]
        if not isinstance(client_id, str) or not isinstance(role, str):
            raise TypeError("clientInstanceId and clientRole must be text")
        payload = {
            "path": path,
            "rel": abs_to_rel(path, project) if path else None,
            "openState": dict(open_state),
            "clientForeground": dict(client_foreground),
            "secondaryContent": secondary_content_projection(client_id, role, project, path),
        }
        _with_source_and_request(payload, source, request_id)
        notification = _ui_notification(UI_IPC_RPC_NOTIFICATION_HOST_ACTIVE_FILE_CHANGED, payload)
        await emit_code_zov_socketio(UI_IPC_RPC_NOTIFICATION_EVENT, notification,
                                     room=client_presentation_room(client_id), namespace=UI_IPC_RPC_NAMESPACE)
    except Exception:
        pass
