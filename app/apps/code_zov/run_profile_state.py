"""What a run-profile request is about (the active project and the request's file), the profile a
run request means, and the run-profile state projection the browser shows for one file (with the
shells of the runs a person stopped)."""

import asyncio
import os
from typing import Any

from app.apps.code_zov.host.run_target_service import release_run_target_route
from app.apps.code_zov.page_preview_shell_manager import page_preview_shell_state
from app.apps.code_zov.run_profile_shell_facts import run_profile_shell_facts_ready
from app.apps.code_zov.run_profile_stops import stopped_shell_ids
from app.apps.code_zov.runner_profile_shell_manager import runner_profile_shell_state
from app.apps.code_zov.runner_profiles import (RunProfile, RunProfileMatch, list_run_profile_candidates,
                                               load_run_profiles, match_run_profile, resolve_run_profile_by_id,
                                               run_profile_matches_path)
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root
from app.libs.resolved_roots import resolve_path


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


def _member(data: Any, name: str) -> Any:
    return data.get(name) if isinstance(data, dict) else None


def _active_project() -> str | None:
    """The history store's active project, resolved; the one root every run-profile request uses."""
    value = get_history_store().get_active_project()
    if not isinstance(value, str) or not value.strip():
        return None
    return _normalize_project_root(value)


def _resolved_file(path: str) -> str:
    """As the root is resolved, but each time: a file's path is not one of the roots kept until the
    next project switch."""
    try:
        return resolve_path(path)
    except Exception:
        return path


def _request_path(data: Any) -> str | None:
    value = _member(data, "path")
    return value if isinstance(value, str) and value.strip() else None


def _request_profile_id(data: Any) -> str | None:
    value = _member(data, "profileId")
    return value.strip() if isinstance(value, str) and value.strip() else None


def _request_run_current_file(data: Any) -> bool:
    return _member(data, "runCurrentFile") is True


def _request_include_all_profiles(data: Any) -> bool:
    return _member(data, "includeAllProfiles") is True


def run_profile_request_context(data: Any) -> tuple[str | None, str | None]:
    return _active_project(), _request_path(data)


def resolve_run_profile_match(data: Any) -> RunProfileMatch | None:
    project_root, path = run_profile_request_context(data)
    if not project_root or not path or _request_run_current_file(data):
        return None
    profile_id = _request_profile_id(data)
    if profile_id is not None:
        return resolve_run_profile_by_id(project_root, path, profile_id)
    return match_run_profile(project_root, path)


def _empty_projection(path: str, shell_state_ready: bool) -> dict[str, Any]:
    return {"projectPath": "", "path": path, "matched": False, "running": False, "profileId": "", "runner": "",
            "shellId": "", "label": "", "selectionRequired": False, "candidateScope": "owners", "candidates": [],
            "runningProfiles": [], "shellStateReady": shell_state_ready, "stoppedShellIds": stopped_shell_ids()}


async def _release_route_best_effort(*, owner_id: str) -> None:
    try:
        await release_run_target_route(owner_id=owner_id)
    except Exception:
        pass


async def _build_profile_state_projection(profile: RunProfile, *, project_root: str,
                                          reconcile_stale_route: bool) -> dict[str, Any]:
    lookup = page_preview_shell_state if profile.runner == "pagePreview" else runner_profile_shell_state
    state = await lookup(project_root=str(project_root), profile_id=profile.profile_id)
    # Only once the facts are filled from the hub does "not running" mean the process is gone.
    if (reconcile_stale_route and run_profile_shell_facts_ready() and not state.running
            and (profile.runner == "pagePreview" or profile.port is not None)):
        await _release_route_best_effort(owner_id=state.label)
    return {"profileId": profile.profile_id, "runner": profile.runner, "entry": profile.entry,
            "running": state.running, "shellId": state.shell_id, "shellLabel": state.label}


async def build_run_profile_state_projection(data: Any = None, *, reconcile_stale_route: bool = False,
                                             profiles: list[RunProfile] | None = None) -> dict[str, Any]:
    shell_state_ready = run_profile_shell_facts_ready()
    project_root, path = run_profile_request_context(data)
    if not project_root:
        return _empty_projection(path or "", shell_state_ready)
    root = _normalize_project_root(project_root)
    if profiles is None:
        profiles = await asyncio.to_thread(load_run_profiles, root)
    entries = await asyncio.gather(*(
        _build_profile_state_projection(profile, project_root=root, reconcile_stale_route=reconcile_stale_route)
        for profile in profiles))
    by_id = {_text(entry.get("profileId")): entry for entry in entries if _text(entry.get("profileId"))}
    running_profiles = [dict(entry) for entry in entries if entry.get("running") is True]
    include_all = _request_include_all_profiles(data)
    if path and include_all:
        candidates = list_run_profile_candidates(root, path, include_all=True, profiles=profiles)
        owners = [candidate for candidate in candidates if run_profile_matches_path(
            candidate.profile, candidate.relative_path, project_root=candidate.project_root)]
    elif path:
        candidates = owners = list_run_profile_candidates(root, path, profiles=profiles)
    else:
        candidates = owners = []
    owner_ids = {owner.profile.profile_id for owner in owners}
    projected = []
    for candidate in candidates:
        entry = dict(by_id.get(candidate.profile.profile_id, {}))
        if entry:
            entry["ownsActiveFile"] = candidate.profile.profile_id in owner_ids
            projected.append(entry)
    relevant = [entry for entry in projected if entry["ownsActiveFile"] is True and entry.get("running") is True]
    primary: dict[str, Any] = {}
    if len(relevant) == 1:
        primary = relevant[0]
    elif len(owners) == 1:
        primary = next((entry for entry in projected if entry.get("profileId") == owners[0].profile.profile_id), {})
    return {"projectPath": root, "path": _resolved_file(path) if path else "", "matched": bool(owners),
            "running": bool(relevant), "profileId": _text(primary.get("profileId")),
            "runner": _text(primary.get("runner")), "shellId": _text(primary.get("shellId")),
            "label": _text(primary.get("shellLabel")), "selectionRequired": len(owners) > 1 or len(relevant) > 1,
            "candidateScope": "all" if include_all else "owners", "candidates": projected,
            "runningProfiles": running_profiles, "shellStateReady": shell_state_ready,
            "stoppedShellIds": stopped_shell_ids()}
