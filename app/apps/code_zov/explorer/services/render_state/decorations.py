"""Per-document editor state forwarded to a project's explorers: diagnostic markers and drafts."""

import time
from typing import Any

from app.apps.code_zov.diagnostics_latency_metrics import (diagnostics_latency_metrics_enabled, elapsed_ms,
                                                           record_latency_event)
from app.apps.code_zov.explorer.services.render_state.stale import (_is_stale_project_event, dropped_as_stale,
                                                                    project_of)
from app.apps.code_zov.explorer.transport import rpc_emit
from app.apps.code_zov.worker_services.event_bus import WorkerEvent, event_payload_object

# Document path -> that document's markers, passed on unread.
DiagnosticsDetailPayload = dict[str, list[Any]]


def _diagnostics_detail_from_event(event: WorkerEvent) -> DiagnosticsDetailPayload:
    return {key: list(markers) for key, markers in event_payload_object(event, "detail").items()
            if isinstance(markers, list)}


async def _handle_diagnostics_detail_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or dropped_as_stale(
            event, project, "explorer_render_state:diagnostics_detail",
            "[explorer_render_state] dropped stale diagnostics detail project=%s generation=%s current=%s"):
        return
    detail = _diagnostics_detail_from_event(event)
    markers = sum(len(items) for items in detail.values())
    started_ns = time.monotonic_ns() if diagnostics_latency_metrics_enabled() else 0
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.diagnostics.detail", detail)
    record_latency_event("diagnostics_explorer_publish", {"files": len(detail), "markers": markers,
                                                          "duration_ms": elapsed_ms(started_ns)})


async def _handle_draft_state_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.decorations.updated", {
        "drafts": event_payload_object(event, "drafts")})
