"""Which run profile a run request means, the answer that asks the user to choose one when several
own the file, and the entry that launches the one it means."""

from typing import Any

from app.apps.code_zov.host.runner_profiles_backend.launch import handle_runner_profile_run_request
from app.apps.code_zov.host.runner_profiles_backend.surfaces import run_profile_surface_id
from app.apps.code_zov.run_profile_state import build_run_profile_state_projection, resolve_run_profile_match
from app.apps.code_zov.runner_profiles import RunProfileConflictError, RunProfileMatch


def _text(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _devtools_target_id(project_root: str, profile_id: str) -> str:
    return run_profile_surface_id(project_root, profile_id)


def resolve_runner_profile_run_request(data: Any) -> RunProfileMatch | None:
    return resolve_run_profile_match(data)


async def build_run_profile_selection_response(data: Any, *, include_all_profiles: bool = False) -> dict[str, Any]:
    request = dict(data) if isinstance(data, dict) else {}
    if include_all_profiles:
        request["includeAllProfiles"] = True
    projection = await build_run_profile_state_projection(request)
    candidates = projection.get("candidates")
    kept = [entry for entry in candidates if isinstance(entry, dict) and entry.get("running") is not True] \
        if isinstance(candidates, list) else []
    message = ("Choose a Run Profile or run the active file" if include_all_profiles
               else "Choose which Run Profile owns this file")
    return {"ok": True, "data": {"action": "selectRunProfile", "path": projection.get("path", ""), "candidates": kept,
                                 "includeRunCurrentFile": include_all_profiles, "message": message}}


async def maybe_handle_runner_profile_run_request(data: Any, *, source_name: str) -> dict[str, Any] | None:
    """The launch's answer, a selection or error answer, or None when the request is no run-profile request."""
    try:
        match = resolve_runner_profile_run_request(data)
    except RunProfileConflictError:  # itself a ValueError, so tested first
        return await build_run_profile_selection_response(data)
    except ValueError as error:
        return {"ok": False, "error": str(error)}
    if match is None:
        return None
    return await handle_runner_profile_run_request(match, source_name=source_name)
