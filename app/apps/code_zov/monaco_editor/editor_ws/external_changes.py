"""Keeping browser editors in step with the disk: a file changed outside the editor is sent afresh
to the clients that show it, and a file whose draft was discarded is sent again. Also the open
payload of one file, and its disk text."""

import hashlib
import os
import time
from typing import Any

from app.apps.code_zov import restore_activity
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor.editor_backend_services.document_materialization_service import \
    materialize_document_payload
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import (MAX_EDITOR_DOCUMENT_BYTES,
                                                                                          DocumentOpenRejectedError)
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.monaco_editor.editor_ws.context import (_active_project, _is_scroll_line, _is_under_project,
                                                               _normalize_abs_path, _notify_draft_state_changed_safe)
from app.apps.code_zov.monaco_editor.editor_ws.routing import editor_runtime_emit_room_event
from app.apps.code_zov.open_state_backend import list_client_foregrounds
from app.apps.code_zov.regular_files import read_regular_file
from app.libs.log_lines import log_line, trace_line

LOG_PREFIX = "[editor_ws] external change: "


def _line(text: str) -> None:
    log_line(LOG_PREFIX + text, stderr=True)


def _trace(text: str) -> None:
    trace_line(LOG_PREFIX + text, stderr=True)


def _now_ms() -> int:
    return int(time.time() * 1000)


def _read_disk_text(abs_path: str) -> str:
    try:
        # Not blocking: a FIFO or device at the path must not hold the app's loop.
        return read_regular_file(abs_path).decode("utf-8", errors="replace")
    except Exception:
        return ""


def editor_runtime_read_disk_text(path: str) -> str:
    return _read_disk_text(path)


def _read_file_payload(project: str, abs_path: str) -> dict[str, Any]:
    return _file_payload(project, abs_path, state._history_store.get_cached_document(project, abs_path))


def _file_payload(project: str, abs_path: str, entry: Any) -> dict[str, Any]:
    """The open payload of the file with its stored entry (none: the disk's text)."""
    payload: dict[str, Any] = {"path": abs_path}
    preferences = state._preferences_store.get_preferences(project)
    payload["preferences"] = preferences
    try:
        editor = preferences.get("editor")
        auto_save = editor.get("autoSave") if isinstance(editor, dict) else None
        payload["auto_save"] = auto_save if isinstance(auto_save, bool) else None
    except Exception:
        payload["auto_save"] = None
    try:
        line = state._history_store.get_file_scroll_line(project, abs_path)
    except Exception:
        line = None
    if _is_scroll_line(line):
        payload["scroll_line"] = float(line)
    document = materialize_document_payload(abs_path, entry)
    for key in ("content", "has_draft", "state", "unsaved", "reason"):
        payload[key] = document[key]
    for key in ("base_sha256", "content_sha256", "decoded_exactly"):
        if key in document:
            payload[key] = document[key]
    revision = entry.get("document_revision") if isinstance(entry, dict) and entry else None
    if isinstance(revision, int) and not isinstance(revision, bool) and revision >= 0:
        payload["document_revision"] = revision
    else:
        payload["document_revision"] = state._history_store.get_document_revision(project, abs_path)
    return payload


def editor_runtime_read_file_payload(project: str, abs_path: str) -> dict[str, Any]:
    return _read_file_payload(project, abs_path)


def _showing(project: str, path: str, reason: str) -> list[dict[str, Any]]:
    """The foreground records of the clients that show `path`, in the sidecar's order."""
    kept = []
    for record in list_client_foregrounds(project, reason=reason):
        shown = record["path"] or ""
        if _normalize_abs_path(shown) == path:
            kept.append(record)
    return kept


def _mark(mark) -> None:
    try:
        mark()
    except Exception:
        pass  # the explorer's caches are best effort


async def handle_external_file_change(changed_abs_path: str) -> bool:
    """Sends the fresh document to the clients that show the changed file; false when nothing was
    sent. An unsaved draft that differs from the new disk text is kept, and the clients are sent the
    disk's text: a window with the unsaved edits says at once that the disk moved under them."""
    restoring = restore_activity.is_restoring(changed_abs_path)
    if not isinstance(restoring, bool):
        raise TypeError(f"is_restoring must answer a boolean, not {type(restoring).__name__}")
    if restoring:
        return False
    project = _active_project()
    if not project:
        return False
    path = _normalize_abs_path(changed_abs_path)
    if not path:
        return False
    showing = _showing(project, path, "external_file_change")
    if not showing:
        return False
    try:
        size = os.stat(path).st_size
    except OSError:
        return False
    if size > MAX_EDITOR_DOCUMENT_BYTES:
        # Not read at all: the open policy would refuse it.
        _line("broadcast failed: " + str(DocumentOpenRejectedError(path, f"file_too_large:{size}:{MAX_EDITOR_DOCUMENT_BYTES}")))
        return False
    try:
        # The hash of the bytes, as a save and the open's base take it.
        digest = hashlib.sha256(read_regular_file(path)).hexdigest()
    except Exception:
        return False
    # The first change told after an own save is its echo or overtook it: either way the record is
    # spent, so a later change back to the saved text is news.
    own = state._LAST_SAVE_SHA.pop(path, None)
    if own and own == digest:
        return False
    entry = state._history_store.get_cached_document(project, path)
    if isinstance(entry, dict) and entry:
        reference = entry.get("base_sha256") or entry.get("content_sha256")
        if reference and reference == digest:
            return False
    draft = isinstance(entry, dict) and bool(entry) and bool(entry.get("unsaved"))
    kept = draft and entry.get("content_sha256") != digest
    removed = False
    if kept:
        _trace("kept unsaved draft for " + path)
    elif draft:
        try:
            removed = state._history_store.clear_cached_document(project, path) is True
            _trace("cleared draft for " + path)
        except Exception as error:
            _line("draft clear failed: " + str(error))
            removed = False
        # The tabs' draft marks, Review and the projects' draft counts drop it too.
        _notify_draft_state_changed_safe(project)
    if not removed and not kept:
        state._history_store.advance_document_revision(project, path)
    try:
        payload = _file_payload(project, path, None) if kept else _read_file_payload(project, path)
        payload["reason"] = "external_change"
        payload["request_id"] = f"ext_{_now_ms()}"
        for record in showing:
            await editor_runtime_emit_room_event("editor:open", payload, client_instance_id=record["clientInstanceId"])
        _trace("broadcast editor:open for " + path)
    except Exception as error:
        _line("broadcast failed: " + str(error))
        return False
    _mark(file_ops.mark_git_cache_dirty)
    return True


async def editor_runtime_reload_disk_content_if_active(abs_path: str, *, source: str,
                                                       request_id: str | None = None) -> bool:
    project = _active_project()
    path = _normalize_abs_path(abs_path)
    if not project or not path or not _is_under_project(project, path):
        return False
    showing = _showing(project, path, "disk_content_reload")
    if not showing:
        return False
    payload = _read_file_payload(project, path)
    payload["source"] = source
    payload["reason"] = "discard_external"
    payload["request_id"] = request_id if isinstance(request_id, str) and request_id else f"draft_discard_{_now_ms()}"
    for record in showing:
        await editor_runtime_emit_room_event("editor:open", payload, client_instance_id=record["clientInstanceId"])
    return True
