"""Run-profile surfaces: sidebar windows that show a run profile's page, and the waits for a
profile's URL to answer before its surface opens. The sidebar has no window slots yet, so there
is nothing to close and both close operations answer 0."""

import asyncio
import hashlib

from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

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


async def close_run_profile_surface_for_shell(*, shell_id: str, shell_label: str, source: str) -> int:
    return 0


async def reconcile_run_profile_surfaces(live_shell_ids: set[str]) -> int:
    return 0
