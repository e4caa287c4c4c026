"""The bridge of the workbench adapter's events into the app. Diagnostics updates ("diagnostics/update":
an `owner` and `items`, each a document `uri` with its `diagnostics` list) are kept per owner and
document for the active project, and every update publishes the project's whole diagnostics detail
(document path to its markers, all owners together) as `DiagnosticsDetailChanged`. Other events are
not consumed in the app."""

import logging
from typing import Any
from urllib.parse import unquote, urlparse

from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType

_log = logging.getLogger(__name__)

DIAGNOSTICS_UPDATE = "diagnostics/update"
SOURCE = "wba_event_bridge:diagnostics"

# owner -> document path -> that owner's markers of the document, for the project being worked on.
_markers: dict[str, dict[str, list[Any]]] = {}


def reset_wba_project_event_state() -> None:
    """Forgets what the bridge holds for the project being left."""
    _markers.clear()


def _document_path(uri: str) -> str:
    """A file URI as its path; any other document is named by its URI."""
    parsed = urlparse(uri)
    return unquote(parsed.path) if parsed.scheme == "file" and parsed.path else uri


def _record_update(event: dict[str, Any]) -> None:
    owner = str(event.get("owner") or "unknown")
    documents = _markers.setdefault(owner, {})
    items = event.get("items")
    for item in items if isinstance(items, list) else ():
        uri = item.get("uri") if isinstance(item, dict) else None
        if not isinstance(uri, str) or not uri:
            continue
        markers = item.get("diagnostics")
        if isinstance(markers, list) and markers:
            documents[_document_path(uri)] = list(markers)
        else:
            documents.pop(_document_path(uri), None)


def diagnostics_detail() -> dict[str, list[Any]]:
    """The project's diagnostics as the adapter last reported them: document path to its markers."""
    detail: dict[str, list[Any]] = {}
    for documents in _markers.values():
        for path, markers in documents.items():
            detail.setdefault(path, []).extend(markers)
    return detail


async def dispatch_wba_pipe_event(event: dict[str, Any]) -> None:
    """Receives one event the workbench adapter pushed."""
    kind = event.get("type") if isinstance(event, dict) else None
    if kind != DIAGNOSTICS_UPDATE:
        _log.debug("[wba_event_bridge] event type=%s", kind)
        return
    project = get_history_store().get_active_project()
    if not project:
        return
    _record_update(event)
    await event_bus.publish(event_bus.build_event(
        EventType.DiagnosticsDetailChanged, project_root=project,
        project_generation=event_bus.current_project_generation(project), source=SOURCE,
        payload={"detail": diagnostics_detail()}))
