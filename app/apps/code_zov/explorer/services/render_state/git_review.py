"""The repository state of a project forwarded to its explorers: git decorations and status, the
comparison base, restored paths and review entries."""

import importlib

from app.apps.code_zov.explorer.services.render_state.stale import (_event_payload_object_list,
                                                                    _is_stale_project_event, _payload,
                                                                    dropped_as_stale, project_of)
from app.apps.code_zov.explorer.transport import rpc_emit
from app.apps.code_zov.worker_services.event_bus import WorkerEvent, event_payload_object


async def _handle_git_snapshot_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or dropped_as_stale(
            event, project, "explorer_render_state:git_snapshot",
            "[explorer_render_state] dropped stale git snapshot project=%s generation=%s current=%s"):
        return
    decorations, status = event_payload_object(event, "decorations"), event_payload_object(event, "status")
    if decorations:
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.git.decorations.updated", decorations)
    if status:
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.git.status.updated", status)


async def _handle_git_diff_base_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    payload = _payload(event)
    ref = payload.get("ref")
    if not isinstance(ref, str) or not ref:
        return
    selection = payload.get("selectionRevision")
    # Bound here, at first use: the runtime notifications load the git service client.
    notifications = importlib.import_module("app.apps.code_zov.explorer.services.runtime_notifications")
    notifications.schedule_git_status_update(project, project_generation=event.project_generation,
                                             source="comparison_selection",
                                             selection_revision=selection if isinstance(selection, str) else None,
                                             delay=0)
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.git.diffBase.updated", {
        "projectPath": project, "ref": ref, "refresh": payload.get("refresh") is True, "selectionRevision": selection})


async def _handle_git_path_restored_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    payload = _payload(event)
    path = payload.get("path")
    if not isinstance(path, str) or not path:
        return
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.git.restored", {
        "path": path, "editorProjected": payload.get("editorProjected") is True})


async def _handle_review_state_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.review.entries.updated", {
        "entries": _event_payload_object_list(event, "entries")})
