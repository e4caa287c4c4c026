"""Play on the active file, and the saving that comes before it: the active file through the host
save, the other drafts of the project that the save mode selects through the review saver, and the
confirmation that asks the user first. Play itself is not part of this build yet, so its request is
refused plainly."""

import hashlib
import json
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services.file_ops import mark_draft_cache_dirty
from app.apps.code_zov.host.file_ops_backend import handle_host_save_request
from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.runner_profiles import RunProfileMatch, run_profile_matches_path
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

DRAFT_SAVE_OP_PREFIX = "run_profile_save"
_ACTIVE_FILE_CHANGED = "Active file changed while confirming Run; nothing was launched. Run the current file again."
_DETAILS = {
    "included": "The active file and every unsaved draft matching this profile's Included Files patterns will be "
                "written to disk before launch.",
    "opened": "The active file and unsaved drafts in the canonical open-file set will be written to disk before "
              "launch.",
    "all": "The active file and every unsaved draft in this project will be written to disk before launch.",
}
_ACTIVE_DETAIL = "The active file will be written to disk before launch."


async def handle_host_run_active_file_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.file.run is not available in this build")


def _draft_save_confirmation_key(*, active_file: Path, match: RunProfileMatch | None, save_mode: str) -> str:
    profile = match.profile if match is not None else None
    document = {"path": str(active_file), "profileId": profile.profile_id if profile else None,
                "saveDrafts": save_mode, "include": list(profile.include) if profile else []}
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _draft_save_confirmation(*, active_file: Path, match: RunProfileMatch | None, save_mode: str,
                             confirmation_key: str) -> dict[str, Any]:
    return {"ok": True, "data": {
        "action": "confirmDraftSave", "profileId": match.profile.profile_id if match is not None else None,
        "saveDrafts": save_mode, "path": str(active_file), "confirmationKey": confirmation_key,
        "message": "Save drafts before running?", "detail": _DETAILS.get(save_mode, _ACTIVE_DETAIL)}}


def _normalized(path: str) -> Path:
    return Path(_normalize_project_root(path))


def _background_draft_paths(*, project_root: Path, active_file: Path, match: RunProfileMatch | None,
                            save_mode: str) -> list[str]:
    if save_mode in ("active", "none"):
        return []
    store = get_history_store()
    recent = {str(_normalized(entry["path"])) for entry in store.list_files(str(project_root))
              if isinstance(entry.get("path"), str) and entry["path"]}
    selected: set[str] = set()
    for entry in store.list_project_drafts(str(project_root)):
        file_path = entry.get("file_path")
        if not isinstance(file_path, str) or not file_path:
            continue
        path = _normalized(file_path)
        if path == active_file:
            continue
        try:
            relative = path.relative_to(project_root).as_posix()
        except ValueError:
            continue
        if save_mode == "opened" and str(path) not in recent:
            continue
        if save_mode == "included" and (match is None or not run_profile_matches_path(
                match.profile, relative, project_root=project_root)):
            continue
        selected.add(relative)
    return sorted(selected)


async def _save_active_before_play(payload: dict[str, Any], *, active_file: Path,
                                   source_name: str) -> dict[str, Any] | None:
    request = {**payload, "reason": "play", "expected_path": str(active_file)}
    try:
        result = await handle_host_save_request(request, source_name=source_name)
        if not isinstance(result, dict):
            raise TypeError(f"the save answered {type(result).__name__}")
    except Exception as error:
        return {"ok": False, "error": f"Save failed; not running file: {error}"}
    if result.get("ok") is not False:
        return None
    error = result.get("error") if isinstance(result.get("error"), str) else ""
    error = error or "Save failed; not running file"
    if error == "active_file_changed":
        error = _ACTIVE_FILE_CHANGED
    return {"ok": False, "error": error, "data": {"save": result}}


async def _save_background_drafts_before_play(*, project_root: Path, active_file: Path,
                                              match: RunProfileMatch | None, save_mode: str,
                                              source_name: str) -> dict[str, Any] | None:
    paths = _background_draft_paths(project_root=project_root, active_file=active_file, match=match,
                                    save_mode=save_mode)
    if not paths:
        return None
    # The review saver loads the socket gateway, whose dispatcher loads this module: imported here.
    from app.apps.code_zov.explorer.review import save_reviews

    result = await save_reviews(project_root, paths, client_id=source_name, op_prefix=DRAFT_SAVE_OP_PREFIX)
    errors = result.get("errors") if isinstance(result, dict) else None
    failed = [item for item in errors if isinstance(item, str)] if isinstance(errors, list) else []
    if failed:
        return {"ok": False, "error": "Draft save failed; run was not launched",
                "data": {"save": result, "failedPaths": failed}}
    mark_draft_cache_dirty(project_root)
    editor_ws.editor_runtime_notify_draft_state_changed(str(project_root))
    return None


async def _save_before_play(payload: dict[str, Any], *, project_root: Path, active_file: Path,
                            match: RunProfileMatch | None, save_mode: str, source_name: str) -> dict[str, Any] | None:
    if save_mode == "none":
        return None
    failure = await _save_active_before_play(payload, active_file=active_file, source_name=source_name)
    if failure is not None:
        return failure
    return await _save_background_drafts_before_play(project_root=project_root, active_file=active_file, match=match,
                                                     save_mode=save_mode, source_name=source_name)
