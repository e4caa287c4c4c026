"""Play on the active file: the run profile that owns it is launched, or the file is typed into the
project's terminal, after the saving that comes before it (the active file through the host save,
the other drafts the save mode selects through the review saver) and the confirmation that asks
the user first. Plays of one project run one at a time."""

import asyncio
import hashlib
import importlib
import json
import os
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from app.apps.code_zov.document_text import holds_other_bytes
from app.apps.code_zov.explorer.services.file_ops import mark_draft_cache_dirty
from app.apps.code_zov.host import runner_profiles_backend
from app.apps.code_zov.host.file_ops_backend import handle_host_save_request
from app.apps.code_zov.host.runner_profiles_backend.launches import launch_under_way
from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.runner_profiles import (RunProfileConflictError, RunProfileMatch, fallback_show_save_warning,
                                               run_profile_matches_path, set_run_save_warning)
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend.run_file import NO_TYPESCRIPT_PREFIX, UNSUPPORTED_FILE
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root
from app.libs.error_text import error_sentence
from app.libs.log_lines import log_line

RunActiveFileHook = Callable[[dict[str, Any] | None], Awaitable[dict[str, Any]]]
_LEGACY_UNSUPPORTED_RUNNER_MESSAGE = UNSUPPORTED_FILE
# One lock per resolved project root, never removed: Plays of a project run in turn, projects apart.
_run_locks: dict[str, asyncio.Lock] = {}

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


_NO_RUNNER = "No run profile or default runner for this file"
_STALE_BEFORE = "Active project or file changed before Run could continue"
_STALE_AFTER = "Active project or file changed while drafts were being saved"
TERMINAL_BACKEND_MODULE = "app.apps.code_zov.terminal_backend"


def _json_object(value: Any) -> dict[str, Any]:
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else {}


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


def _resolved(path: str) -> Path:
    return Path(os.path.expanduser(path)).resolve(strict=False)


def _active_project() -> Path | None:
    project = get_history_store().get_active_project()
    return _resolved(project) if isinstance(project, str) and project.strip() else None


def _active_file(payload: dict[str, Any], project_root: Path) -> Path | None:
    raw = payload.get("path")
    if not isinstance(raw, str) or not raw.strip():
        return None
    candidate = Path(os.path.expanduser(raw))
    resolved = (candidate if candidate.is_absolute() else project_root / candidate).resolve(strict=False)
    return resolved if resolved == project_root or project_root in resolved.parents else None


def _run_context_is_current(*, project_root: Path, active_file: Path, client_instance_id: str) -> bool:
    from app.apps.code_zov.open_state_backend import read_client_foreground

    if _active_project() != project_root:
        return False
    path = read_client_foreground(str(project_root), client_instance_id, reason="run_context_validation").get("path")
    return isinstance(path, str) and bool(path.strip()) and _resolved(path) == active_file


TerminalOpenEmitter = Callable[[dict[str, Any]], Awaitable[None]]
CommandEndedEmitter = Callable[[str], Awaitable[None]]
# The UI IPC namespace above tells the page; it registers itself when it loads.
_terminal_open_emitter: TerminalOpenEmitter | None = None
_command_ended_emitter: CommandEndedEmitter | None = None
# Each waits for the end of a command Play typed into a terminal.
_command_watches: set[asyncio.Task] = set()


def set_terminal_open_emitter(emitter: TerminalOpenEmitter | None) -> None:
    global _terminal_open_emitter
    _terminal_open_emitter = emitter


def set_command_ended_emitter(emitter: CommandEndedEmitter | None) -> None:
    global _command_ended_emitter
    _command_ended_emitter = emitter


async def _emit_terminal_open(payload: dict[str, Any]) -> None:
    if _terminal_open_emitter is not None:
        await _terminal_open_emitter(payload)


async def _tell_command_end(shell_id: str) -> None:
    try:
        await importlib.import_module(TERMINAL_BACKEND_MODULE).wait_for_terminal_command_end(shell_id)
        if _command_ended_emitter is not None:
            await _command_ended_emitter(shell_id)
    except Exception as error:
        log_line(f"[play] the end of the command in {shell_id} is not told: {error_sentence(error)}")


# The page's "Running active file in terminal" goes once the command has ended.
def _watch_command_end(shell_id: str) -> None:
    task = asyncio.get_running_loop().create_task(_tell_command_end(shell_id))
    _command_watches.add(task)
    task.add_done_callback(_command_watches.discard)


def _stale(message: str) -> dict[str, Any]:
    return {"ok": False, "error": message, "data": {"action": "none", "staleRunIntent": True}}


async def handle_host_run_active_file_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    payload = dict(data) if isinstance(data, dict) else {}
    payload.setdefault("source_client", source_name)
    project_root = _active_project()
    if project_root is None:
        return {"ok": False, "error": "No active project selected"}
    if not _text(payload.get("path")):
        from app.apps.code_zov.open_state_backend import read_client_foreground

        record = await asyncio.to_thread(read_client_foreground, str(project_root), source_name, reason="run_request")
        path = record.get("path")
        payload["path"] = path if isinstance(path, str) and path else ""
    lock = _run_locks.setdefault(str(project_root), asyncio.Lock())
    async with lock:
        # A task of its own: a Stop or a newer launch cancels the launch's URL wait by cancelling the
        # task that waits, which must end this request unanswered, not the connection's delivery task.
        with launch_under_way(str(project_root)):
            return await asyncio.get_running_loop().create_task(_handle_host_run_active_file_request(
                payload, enforce_current_context=True, project_root=project_root, source_name=source_name))


def _with_project_path(payload: dict[str, Any], project_root: Path) -> dict[str, Any]:
    """A relative "path" made the file under the project root that Play checks and saves; the
    resolution and the terminal runner would take it against the worker's own directory."""
    raw = payload.get("path")
    if not isinstance(raw, str) or not raw.strip() or os.path.isabs(os.path.expanduser(raw)):
        return payload
    active_file = _active_file(payload, project_root)
    return payload if active_file is None else {**payload, "path": str(active_file)}


async def _handle_host_run_active_file_request(payload: dict[str, Any], *, enforce_current_context: bool = False,
                                              project_root: Path, source_name: str) -> dict[str, Any]:
    payload = _with_project_path(payload, project_root)
    try:
        match = runner_profiles_backend.resolve_runner_profile_run_request(payload)
    except RunProfileConflictError:  # itself a ValueError, so tested first
        return await runner_profiles_backend.build_run_profile_selection_response(payload)
    except ValueError as error:
        return {"ok": False, "error": str(error)}
    active_file = match.active_file if match is not None else _active_file(payload, project_root)
    if active_file is None:
        return {"ok": False, "error": "No active file selected"}
    active_file = Path(active_file)

    def current() -> bool:
        return not enforce_current_context or _run_context_is_current(
            project_root=project_root, active_file=active_file, client_instance_id=source_name)

    if not current():
        return _stale(_STALE_BEFORE)
    if match is None and (refusal := await _terminal_refusal(active_file)) is not None:
        return refusal
    save_mode = match.profile.save_drafts if match is not None else "active"
    confirmation_key = _draft_save_confirmation_key(active_file=active_file, match=match, save_mode=save_mode)
    try:
        show_warning = match.profile.show_save_warning if match is not None else fallback_show_save_warning(
            project_root)
    except ValueError as error:
        return {"ok": False, "error": str(error)}
    confirmed = payload.get("confirmDraftSave") is True and _text(
        payload.get("draftSaveConfirmationKey")) == confirmation_key
    if save_mode != "none" and show_warning and not confirmed and _unsaved_work(
            payload, project_root=project_root, active_file=active_file, match=match, save_mode=save_mode):
        return _draft_save_confirmation(active_file=active_file, match=match, save_mode=save_mode,
                                        confirmation_key=confirmation_key)
    if confirmed and payload.get("suppressSaveWarning") is True:
        try:
            set_run_save_warning(project_root, profile_id=match.profile.profile_id if match is not None else None,
                                 enabled=False)
        except ValueError as error:
            return {"ok": False, "error": str(error)}
    failure = await _save_before_play(payload, project_root=project_root, active_file=active_file, match=match,
                                      save_mode=save_mode, source_name=source_name)
    if failure is not None:
        return failure
    if not current():
        return _stale(_STALE_AFTER)
    if match is not None:
        return await runner_profiles_backend.handle_runner_profile_run_request(match, source_name=source_name)
    return await _run_in_terminal(payload)


def _no_runner(error: TerminalServiceError) -> dict[str, Any] | None:
    """The reply to the terminal runner's refusal of the file's kind, saying why where it is the Node;
    none for its other errors."""
    if error.kind != "invalid":
        return None
    if error.detail == _LEGACY_UNSUPPORTED_RUNNER_MESSAGE:
        return {"ok": False, "error": _NO_RUNNER, "data": {"action": "none"}}
    if error.detail.startswith(NO_TYPESCRIPT_PREFIX):
        why = error.detail[len(NO_TYPESCRIPT_PREFIX):]
        return {"ok": False, "error": f"{_NO_RUNNER}: {why}", "data": {"action": "none"}}
    return None


async def _terminal_refusal(active_file: Path) -> dict[str, Any] | None:
    """A file the terminal cannot run is refused before anything is asked or saved."""
    try:
        await importlib.import_module(TERMINAL_BACKEND_MODULE).check_runnable(str(active_file))
    except TerminalServiceError as error:
        if (refusal := _no_runner(error)) is None:
            raise
        return refusal
    return None


async def _run_in_terminal(payload: dict[str, Any]) -> dict[str, Any]:
    runner: RunActiveFileHook = importlib.import_module(TERMINAL_BACKEND_MODULE).handle_run_active_file_request
    try:
        result = dict(await runner(payload))
    except TerminalServiceError as error:
        if (refusal := _no_runner(error)) is None:
            raise
        return refusal
    if result.get("ok") is True:
        data = _json_object(result.get("data"))
        data.setdefault("action", "terminal")
        data.setdefault("message", "Running active file in terminal")
        result["data"] = data
        await _emit_terminal_open(data)
        if shell_id := _text(data.get("shell_id")):
            _watch_command_end(shell_id)
    return result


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


def _unsaved_work(payload: dict[str, Any], *, project_root: Path, active_file: Path, match: RunProfileMatch | None,
                  save_mode: str) -> bool:
    """Whether the save before Play has anything to write, so a question about it is worth asking: the
    active file edited in the page that asks (its draft may still be on its way here), a draft of it,
    or a draft the save mode selects."""
    if payload.get("activeFileUnsaved") is True:
        return True
    for entry in get_history_store().list_project_drafts(str(project_root)):
        file_path = entry.get("file_path")
        if isinstance(file_path, str) and file_path and _normalized(file_path) == active_file:
            return True
    return bool(_background_draft_paths(project_root=project_root, active_file=active_file, match=match,
                                        save_mode=save_mode))


async def _save_active_before_play(payload: dict[str, Any], *, active_file: Path,
                                   source_name: str) -> dict[str, Any] | None:
    if payload.get("activeFileUnsaved") is not True and await asyncio.to_thread(holds_other_bytes, active_file):
        # Its text in the editor is not its bytes, and nothing was typed into it: nothing to write.
        return None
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
