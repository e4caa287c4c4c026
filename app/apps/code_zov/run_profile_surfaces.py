"""Run-profile surfaces: sidebar windows that show a run profile's page, and the waits for a
profile's URL to answer before its surface opens. The sidebar has no window slots yet, so there
is nothing to close and the close operations answer False or 0."""

import asyncio
import hashlib

from app.apps.code_zov.worker_services.event_bus import _normalize_project_root
from app.libs.http_probe import HeadProbeClient, HttpRequestError

READINESS_TIMEOUT_SECONDS = 15.0
READINESS_REQUEST_TIMEOUT_SECONDS = 2.0
READINESS_INITIAL_DELAY_SECONDS = 0.1
READINESS_MAX_DELAY_SECONDS = 0.8

# Pending URL-readiness waits by surface id; a newer launch, a stop or a project switch cancels them.
_readiness_tasks: dict[str, asyncio.Task] = {}


def _short_sha256(value: str) -> str:
    return hashlib.sha256(value.encode("utf-8")).hexdigest()[:12]


def run_profile_surface_id(project_root: str, profile_id: str) -> str:
    return f"run-profile:{_short_sha256(_normalize_project_root(project_root))}:{_short_sha256(profile_id)}"


def cancel_run_profile_url_readiness(project_root: str, profile_id: str) -> None:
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


async def close_run_profile_surface(*, project_root: str, profile_id: str, source: str) -> bool:
    """Cancels the profile's URL wait; there is no sidebar slot to close yet, so it answers False."""
    cancel_run_profile_url_readiness(project_root, profile_id)
    return False


async def close_run_profile_surface_for_shell(*, shell_id: str, shell_label: str, source: str) -> int:
    return 0


async def reconcile_run_profile_surfaces(live_shell_ids: set[str]) -> int:
    return 0
