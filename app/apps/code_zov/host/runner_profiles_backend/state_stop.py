"""The run-profile state and stop requests: the state for a file (the client's foreground file when
the request names none), and stopping a profile after checking that the UI's view still holds."""

import asyncio
from typing import Any

from app.apps.code_zov import open_state_backend
from app.apps.code_zov.host.runner_profiles_backend.cleanup import (_publish_run_profile_state_best_effort,
                                                                    _release_route_best_effort)
from app.apps.code_zov.host.runner_profiles_backend.launches import launches_before, wait_for_shells
from app.apps.code_zov.host.runner_profiles_backend.resolution import _text, resolve_runner_profile_run_request
from app.apps.code_zov.host.runner_profiles_backend.surfaces import (cancel_run_profile_url_readiness,
                                                                     close_run_profile_surface)
from app.apps.code_zov.page_preview_shell_manager import page_preview_shell_state, stop_page_preview_shell
from app.apps.code_zov.run_profile_state import build_run_profile_state_projection, run_profile_request_context
from app.apps.code_zov.run_profile_stops import note_stopped_on_request
from app.apps.code_zov.runner_profile_shell_manager import runner_profile_shell_state, stop_runner_profile_shell
from app.apps.code_zov.runner_profiles import load_run_profiles
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root


def _pair(request: dict[str, Any], camel: str, snake: str) -> str:
    return _text(request.get(camel) or request.get(snake))


def _refusal(message: str) -> dict[str, Any]:
    return {"ok": False, "error": message}


async def handle_run_profile_state_get_request(data: Any, *, source_name: str) -> dict[str, Any]:
    request = dict(data) if isinstance(data, dict) else {}
    if not _text(request.get("path")):
        project_root, _ = run_profile_request_context({"path": ""})
        if project_root:
            foreground = await asyncio.to_thread(open_state_backend.read_client_foreground, project_root,
                                                 source_name, reason="run_profile_state_get")
            request["path"] = foreground.get("path") or ""
    try:
        projection = await build_run_profile_state_projection(request, reconcile_stale_route=True)
    except ValueError as error:
        return _refusal(str(error))
    return {"ok": True, "data": projection}


async def handle_run_profile_stop_request(data: Any, *, source_name: str) -> dict[str, Any]:
    request = dict(data) if isinstance(data, dict) else {}
    requested_project = _pair(request, "projectPath", "project_path")
    project_root, current_file = run_profile_request_context(request)
    if not project_root:
        return _refusal("No active project selected")
    active_root = _normalize_project_root(project_root)
    # Taken before any wait: the launches this Stop may have overtaken, not those asked for after it.
    launches = launches_before(active_root)
    if requested_project and _normalize_project_root(requested_project) != active_root:
        return _refusal("Run profile project changed before Stop")
    requested_profile_id = _pair(request, "profileId", "profile_id")
    match = None
    try:
        if requested_profile_id:
            profile = next((p for p in load_run_profiles(active_root) if p.profile_id == requested_profile_id), None)
            if profile is None:
                return _refusal(f"Run profile '{requested_profile_id}' no longer exists")
        else:
            match = resolve_runner_profile_run_request(request)
            profile = match.profile if match is not None else None
    except ValueError as error:
        return _refusal(str(error))
    if profile is None:
        return _refusal("Active file has no matching run profile")
    page_preview = profile.runner == "pagePreview"
    query = page_preview_shell_state if page_preview else runner_profile_shell_state
    # A launch still on its way to its shell would start it after this Stop found nothing to stop.
    await wait_for_shells(launches)
    state_before = await query(project_root=active_root, profile_id=profile.profile_id)
    requested_shell_id = _pair(request, "shellId", "shell_id")
    if requested_shell_id and state_before.shell_id and requested_shell_id != state_before.shell_id:
        return _refusal("Run profile shell changed before Stop")
    cancel_run_profile_url_readiness(active_root, profile.profile_id)
    # Noted before the stop: every state told from the program's end on says a person ended it.
    note_stopped_on_request(state_before.shell_id)
    stop = stop_page_preview_shell if page_preview else stop_runner_profile_shell
    state = await stop(project_root=active_root, profile_id=profile.profile_id)
    note_stopped_on_request(state.shell_id)
    if page_preview or profile.port is not None:
        await _release_route_best_effort(owner_id=state.label or state_before.label,
                                         shell_id=state.shell_id or state_before.shell_id or None)
    await close_run_profile_surface(project_root=active_root, profile_id=profile.profile_id,
                                    source=f"{source_name}:run_profile_stopped")
    path = current_file or (str(match.active_file) if match is not None else "")
    projection = await _publish_run_profile_state_best_effort(path=path, source="run_profile_stopped")
    shell_id = state.shell_id or state_before.shell_id
    message = f"Run profile '{profile.profile_id}' " + ("stopped" if shell_id else "is not running")
    return {"ok": True, "data": {**projection, "stopped": bool(shell_id), "stoppedProfileId": profile.profile_id,
                                 "stoppedRunner": profile.runner, "stoppedShellId": shell_id, "message": message}}
