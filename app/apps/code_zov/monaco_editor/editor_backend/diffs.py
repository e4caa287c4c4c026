"""The shared diff, cache-state and watcher services bound to this model's editors, current file and
stores; each binding forwards and returns the service's result."""

import asyncio
import importlib
import os
from typing import Any

from app.apps.code_zov import core_read, core_write, diff_helper, draft_diff_helper
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor.editor_backend import state as model
from app.apps.code_zov.monaco_editor.editor_backend.registry import (_current_diff_base, _get_cached_editor_content,
                                                                     _json_object, _normalize_rel_path,
                                                                     get_active_editor, get_active_editors,
                                                                     get_current_file, get_current_file_sha256,
                                                                     set_current_file)
from app.apps.code_zov.monaco_editor.editor_backend_services import cache_runtime_service as cache_runtime
from app.apps.code_zov.monaco_editor.editor_backend_services.save_routes_service import \
    write_editor_buffer_to_disk as _write_editor_buffer_to_disk_service
from app.apps.code_zov.monaco_editor.editor_backend_services.protocols import EditorLike
from app.libs.background_tasks import start_background_task as _start_background_task
from app.libs.log_lines import log_line

JsonMap = dict[str, Any]


def _collect_diff(project_root: Any, rel_path: str, base_ref: str | None = None) -> JsonMap:
    return dict(_json_object(diff_helper.collect_diff(project_root, rel_path, base_ref=base_ref)))


def _compute_draft_diff(file_path: str, draft_content: str, disk_content: str) -> JsonMap:
    return dict(_json_object(draft_diff_helper.compute_draft_diff(file_path, draft_content, disk_content)))


def _write_full_json(project_root: Any, path: str, content: str, *, base_sha256: str | None = None,
                     mode: int | None = None) -> JsonMap:
    return dict(core_write.write_full(project_root, path, content, base_sha256=base_sha256, mode=mode))


def _notify_draft_state_changed() -> Any:
    # Looked up on every use, so that the explorer need not load with the editor model.
    return importlib.import_module("app.apps.code_zov.explorer.services.runtime_notifications").notify_draft_state_changed


def _default_cache_entry(project_path: str | None, file_path: str | None, cache_entry: JsonMap | None) -> JsonMap | None:
    if cache_entry is None and isinstance(project_path, str) and project_path and isinstance(file_path, str) \
            and file_path:
        return {"document_revision": model._history_store.get_document_revision(project_path, file_path)}
    return cache_entry


def _build_cache_state_payload(project_path: str | None, file_path: str | None, *, state: str, unsaved: bool,
                               cache_entry: JsonMap | None = None, reason: str = "update") -> JsonMap:
    return cache_runtime.build_cache_state_payload(
        project_path, file_path, state=state, unsaved=unsaved,
        cache_entry=_default_cache_entry(project_path, file_path, cache_entry), reason=reason,
        preferences_store=model._preferences_store, normalize_rel_path=_normalize_rel_path)


def _broadcast_cache_state(project_path: str | None, file_path: str | None, *, state: str, unsaved: bool,
                           cache_entry: JsonMap | None = None, reason: str = "update") -> None:
    cache_runtime.broadcast_cache_state(
        project_path, file_path, state=state, unsaved=unsaved,
        cache_entry=_default_cache_entry(project_path, file_path, cache_entry), reason=reason,
        preferences_store=model._preferences_store, normalize_rel_path=_normalize_rel_path,
        get_active_editors=get_active_editors)


def _apply_watcher_replace(*, path: str, content: str, sha256: str | None, project_path: str | None,
                           reason: str = "watcher_replace") -> bool:
    notify = _notify_draft_state_changed()
    return cache_runtime.apply_watcher_replace(
        path=path, content=content, sha256=sha256, project_path=project_path, reason=reason,
        get_active_editors=get_active_editors, get_active_editor=get_active_editor,
        get_cached_editor_content=_get_cached_editor_content, get_current_file_sha256=get_current_file_sha256,
        set_current_file=set_current_file, history_store=model._history_store, notify_draft_state_changed=notify,
        broadcast_cache_state_fn=_broadcast_cache_state)


async def _write_editor_buffer_to_disk(*, client_id: str, op_id: str | None) -> JsonMap:
    notify = _notify_draft_state_changed()
    return await _write_editor_buffer_to_disk_service(
        client_id=client_id, op_id=op_id, get_active_editor=get_active_editor, get_active_editors=get_active_editors,
        get_current_file=get_current_file, get_current_file_sha256=get_current_file_sha256,
        set_current_file=set_current_file, get_project_root=file_ops.get_project_root,
        history_store=model._history_store, normalize_rel_path=_normalize_rel_path, write_full=_write_full_json,
        push_save_ack=core_read.push_save_ack, emit_diff_changed=core_read.emit_diff_changed,
        mark_git_cache_dirty=file_ops.mark_git_cache_dirty, invalidate_diff_cache=diff_helper.invalidate_diff_cache,
        broadcast_cache_state=_broadcast_cache_state, notify_draft_state_changed=notify,
        get_combined_diffs_async=_get_combined_diffs_async)


def _diff_services() -> dict[str, Any]:
    return {"preferences_store": model._preferences_store, "normalize_rel_path": _normalize_rel_path,
            "current_diff_base": _current_diff_base, "collect_diff": _collect_diff,
            "compute_draft_diff": _compute_draft_diff}


def _get_combined_diffs(project_root: Any, file_path: str, current_content: str) -> list[Any]:
    return cache_runtime.get_combined_diffs(project_root, file_path, current_content, **_diff_services())


async def _get_combined_diffs_async(project_root: Any, file_path: str, current_content: str) -> list[Any]:
    return await cache_runtime.get_combined_diffs_async(project_root, file_path, current_content,
                                                        **_diff_services())


def _schedule_diff_refresh(project_root: Any, file_path: str, current_content: str, editor: EditorLike | None,
                           reason: str) -> None:
    cache_runtime.schedule_diff_refresh(project_root, file_path, current_content, editor, reason,
                                        get_running_loop=asyncio.get_running_loop,
                                        get_active_editors=get_active_editors,
                                        get_combined_diffs_async_fn=_get_combined_diffs_async,
                                        start_background_task=_start_background_task)


def _refresh_active_diffs() -> None:
    editor, current = get_active_editor(), get_current_file()
    active = model._history_store.get_active_project()
    project = active if isinstance(active, str) and active else str(file_ops.get_project_root() or "")
    if editor is None or not current or not project:
        return
    text = editor.value or ""
    try:
        _schedule_diff_refresh(os.path.expanduser(project), current, text, editor, "prefs")
    except Exception as error:
        log_line(f"[PREFERENCE] Failed to refresh combined diffs: {error}", stderr=True)
