"""The run-profile state of every browser window: a refresh re-projects the state and publishes
`RunProfileStateChanged` when its signature changed; the fact's handler sends each browser client
the projection for its own foreground file."""

import asyncio
import json
import logging
from typing import Any

from app.apps.code_zov import open_state_backend
from app.apps.code_zov.host.runner_profiles_backend import surfaces as host_surfaces
from app.apps.code_zov.run_profile_state import (_text, build_run_profile_state_projection,
                                                 run_profile_request_context)
from app.apps.code_zov.run_profile_stops import stopped_shell_ids
from app.apps.code_zov.run_profile_surfaces import cancel_all_run_profile_url_readiness
from app.apps.code_zov.runner_profiles import load_run_profiles
from app.apps.code_zov.ui_ipc import notifications
from app.apps.code_zov.ui_ipc.rpc_contract import UI_IPC_RPC_NOTIFICATION_RUN_PROFILE_STATE_CHANGED
from app.apps.code_zov.worker_services import event_bus, run_profile_zez_bridge

logger = logging.getLogger(__name__)

_SIGNED_MEMBERS = ("projectPath", "path", "matched", "running", "profileId", "runner", "shellId", "label",
                   "selectionRequired", "candidateScope", "candidates", "runningProfiles", "shellStateReady",
                   "stoppedShellIds", "error")
_STALE_DROP_SOURCE = "run_profile_events:projector"

_projection_lock = asyncio.Lock()
_projection_revision = 0
_last_projection_signature: str | None = None
_event_bus_handlers_registered = False


def _projection_signature(projection: dict[str, Any]) -> str:
    return json.dumps({key: projection.get(key) for key in _SIGNED_MEMBERS}, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=True)


def _fallback_projection(data: Any, error: BaseException) -> dict[str, Any]:
    project_root, path = run_profile_request_context(data)
    return {"projectPath": project_root or "", "path": path or "", "matched": False, "running": False,
            "profileId": "", "runner": "", "shellId": "", "label": "", "selectionRequired": False,
            "candidateScope": "owners", "candidates": [], "runningProfiles": [], "shellStateReady": False,
            "stoppedShellIds": stopped_shell_ids(), "error": str(error)}


async def refresh_run_profile_state(data: Any = None, *, source: str, force: bool = False,
                                    reconcile_stale_route: bool = False) -> dict[str, Any]:
    global _projection_revision, _last_projection_signature
    async with _projection_lock:
        try:
            projection = await build_run_profile_state_projection(data, reconcile_stale_route=reconcile_stale_route)
        except Exception as error:
            projection = _fallback_projection(data, error)
        signature = _projection_signature(projection)
        if _last_projection_signature == signature and not force:
            return dict(projection)
        _last_projection_signature = signature
        _projection_revision += 1
        projection["revision"] = _projection_revision
        projection["source"] = source
        root = _text(projection.get("projectPath")) or None
        await event_bus.publish(event_bus.build_event(
            event_bus.EventType.RunProfileStateChanged, project_root=root,
            project_generation=event_bus.current_project_generation(root), source=source,
            payload={"runProfileState": dict(projection)}))
        return dict(projection)


def _is_stale(project_root: Any, generation: Any) -> bool:
    if not isinstance(project_root, str) or not project_root or generation is None:
        return False
    return event_bus.current_project_generation(project_root) != generation


async def _project_run_profile_state(event: event_bus.WorkerEvent) -> None:
    project_root, generation = event.project_root, event.project_generation
    if _is_stale(project_root, generation):
        event_bus.record_stale_drop(_STALE_DROP_SOURCE, event.type)
        return
    payload = event_bus.event_payload_object(event, "runProfileState")
    if not payload:
        return
    try:
        clients = notifications.ui_ipc_browser_clients()
        if not clients:
            return
        has_root = isinstance(project_root, str) and bool(project_root)
        profiles = await asyncio.to_thread(load_run_profiles, project_root) if has_root else []
        revision = payload.get("revision", 0)
        source = payload.get("source", event.source)
        for client_id in clients:
            if _is_stale(project_root, generation):
                return
            path = None
            if has_root:
                foreground = await asyncio.to_thread(open_state_backend.read_client_foreground, project_root,
                                                     client_id, reason="run_profile_projection")
                path = foreground.get("path")
            if _is_stale(project_root, generation):
                return
            projection = await build_run_profile_state_projection({"path": path or ""}, profiles=profiles)
            projection["revision"] = revision
            projection["source"] = source
            if _is_stale(project_root, generation):
                return
            await notifications.emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_RUN_PROFILE_STATE_CHANGED,
                                                             projection, client_instance_id=client_id)
    except Exception as error:
        logger.debug("[run_profile] client projection emit failed: %s", error)


async def _refresh_after_client_foreground(event: event_bus.WorkerEvent) -> None:
    foreground = event_bus.event_payload_object(event, "clientForeground")
    client_id = _text(foreground.get("clientInstanceId"))
    if not client_id:
        return
    try:
        projection = await build_run_profile_state_projection({"path": _text(foreground.get("path"))})
        projection["source"] = "client_foreground"
        await notifications.emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_RUN_PROFILE_STATE_CHANGED,
                                                         projection, client_instance_id=client_id)
    except Exception as error:
        logger.debug("[run_profile] foreground projection failed: %s", error)


async def _refresh_after_project_switch(event: event_bus.WorkerEvent) -> None:
    cancel_all_run_profile_url_readiness()
    await refresh_run_profile_state({"path": ""}, source="project_switch")


def register_run_profile_event_bus_handlers() -> None:
    global _event_bus_handlers_registered
    if _event_bus_handlers_registered:
        return
    event_bus.subscribe(event_bus.EventType.RunProfileStateChanged, _project_run_profile_state)
    event_bus.subscribe(event_bus.EventType.ClientForegroundChanged, _refresh_after_client_foreground)
    event_bus.subscribe(event_bus.EventType.ProjectSwitchFinished, _refresh_after_project_switch)
    _event_bus_handlers_registered = True


run_profile_zez_bridge.set_run_profile_state_refresher(refresh_run_profile_state)
# Looked up when called, so that the refresh in place is the one used.
host_surfaces.set_run_profile_state_refresher(lambda data=None, **options: refresh_run_profile_state(data, **options))
