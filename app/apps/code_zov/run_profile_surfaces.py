"""Run-profile surfaces: the sidebar window that shows a running run profile's page, kept in the
sidebar window state with the surface record in its URL slot; the wait for a profile's URL to answer
before its window opens; and the refresh of the window when a file the profile owns is saved."""

import asyncio
import hashlib
import logging
import os
from pathlib import Path
from typing import Any

from app.apps.code_zov.host.runner_profiles_backend import surfaces as host_surfaces
from app.apps.code_zov.runner_profile_shell_manager import runner_profile_shell_state
from app.apps.code_zov.runner_profiles import RunProfile, load_run_profiles, run_profile_matches_path
from app.apps.code_zov.ui_ipc import sidebar_window_state
from app.apps.code_zov.ui_ipc.sidebar_ws import ui_windows
from app.apps.code_zov.worker_services import event_bus, run_profile_zez_bridge
from app.libs.http_probe import HeadProbeClient, HttpRequestError

SURFACE_DTO = "RunProfileSurface"
SURFACE_VERSION = 1
READINESS_TIMEOUT_SECONDS = 15.0
READINESS_REQUEST_TIMEOUT_SECONDS = 2.0
READINESS_INITIAL_DELAY_SECONDS = 0.1
READINESS_MAX_DELAY_SECONDS = 0.8
PAGE_PREVIEW_RUNNER = "pagePreview"
HOST_ID_PREFIX = "run-profile-surface:"
RECONCILE_SOURCE = "run_profile_surface_reconcile"
FILE_SAVED_SOURCE = "run_profile_file_saved"
MAIN_PAGE_CLIENT = "main_page"

# Pending URL-readiness waits by surface id; a newer launch, a stop or a project switch cancels them.
_readiness_tasks: dict[str, asyncio.Task] = {}
_event_handlers_registered = False
logger = logging.getLogger(__name__)


def _text(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _integer(value: Any) -> int:
    if isinstance(value, bool):
        return 0
    if isinstance(value, int):
        number = value
    elif isinstance(value, str):
        try:
            number = int(value.strip(), 10)
        except ValueError:
            return 0
    else:
        return 0
    return max(number, 0)


def _json_object(value: Any) -> dict[str, Any]:
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else {}


def _root_text(project_root: str | os.PathLike) -> str:
    # Unlike the bus's normaliser this lets a missing home or a link loop fail: such a root has no surface.
    return str(Path(os.fspath(project_root)).expanduser().resolve(strict=False))


def _short_sha256(value: str) -> str:
    return hashlib.sha256(value.encode("utf-8")).hexdigest()[:12]


def run_profile_surface_id(project_root: str | os.PathLike, profile_id: str) -> str:
    return f"run-profile:{_short_sha256(_root_text(project_root))}:{_short_sha256(profile_id)}"


def run_profile_surface_host_id(project_root: str | os.PathLike, profile_id: str) -> str:
    return HOST_ID_PREFIX + run_profile_surface_id(project_root, profile_id)


def build_run_profile_surface(*, project_root: str | os.PathLike, profile: RunProfile, shell_id: str,
                              shell_label: str, url: str, refresh_revision: int = 0) -> dict[str, Any]:
    return {"dto": SURFACE_DTO, "version": SURFACE_VERSION,
            "surfaceId": run_profile_surface_id(project_root, profile.profile_id),
            "projectPath": _root_text(project_root), "profileId": profile.profile_id, "runner": profile.runner,
            "shellId": shell_id, "shellLabel": shell_label, "url": url,
            "devRuntime": True if profile.runner == PAGE_PREVIEW_RUNNER else profile.dev_runtime,
            "refreshRevision": refresh_revision if refresh_revision > 0 else 0}


def _surface_slot_payload(*, surface: dict[str, Any], profile: RunProfile, title: str, label: str, source_name: str,
                          run_target_route: dict[str, Any] | None, activate: bool) -> dict[str, Any]:
    project_path, profile_id = _text(surface.get("projectPath")), _text(surface.get("profileId"))
    url = _text(surface.get("url"))
    payload = {"kind": "url", "host_id": run_profile_surface_host_id(project_path, profile_id), "title": title,
               "label": label, "url": url, "restore_url": url, "load": "eager", "activate": activate,
               "client_id": MAIN_PAGE_CLIENT, "source": f"{source_name}:runner_profile",
               "version": str(_integer(surface.get("refreshRevision"))), "devTools": profile.dev_tools,
               "devToolsTargetId": run_profile_surface_id(project_path, profile_id) if profile.dev_tools else "",
               "devToolsTargetLabel": label, "runProfileSurface": dict(surface)}
    if isinstance(run_target_route, dict) and run_target_route:
        payload["runTargetRoute"] = dict(run_target_route)
    return payload


def _sidebar_slots() -> dict[str, dict[str, Any]]:
    slots = sidebar_window_state.get_sidebar_window_state().get("slots")
    if not isinstance(slots, dict):
        return {}
    return {key: _json_object(slot) for key, slot in slots.items() if isinstance(key, str) and isinstance(slot, dict)}


def _surface_from_slot(slot: dict[str, Any] | None) -> dict[str, Any]:
    if not slot:
        return {}
    surface = slot.get("runProfileSurface")
    return _json_object(surface if surface else slot.get("run_profile_surface"))


def cancel_run_profile_url_readiness(project_root: str | os.PathLike, profile_id: str) -> None:
    task = _readiness_tasks.pop(run_profile_surface_id(project_root, profile_id), None)
    if task is not None and not task.done():
        task.cancel()


def cancel_all_run_profile_url_readiness() -> None:
    tasks = list(_readiness_tasks.values())
    _readiness_tasks.clear()
    for task in tasks:
        if not task.done():
            task.cancel()


async def wait_for_run_profile_url(*, project_root: str, profile_id: str, shell_id: str, url: str) -> None:
    """Returns once `url` answers with any status but 404; the calling task is the registered wait,
    so a stop, a newer launch or a project switch cancels its caller."""
    surface_id = run_profile_surface_id(project_root, profile_id)
    try:
        current = asyncio.current_task()
    except RuntimeError:  # no running loop at all
        current = None
    if current is None:
        raise RuntimeError("Run Profile readiness requires an async task")
    earlier = _readiness_tasks.get(surface_id)
    if earlier is not None and earlier is not current and not earlier.done():
        earlier.cancel()
    _readiness_tasks[surface_id] = current
    loop = asyncio.get_running_loop()
    deadline = loop.time() + READINESS_TIMEOUT_SECONDS
    delay = READINESS_INITIAL_DELAY_SECONDS
    last_error = "URL remained unavailable"
    client = HeadProbeClient(phase_timeout=READINESS_REQUEST_TIMEOUT_SECONDS)
    try:
        while True:
            try:
                if await client.status(url) != 404:
                    return
                last_error = "HTTP 404"
            except HttpRequestError as error:
                last_error = str(error)
            if loop.time() >= deadline:
                raise TimeoutError(f"Run profile '{profile_id}' URL was not ready: {last_error}")
            await asyncio.sleep(delay)
            delay = min(delay * 2, READINESS_MAX_DELAY_SECONDS)
    finally:
        if _readiness_tasks.get(surface_id) is current:
            del _readiness_tasks[surface_id]


async def open_run_profile_surface(*, project_root: str | os.PathLike, profile: RunProfile, shell_id: str,
                                   shell_label: str, url: str, title: str, label: str, source_name: str,
                                   run_target_route: dict[str, Any] | None = None) -> dict[str, Any]:
    surface = build_run_profile_surface(project_root=project_root, profile=profile, shell_id=shell_id,
                                        shell_label=shell_label, url=url)
    request = _surface_slot_payload(surface=surface, profile=profile, title=title, label=label,
                                    source_name=source_name, run_target_route=run_target_route, activate=True)
    return dict(await ui_windows.handle_ui_sidebar_window_create_request(request))


async def _close_window(host_id: str, source: str) -> None:
    await ui_windows.handle_ui_sidebar_window_close_request(
        {"host_id": host_id, "hostId": host_id, "client_id": MAIN_PAGE_CLIENT, "source": source})


async def close_run_profile_surface(*, project_root: str | os.PathLike, profile_id: str, source: str) -> bool:
    cancel_run_profile_url_readiness(project_root, profile_id)
    host_id = run_profile_surface_host_id(project_root, profile_id)
    if host_id not in _sidebar_slots():
        return False
    await _close_window(host_id, source)
    return True


async def close_run_profile_surface_for_shell(*, shell_id: str, shell_label: str, source: str) -> int:
    closed = 0
    for host_id, slot in _sidebar_slots().items():
        surface = _surface_from_slot(slot)
        if not surface:
            continue
        if not ((shell_id and shell_id == _text(surface.get("shellId")))
                or (shell_label and shell_label == _text(surface.get("shellLabel")))):
            continue
        project_path, profile_id = _text(surface.get("projectPath")), _text(surface.get("profileId"))
        if project_path and profile_id:
            cancel_run_profile_url_readiness(project_path, profile_id)
        await _close_window(host_id, source)
        closed += 1
    return closed


async def reconcile_run_profile_surfaces(live_shell_ids: set[str]) -> int:
    closed = 0
    for host_id, slot in _sidebar_slots().items():
        shell_id = _text(_surface_from_slot(slot).get("shellId"))
        if not shell_id or shell_id in live_shell_ids:
            continue
        await _close_window(host_id, RECONCILE_SOURCE)
        closed += 1
    return closed


def register_run_profile_surface_event_handlers() -> None:
    global _event_handlers_registered
    if _event_handlers_registered:
        return
    event_bus.subscribe(event_bus.EventType.FileSaved, _handle_file_saved)
    _event_handlers_registered = True


async def _handle_file_saved(event: event_bus.WorkerEvent) -> None:
    project_root, generation = event.project_root, event.project_generation
    if project_root and generation is not None and event_bus.current_project_generation(project_root) != generation:
        event_bus.record_stale_drop("run_profile_surfaces:file_saved", event.type)
        return
    relative_path = _text(event_bus.event_payload_object(event, "fileSaved").get("relativePath"))
    if not project_root or not relative_path:
        return
    try:
        profiles = load_run_profiles(project_root)
    except Exception as error:
        logger.debug("[run_profile] save refresh profile load failed: %s", error)
        return
    for profile in profiles:
        if profile.runner == PAGE_PREVIEW_RUNNER or not profile.dev_runtime or not profile.sidebar_url:
            continue
        if not run_profile_matches_path(profile, relative_path, project_root=project_root):
            continue
        state = await runner_profile_shell_state(project_root=project_root, profile_id=profile.profile_id)
        if state.running:
            await _refresh_surface_slot(project_root=project_root, profile=profile, shell_id=state.shell_id)


async def _refresh_surface_slot(*, project_root: str, profile: RunProfile, shell_id: str) -> bool:
    slot = _sidebar_slots().get(run_profile_surface_host_id(project_root, profile.profile_id))
    surface = _surface_from_slot(slot)
    if slot is None or not surface or _text(surface.get("shellId")) != shell_id:
        return False
    surface["refreshRevision"] = _integer(surface.get("refreshRevision")) + 1
    fallback = f"Run {profile.profile_id}"
    route = _json_object(slot.get("runTargetRoute") if slot.get("runTargetRoute") else slot.get("run_target_route"))
    request = _surface_slot_payload(surface=surface, profile=profile, title=_text(slot.get("title")) or fallback,
                                    label=_text(slot.get("label")) or fallback, source_name=FILE_SAVED_SOURCE,
                                    run_target_route=route or None, activate=False)
    await ui_windows.handle_ui_sidebar_window_create_request(request)
    return True


run_profile_zez_bridge.set_run_profile_surface_followers(reconcile=reconcile_run_profile_surfaces,
                                                         close_for_shell=close_run_profile_surface_for_shell)
# Looked up when called, so that the functions in place are the ones used.
host_surfaces.set_run_profile_surfaces(
    surface_id=lambda project_root, profile_id: run_profile_surface_id(project_root, profile_id),
    wait_for_url=lambda **request: wait_for_run_profile_url(**request),
    open_surface=lambda **surface: open_run_profile_surface(**surface),
    close_surface=lambda **surface: close_run_profile_surface(**surface),
    cancel_readiness=lambda project_root, profile_id: cancel_run_profile_url_readiness(project_root, profile_id))
