"""The project's file watcher, its configuration, mode and failures, forwarded to its explorers."""

from app.apps.code_zov.explorer.services.render_state.stale import _is_stale_project_event, _payload, project_of
from app.apps.code_zov.explorer.transport import rpc_emit
from app.apps.code_zov.worker_services.event_bus import WorkerEvent, event_payload_object


async def _handle_watcher_config_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    config = event_payload_object(event, "config")
    if config:
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.watcher.config.updated", config)
    mode = _payload(event).get("mode")
    if isinstance(mode, str) and mode:
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.watcher.mode.changed", {"mode": mode})
    status = event_payload_object(event, "mode_status")
    if status:
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.watcher.mode.status", status)


async def _handle_watcher_error_raised_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.watcher.error",
                                                          event_payload_object(event, "error"))
