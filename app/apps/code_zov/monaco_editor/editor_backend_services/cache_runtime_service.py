"""Services of the older server-side editor model that tell its editors whether their document is
clean or carries a draft, replace clean buffers when the disk changes, and compute and refresh the
diff decorations. They keep no state: stores and callables come in as keyword arguments."""

import asyncio
import hashlib
import os
import time
from collections.abc import Callable, Mapping
from typing import Any, Awaitable, Protocol

from app.apps.code_zov.monaco_editor.editor_backend_services.protocols import EditorLike
from app.libs.log_lines import log_line, trace_line

JsonMap = dict[str, Any]
_CACHE_ENTRY_KEYS = ("updated_at", "content_sha256", "base_sha256", "run_id", "shell_id", "shell_run_id",
                     "document_revision")


class HistoryStoreLike(Protocol):
    def get_cached_document(self, project_path: str, file_path: str) -> JsonMap | None: ...

    def clear_cached_document(self, project_path: str, file_path: str) -> bool: ...

    def get_active_project(self) -> str | None: ...

    def get_document_revision(self, project_path: str, file_path: str) -> int: ...


class PreferencesStoreLike(Protocol):
    def get_preferences(self) -> JsonMap: ...


class BroadcastCacheStateFn(Protocol):
    def __call__(self, project_path: str | None, file_path: str | None, *, state: str, unsaved: bool,
                 cache_entry: JsonMap | None = None, reason: str = "update") -> None: ...


def buffer_sha256(text: str) -> str:
    """The hash a buffer is judged clean by: SHA-256 of its UTF-8 text, and "" for an empty buffer."""
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest() if text else ""


def _log(text: str) -> None:
    log_line(text, stderr=True)


def _trace(text: str) -> None:
    trace_line(text, stderr=True)


def _editor_preferences(preferences_store: PreferencesStoreLike) -> Mapping[str, Any]:
    preferences = preferences_store.get_preferences()
    if not isinstance(preferences, Mapping):
        raise TypeError(f"preferences must be a mapping, not {type(preferences).__name__}")
    editor = preferences.get("editor")
    return editor if isinstance(editor, Mapping) else {}


def _require(value: Any, kind: type | tuple[type, ...], what: str) -> Any:
    if not isinstance(value, kind):
        raise TypeError(f"{what} is a {type(value).__name__}")
    return value


def build_cache_state_payload(project_path: str | None, file_path: str | None, *, state: str, unsaved: bool,
                              cache_entry: JsonMap | None, reason: str, preferences_store: PreferencesStoreLike,
                              normalize_rel_path: Callable[[str, str], str]) -> JsonMap:
    path = str(file_path) if file_path else ""
    project = str(project_path) if project_path else None
    file_label = os.path.basename(path) if path else "Untitled"
    absolute_directory = os.path.dirname(path) if path else ""
    relative_path = None
    if project and path:
        try:
            found = normalize_rel_path(os.path.expanduser(project), path)
            relative_path = found if isinstance(found, str) else None
        except Exception:
            relative_path = None
    try:
        auto_save: bool | None = bool(_editor_preferences(preferences_store).get("autoSave"))
    except Exception:
        auto_save = None
    now = time.time()
    entry = cache_entry or {}
    payload: JsonMap = {
        "path": path or None, "project_path": project, "relative_path": relative_path, "file_label": file_label,
        "directory_label": relative_path or absolute_directory or None,
        "absolute_directory": absolute_directory if path else None, "state": state, "unsaved": unsaved,
        "auto_save": auto_save, "reason": reason, "updated_at": entry.get("updated_at"), "timestamp": now}
    payload.update((key, entry.get(key)) for key in _CACHE_ENTRY_KEYS[1:])
    return {key: value for key, value in payload.items() if value is not None}


def broadcast_cache_state(project_path: str | None, file_path: str | None, *, state: str, unsaved: bool,
                          cache_entry: JsonMap | None, reason: str, preferences_store: PreferencesStoreLike,
                          normalize_rel_path: Callable[[str, str], str],
                          get_active_editors: Callable[[], list[EditorLike]]) -> None:
    editors = _require(get_active_editors(), list, "the active editor list")
    if not editors or not file_path:
        return
    payload = build_cache_state_payload(project_path, file_path, state=state, unsaved=unsaved,
                                        cache_entry=cache_entry, reason=reason, preferences_store=preferences_store,
                                        normalize_rel_path=normalize_rel_path)
    for editor in editors:
        try:
            editor.run_method("emitCacheState", payload)
        except Exception as error:
            _log(f"[SESSION_CACHE] Failed to emit cache state: {error}")


def _dirty_buffer(editors: list[EditorLike], content: str, get_cached_editor_content: Callable[[EditorLike], str],
                  base_sha256: str | None) -> bool:
    """Whether an editor holds text other than the new disk text that is not its file's saved text:
    unsaved work, perhaps not yet stored as a draft."""
    for editor in editors:
        try:
            text = get_cached_editor_content(editor)
        except Exception:
            continue
        if isinstance(text, str) and text != content and buffer_sha256(text) != (base_sha256 or ""):
            return True
    return False


def apply_watcher_replace(*, path: str, content: str, sha256: str | None, project_path: str | None, reason: str,
                          get_active_editors: Callable[[], list[EditorLike]],
                          get_active_editor: Callable[[], EditorLike | None],
                          get_cached_editor_content: Callable[[EditorLike], str],
                          get_current_file_sha256: Callable[[], str | None],
                          set_current_file: Callable[[str, str | None], None], history_store: HistoryStoreLike,
                          notify_draft_state_changed: Callable[[str], None],
                          broadcast_cache_state_fn: BroadcastCacheStateFn) -> bool:
    editors = _require(get_active_editors(), list, "the active editor list")
    if not editors or not path:
        return False
    cache_entry = None
    if project_path:
        cache_entry = history_store.get_cached_document(project_path, path)
        if cache_entry is not None and not isinstance(cache_entry, Mapping):
            raise TypeError(f"a cache entry is a {type(cache_entry).__name__}")
    keeping = f"[SESSION_CACHE] External edit detected for {path}; keeping unsaved buffer"
    draft_cleared = False
    if cache_entry and cache_entry.get("unsaved"):
        base = cache_entry.get("base_sha256")
        base = base if isinstance(base, str) else None
        if base and sha256 and base == sha256:
            _trace(f"[SESSION_CACHE] Ignoring watcher event for {path}; disk matches draft base")
            return False
        # The disk never overwrites unsaved work: only a draft the disk now holds word for word is
        # overtaken and cleared.
        if cache_entry.get("content_sha256") != hashlib.sha256(content.encode("utf-8", "surrogatepass")).hexdigest():
            _trace(keeping)
            return False
        if base and sha256:
            _trace(f"[SESSION_CACHE] External edit detected for {path} (base={base} disk={sha256}); "
                 "clearing cached draft")
            _require(history_store.clear_cached_document(project_path, path), bool, "the draft removal's answer")
            try:
                notify_draft_state_changed(project_path)
            except Exception as error:
                _log(f"[WATCHER] Failed to notify explorer of draft change: {error}")
            draft_cleared, cache_entry = True, None
    if _dirty_buffer(editors, content, get_cached_editor_content, get_current_file_sha256()):
        _trace(keeping)
        return False
    try:
        shown = get_cached_editor_content(get_active_editor())
        if isinstance(shown, str) and shown == content:
            return False
    except Exception:
        pass
    for editor in editors:
        try:
            editor.set_value(content)
            editor._cached_content = content
        except Exception as error:
            _log(f"[WATCHER] Failed to apply content to editor: {error}")
    set_current_file(path, sha256)
    broadcast_cache_state_fn(project_path, path, state="clean", unsaved=False, cache_entry=cache_entry,
                             reason="watcher_external" if draft_cleared else reason)
    if draft_cleared:
        for editor in editors:
            try:
                editor.set_diff_decorations([])
            except Exception as error:
                _log(f"[DIFF] Failed to clear decorations after external edit: {error}")
    return True


def _extend_hunks(hunks: list[Any], diff: Mapping[str, Any]) -> None:
    found = diff.get("hunks", [])
    if isinstance(found, list):
        hunks.extend(found)


def get_combined_diffs(project_root: str | os.PathLike, file_path: str, current_content: str, *,
                       preferences_store: PreferencesStoreLike, normalize_rel_path: Callable[[str, str], str],
                       current_diff_base: Callable[[str], str], collect_diff: Callable[[Any, str, str], JsonMap],
                       compute_draft_diff: Callable[[str, str, str], JsonMap]) -> list[Any]:
    hunks: list[Any] = []
    editor = _editor_preferences(preferences_store)
    show_draft = False if editor.get("autoSave", False) else bool(editor.get("showDraftDiffs", True))
    show_inline = bool(editor.get("showInlineDiffs", False))
    if show_inline and not show_draft:
        try:
            rel_path = _require(normalize_rel_path(project_root, file_path), str, "the relative path")
            ref = _require(current_diff_base(str(project_root)), str, "the diff base")
            _extend_hunks(hunks, _require(collect_diff(project_root, rel_path, ref), Mapping, "a git diff"))
        except Exception as error:
            _log(f"[DIFF_HELPER] Failed to collect git diffs: {error}")
            return hunks
    if show_draft:
        try:
            if not os.path.exists(file_path):
                return hunks
            with open(file_path, encoding="utf-8", errors="replace", newline=None) as handle:
                disk_text = handle.read()
            _extend_hunks(hunks, _require(compute_draft_diff(file_path, current_content, disk_text), Mapping,
                                          "a draft diff"))
        except Exception as error:
            _log(f"[DIFF_HELPER] Failed to compute draft diffs: {error}")
            return hunks
    return hunks


async def get_combined_diffs_async(project_root: str | os.PathLike, file_path: str, current_content: str,
                                   **services: Any) -> list[Any]:
    hunks = await asyncio.to_thread(get_combined_diffs, project_root, file_path, current_content, **services)
    return _require(hunks, list, "the combined diffs")


def schedule_diff_refresh(project_root: str | os.PathLike, file_path: str, current_content: str,
                          editor: EditorLike | None, reason: str, *,
                          get_running_loop: Callable[[], asyncio.AbstractEventLoop],
                          get_active_editors: Callable[[], list[EditorLike]],
                          get_combined_diffs_async_fn: Callable[[Any, str, str], Awaitable[list[Any]]],
                          start_background_task: Callable[..., Any]) -> None:
    async def _run() -> None:
        try:
            hunks = _require(await get_combined_diffs_async_fn(project_root, file_path, current_content), list,
                             "the combined diffs")
            for target in _require(get_active_editors(), list, "the active editor list"):
                try:
                    target.set_diff_decorations(hunks)
                except Exception:
                    pass
        except Exception as error:
            _log(f"[DIFF_REFRESH][{reason}] Failed: {error}")

    try:
        loop = get_running_loop()
    except RuntimeError:
        loop = None
    if loop is not None and loop.is_running():
        # Started through the app's task keeper, so the task is not collected mid-run.
        start_background_task(_run)
        return
    _log(f"[DIFF_REFRESH][{reason}] Schedule skipped: no running event loop")
