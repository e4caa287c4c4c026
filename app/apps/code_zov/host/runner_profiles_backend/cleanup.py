"""Undoing a launch that failed after its shell started, and the two best-effort steps it shares
with the stop request: releasing a shell's routes and republishing the run-profile state."""

from typing import Any

from app.apps.code_zov.host import run_target_service
from app.apps.code_zov.host.runner_profiles_backend.surfaces import close_run_profile_surface, refresh_run_profile_state
from app.apps.code_zov.page_preview_shell_manager import stop_page_preview_shell
from app.apps.code_zov.runner_profile_shell_manager import stop_runner_profile_shell
from app.apps.code_zov.runner_profiles import RunProfileMatch

LAUNCH_FAILED_SOURCE = "run_profile_launch_failed"


async def _release_route_best_effort(*, owner_id: str, shell_id: str | None = None) -> None:
    try:
        await run_target_service.release_run_target_route(owner_id=owner_id, shell_id=shell_id)
    except Exception:
        pass


async def _publish_run_profile_state_best_effort(*, path: str, source: str) -> dict[str, Any]:
    try:
        return await refresh_run_profile_state({"path": path} if path else {}, source=source)
    except Exception:
        return {}


async def _cleanup_failed_launch(*, match: RunProfileMatch, shell_id: str, shell_label: str, reused: bool) -> None:
    profile = match.profile
    await _release_route_best_effort(owner_id=shell_label, shell_id=shell_id)
    if not reused:
        stop = stop_page_preview_shell if profile.runner == "pagePreview" else stop_runner_profile_shell
        await stop(project_root=str(match.project_root), profile_id=profile.profile_id)
    await close_run_profile_surface(project_root=match.project_root, profile_id=profile.profile_id,
                                    source=LAUNCH_FAILED_SOURCE)
    await _publish_run_profile_state_best_effort(path=str(match.active_file), source=LAUNCH_FAILED_SOURCE)
