"""The save of the older, server-side editor model: the active editor object's text written over the
model's current file with its base-hash precondition, and the save-current-file request around it.
Every collaborator is passed in; the module keeps no state."""

import asyncio
import hashlib
import os
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any, Protocol

from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import JsonMap
from app.apps.code_zov.monaco_editor.editor_backend_services.outcomes import SaveConflict
from app.libs.log_lines import log_line, trace_line

AUTOSAVE_EVENT = "explorer.autosave.content"


class SaveValidationError(Exception):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class HistoryStoreLike(Protocol):
    def get_active_project(self) -> str | None: ...

    def clear_cached_document(self, project_path: str, file_path: str) -> bool: ...

    def get_document_revision(self, project_path: str, file_path: str) -> int: ...

    def advance_document_revision(self, project_path: str, file_path: str) -> int: ...

    def prune_clean_drafts(self, project_path: str) -> int: ...


class BroadcastCacheStateFn(Protocol):
    def __call__(self, project_path: str, file_path: str, *, state: str, unsaved: bool,
                 cache_entry: JsonMap | None = None, reason: str = "update") -> None: ...


class GetCombinedDiffsAsyncFn(Protocol):
    def __call__(self, project_root: Any, file_path: str, current_content: str) -> Awaitable[list[Any]]: ...


class NormalizeRelPathFn(Protocol):
    def __call__(self, project_root: Any, raw_path: str) -> str: ...


class WriteFullFn(Protocol):
    def __call__(self, project_root: Any, path: str, content: str, *, base_sha256: str | None = None,
                 mode: int | None = None) -> JsonMap: ...


class BaseMismatchMetaLike(Protocol):
    current_meta: JsonMap


def _quoted(path: str | None) -> str:
    # the quoted form is exactly the language's own text literal
    return repr(path)


def _expect(value: Any, kind: type | tuple[type, ...], what: str) -> Any:
    if isinstance(value, bool) and kind is int or not isinstance(value, kind):
        raise TypeError(f"{what} answered {type(value).__name__}")
    return value


def _text_or_none(value: Any, what: str) -> str | None:
    return None if value is None else _expect(value, str, what)


async def write_editor_buffer_to_disk(
        *, client_id: str, op_id: str | None, get_active_editor: Callable[[], Any],
        get_active_editors: Callable[[], list[Any]], get_current_file: Callable[[], str | None],
        get_current_file_sha256: Callable[[], str | None], set_current_file: Callable[[str, str], Any],
        get_project_root: Callable[[], Any], history_store: HistoryStoreLike, normalize_rel_path: NormalizeRelPathFn,
        write_full: WriteFullFn, push_save_ack: Callable[[str, str, str, JsonMap], Any],
        emit_diff_changed: Callable[[str, str], Any], mark_git_cache_dirty: Callable[[Any], Any],
        invalidate_diff_cache: Callable[[Any, str], Any], broadcast_cache_state: BroadcastCacheStateFn,
        notify_draft_state_changed: Callable[[str], Any],
        get_combined_diffs_async: GetCombinedDiffsAsyncFn) -> JsonMap:
    if not isinstance(client_id, str):
        raise TypeError(f"client_id must be text, not {type(client_id).__name__}")
    if op_id is not None and not isinstance(op_id, str):
        raise TypeError(f"op_id must be text or None, not {type(op_id).__name__}")
    editor = get_active_editor()
    if not editor:
        raise SaveValidationError("Editor not ready")
    current_file = _text_or_none(get_current_file(), "get_current_file") or ""
    if not current_file:
        raise SaveValidationError("No file is currently open")
    content = _expect(editor.value, str, "the editor's value") or ""
    base_sha256 = _text_or_none(get_current_file_sha256(), "get_current_file_sha256")
    op_identifier = op_id if op_id else f"op_{int(time.time() * 1000)}"
    project_root = get_project_root()
    trace_line(f"[SAVE] Attempting path={_quoted(current_file)} len={len(content)} base={base_sha256}", stderr=True)
    rel_path = _expect(normalize_rel_path(project_root, current_file), str, "normalize_rel_path")
    target_path = Path(project_root).joinpath(rel_path).resolve()
    orig_mode: int | None = None
    if target_path.exists() and target_path.is_file():
        try:
            orig_mode = target_path.stat().st_mode & 0o777
            trace_line(f"[SAVE] Preserving mode {oct(orig_mode)} for {_quoted(current_file)}", stderr=True)
        except OSError:
            orig_mode = None
    file_meta = _expect(await asyncio.to_thread(write_full, project_root, rel_path, content,
                                                base_sha256=base_sha256, mode=orig_mode), dict, "write_full")
    push_save_ack(rel_path, op_identifier, client_id, file_meta)
    sha = file_meta.get("sha256") if isinstance(file_meta.get("sha256"), str) else ""
    emit_diff_changed(rel_path, sha)
    mark_git_cache_dirty(project_root)
    invalidate_diff_cache(project_root, rel_path)
    set_current_file(current_file, sha)
    project_path = _text_or_none(history_store.get_active_project(), "get_active_project")
    if project_path:
        cleared = _expect(history_store.clear_cached_document(project_path, current_file), bool,
                          "clear_cached_document")
        revision = (history_store.get_document_revision(project_path, current_file) if cleared
                    else history_store.advance_document_revision(project_path, current_file))
        _expect(revision, int, "the document revision")
        cache_entry = {"unsaved": False, "content_sha256": sha, "base_sha256": sha, "document_revision": revision}
        broadcast_cache_state(project_path, current_file, state="clean", unsaved=False, cache_entry=cache_entry,
                              reason="save")
        pruned = _expect(history_store.prune_clean_drafts(project_path), int, "prune_clean_drafts")
        if cleared or pruned != 0:
            try:
                notify_draft_state_changed(project_path)
            except Exception:
                pass
    try:
        hunks = _expect(await get_combined_diffs_async(project_root, current_file, content), list,
                        "get_combined_diffs_async")
        for each in _expect(get_active_editors(), list, "get_active_editors"):
            try:
                if each.set_diff_decorations(hunks) is not None:
                    raise TypeError("set_diff_decorations answered a value")
            except Exception:
                pass  # one editor object failing leaves the others decorated
    except Exception as error:
        log_line(f"[SAVE] Failed to refresh diffs: {error}", stderr=True)
    trace_line(f"[SAVE] Success path={_quoted(current_file)} sha={sha}", stderr=True)
    return file_meta


def _sha256_text(content: str) -> str:
    return hashlib.sha256(content.encode("utf-8")).hexdigest() if content else ""


def _normalized_project(project_path: str) -> str:
    return str(Path(os.path.expanduser(project_path)).resolve(strict=False))


def _autosave(file_meta: JsonMap, *, current_file: str | None, hostui_client_id: str | None,
              history_store: HistoryStoreLike, get_active_editor: Callable[[], Any],
              get_cached_editor_content: Callable[[Any], str], get_preferences: Callable[[], JsonMap],
              hostui_broadcast: Callable[[str, str, JsonMap], Any]) -> None:
    prefs = _expect(get_preferences(), dict, "get_preferences")
    section = prefs.get("editor") if isinstance(prefs.get("editor"), dict) else {}
    if not section.get("autoSave", False):
        return
    project_path = history_store.get_active_project()
    if not project_path or not current_file:
        return
    try:
        editor = get_active_editor()
        content = get_cached_editor_content(editor) if editor else None
    except Exception:
        content = None
    if content is None:
        try:
            content = Path(current_file).read_bytes().decode("utf-8", errors="replace")
        except Exception:
            content = ""
    project = _normalized_project(project_path)
    base_sha = file_meta.get("sha256") if isinstance(file_meta.get("sha256"), str) else ""
    hostui_broadcast(project, AUTOSAVE_EVENT, {
        "path": str(current_file), "project_path": project, "content": content, "base_sha256": base_sha,
        "content_sha256": _sha256_text(content), "source_client": hostui_client_id,
    })


async def handle_save_current_file(
        data: Any, *, write_editor_buffer_to_disk_fn: Callable[[str, str | None, str | None], Awaitable[JsonMap]],
        history_store: HistoryStoreLike, get_current_file: Callable[[], str | None],
        get_current_file_sha256: Callable[[], str | None], base_mismatch_error_type: type[BaseException],
        get_active_editor: Callable[[], Any], get_cached_editor_content: Callable[[Any], str],
        get_preferences: Callable[[], JsonMap],
        hostui_broadcast: Callable[[str, str, JsonMap], Any]) -> JsonMap | SaveConflict:
    client_id = data.get("client_id", "unknown")
    client_id = client_id if isinstance(client_id, str) and client_id else "unknown"
    hostui_client_id = data.get("hostui_client_id")
    hostui_client_id = hostui_client_id if isinstance(hostui_client_id, str) else None
    op_id = data.get("op_id")
    op_id = op_id if isinstance(op_id, str) else None
    current_file = get_current_file()
    base_snapshot = get_current_file_sha256()
    try:
        file_meta = _expect(await write_editor_buffer_to_disk_fn(client_id, op_id, hostui_client_id), dict,
                            "the save")
        try:
            _autosave(file_meta, current_file=current_file, hostui_client_id=hostui_client_id,
                      history_store=history_store, get_active_editor=get_active_editor,
                      get_cached_editor_content=get_cached_editor_content, get_preferences=get_preferences,
                      hostui_broadcast=hostui_broadcast)
        except Exception:
            pass  # the save itself succeeded
        return {"ok": True, "data": file_meta}
    except SaveValidationError as error:
        return {"ok": False, "error": error.message}
    except Exception as error:
        if isinstance(error, base_mismatch_error_type):
            meta = getattr(error, "current_meta", None)
            actual = meta.get("sha256") if meta else "unknown"
            log_line(f"[SAVE] BASE_MISMATCH path={_quoted(current_file)} expected={base_snapshot} actual={actual}",
                     stderr=True)
            return SaveConflict(current=meta)
        log_line(f"[SAVE] ERROR path={_quoted(current_file)} error={error}", stderr=True)
        return {"ok": False, "error": str(error)}
