"""The workbench adapter's diagnostics reach every editor window as "editor.diagnostics.updated": the
project and its whole detail (document path to its markers, every owner together), on each change
of the project's `DiagnosticsDetailChanged` fact and once to an editor as it connects, so the
Problems panel and the editor's marks show what the extensions report beside the browser's own
language services."""

from typing import Any

from app.apps.code_zov import wba_event_bridge
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EDITOR_RPC_NOTIFICATION_DIAGNOSTICS
from app.apps.code_zov.monaco_editor.editor_ws import editor_runtime_emit_room_event
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent, event_payload_object

_registered = False


def _payload(project: str, detail: dict[str, Any]) -> dict[str, Any]:
    return {"project": project, "detail": {path: list(markers) for path, markers in detail.items()
                                           if isinstance(markers, list)}}


async def _handle_diagnostics_detail_changed(event: WorkerEvent) -> None:
    project = event.project_root
    if not project:
        return
    generation = event.project_generation
    if generation is not None and event_bus.current_project_generation(project) != generation:
        return  # a fact of a project generation since left
    await editor_runtime_emit_room_event("editor:diagnostics", _payload(project, event_payload_object(event, "detail")))


def current_diagnostics() -> dict[str, Any] | None:
    """What an editor connecting now is sent: the active project's detail, or none while the
    adapter has reported nothing."""
    project = get_history_store().get_active_project()
    detail = wba_event_bridge.diagnostics_detail()
    if not project or not detail:
        return None
    return {"method": EDITOR_RPC_NOTIFICATION_DIAGNOSTICS, "params": _payload(project, detail)}


def register_diagnostics_event_bus_handlers() -> None:
    global _registered
    if _registered:
        return
    event_bus.subscribe(EventType.DiagnosticsDetailChanged, _handle_diagnostics_detail_changed)
    _registered = True
