"""Editor-side state forwarded to the explorers: a project's open state, one window's active file,
and the UI preferences."""

from app.apps.code_zov.explorer.services.render_state.stale import (_is_stale_project_event, dropped_as_stale,
                                                                    project_of)
from app.apps.code_zov.explorer.transport import rpc_emit
from app.apps.code_zov.open_state_events import client_foreground_payload_from_event, open_state_payload_from_event
from app.apps.code_zov.worker_services.event_bus import WorkerEvent, event_payload_object


async def _handle_open_state_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or dropped_as_stale(
            event, project, "explorer_render_state:open_state",
            "[explorer_render_state] dropped stale open-state project=%s generation=%s current=%s"):
        return
    open_state = open_state_payload_from_event(event)
    if open_state is None:
        return
    await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.openState.changed", dict(open_state))


def _text_or_none(foreground: dict, key: str):
    value = foreground[key]
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{key} is a {type(value).__name__}, not text")
    return value


async def _handle_client_foreground_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    open_state = open_state_payload_from_event(event)
    foreground = client_foreground_payload_from_event(event)
    if open_state is None or foreground is None:
        return
    client, rel, path = foreground["clientInstanceId"], _text_or_none(foreground, "rel"), _text_or_none(foreground, "path")
    await rpc_emit.emit_client_explorer_rpc_notification(client, "explorer.activeFile.updated", {
        "rel": rel, "abs": path, "openState": dict(open_state), "clientForeground": dict(foreground)})


async def _handle_preferences_changed_event(event: WorkerEvent) -> None:
    await rpc_emit.emit_explorer_rpc_notification("explorer.prefs.ui.updated", {"ui": event_payload_object(event, "ui")})
