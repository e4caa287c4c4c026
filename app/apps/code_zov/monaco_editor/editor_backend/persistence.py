"""The selected editor's unsaved buffer stored as the current file's draft: a second after the latest
change notice, or at once on demand; then its cache state, the explorer and a diff refresh. Also the
host's suppression time and watcher token."""

import asyncio
import os
from typing import Any

from app.apps.code_zov import core_read
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor.editor_backend import state as model
from app.apps.code_zov.monaco_editor.editor_backend.diffs import (_broadcast_cache_state, _notify_draft_state_changed,
                                                                  _schedule_diff_refresh, _start_background_task)
from app.apps.code_zov.monaco_editor.editor_backend.registry import (_get_cached_editor_content,
                                                                     _get_editor_preferences, _get_runtime_metadata,
                                                                     get_active_editor, get_current_file,
                                                                     get_current_file_sha256)
from app.apps.code_zov.monaco_editor.editor_backend_services.cache_runtime_service import buffer_sha256
from app.apps.code_zov.monaco_editor.editor_backend_services.protocols import EditorLike
from app.libs.log_lines import log_line, trace_line


def _log(text: str) -> None:
    log_line(text, stderr=True)


def _trace(text: str) -> None:
    trace_line(text, stderr=True)


def _schedule_cache_persist_from(*, editor: EditorLike, source_client_id: str | None) -> None:
    model._cache_persist_source_editor = editor
    model._cache_persist_source_client_id = source_client_id
    _schedule_cache_persist()


def _schedule_cache_persist() -> None:
    _cancel_cache_persist_timer()
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return
    model._cache_persist_timer = loop.call_later(model._cache_persist_debounce_ms / 1000, _persist_to_cache_debounced)


def _cancel_cache_persist_timer() -> None:
    timer = model._cache_persist_timer
    if timer is not None:
        try:
            timer.cancel()
        except Exception:
            pass
        model._cache_persist_timer = None


def _upsert_draft(project: str, path: str, content: str, base: str | None) -> dict[str, Any]:
    meta = _get_runtime_metadata()
    return model._history_store.upsert_cached_document(project, path, content, base or "", meta["run_id"],
                                                       meta["shell_id"], meta["shell_run_id"], meta["launcher_pid"],
                                                       meta["worker_pid"])


def _notify_explorer_of_draft(project: str, path: str, content: str, base: str | None, content_hash: str,
                              client: str | None, entry: dict[str, Any]) -> None:
    try:
        from app.apps.code_zov.explorer.transport.rpc_emit import emit_project_explorer_rpc_notification

        resolved = os.path.realpath(os.path.abspath(os.path.expanduser(project)))
        params = {"path": path, "project_path": resolved, "content": content, "base_sha256": base or "",
                  "content_sha256": content_hash, "source_client": client,
                  "document_revision": entry.get("document_revision")}
        _start_background_task(emit_project_explorer_rpc_notification, resolved, "explorer.draft.content", params)
    except Exception:
        pass  # the explorer's copy of the draft is best effort


def _persist_to_cache_debounced() -> None:
    model._cache_persist_timer = None
    editor = model._cache_persist_source_editor or get_active_editor()
    client = model._cache_persist_source_client_id
    model._cache_persist_source_editor = model._cache_persist_source_client_id = None
    path, base = get_current_file(), get_current_file_sha256()
    if editor is None or not path:
        return
    project = model._history_store.get_active_project()
    if not project:
        return
    autosave = bool(_get_editor_preferences().get("autoSave", False))
    content = _get_cached_editor_content(editor)
    content_hash = buffer_sha256(content)
    unsaved = content_hash != (base or "")
    _trace(f"[SESSION_CACHE] snapshot path={path} len={len(content)} sha256={content_hash or '0' * 64}")
    if autosave:
        _broadcast_cache_state(project, path, state="mid_session" if unsaved else "clean", unsaved=unsaved,
                               reason="autosave_pending" if unsaved else "autosave_clean")
        try:
            _schedule_diff_refresh(file_ops.get_project_root(), path, content, editor, "persist_autosave")
        except Exception as error:
            _log(f"[PERSIST] Failed to refresh diffs (autosave mode): {error}")
        return
    entry = _upsert_draft(project, path, content, base)
    _trace(f"[SESSION_CACHE] Persisted draft for {path} (Unsaved: {bool(entry.get('unsaved', False))})")
    _notify_explorer_of_draft(project, path, content, base, content_hash, client, entry)
    try:
        _notify_draft_state_changed()(project)
    except Exception as error:
        _log(f"[SESSION_CACHE] Failed to notify explorer of draft change: {error}")
    _broadcast_cache_state(project, path, state="mid_session", unsaved=bool(entry.get("unsaved", False)),
                           cache_entry=entry, reason="persist")
    try:
        preferences = _get_editor_preferences()
        if not preferences.get("autoSave", False) or preferences.get("showInlineDiffs", False) \
                or preferences.get("showDraftDiffs", False):
            _schedule_diff_refresh(file_ops.get_project_root(), path, content, editor, "persist")
    except Exception as error:
        _log(f"[PERSIST] Failed to refresh diffs: {error}")


def _persist_active_draft_immediately(reason: str = "switch") -> bool:
    editor, path, base = get_active_editor(), get_current_file(), get_current_file_sha256()
    if editor is None or not path:
        return False
    project = model._history_store.get_active_project()
    if not project:
        return False
    if _get_editor_preferences().get("autoSave", False):
        return False
    content = _get_cached_editor_content(editor)
    if buffer_sha256(content) == (base or ""):
        return False
    entry = _upsert_draft(project, path, content, base)
    _trace(f"[SESSION_CACHE][IMMEDIATE] Persisted draft for {path} (Unsaved: {bool(entry.get('unsaved', False))})")
    try:
        _notify_draft_state_changed()(project)
    except Exception as error:
        _log(f"[SESSION_CACHE][IMMEDIATE] Failed to notify explorer: {error}")
    _broadcast_cache_state(project, path, state="mid_session", unsaved=bool(entry.get("unsaved", False)),
                           cache_entry=entry, reason=reason)
    try:
        _schedule_diff_refresh(file_ops.get_project_root(), path, content, editor, "persist_" + reason)
    except Exception as error:
        _log(f"[PERSIST][{reason}] Failed to refresh diffs: {error}")
    return True


def _set_suppress_on_change_until(value: float) -> None:
    model._suppress_on_change_until = value


def _get_watcher_token() -> Any:
    return model._current_watcher_token


def _set_watcher_token(token: Any) -> None:
    model._current_watcher_token = token


def _unsubscribe_token(token: Any) -> None:
    core_read.unsubscribe(str(token))
