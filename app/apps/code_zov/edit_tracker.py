"""Edits in the current project, as subscribers see them: a modified file that git tracks and that
differs from the project's base revision becomes an edit record (where its first changed hunk starts,
and its counts). Also the watched shells that make tracking active. Callable from any thread: one
mutex guards the state, and subscribers, the store and git are called without it, so a subscriber may
call back in."""

import os
import sys
import threading
import time
import traceback
import uuid
from collections.abc import Callable, Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from app.apps.code_zov import diff_helper
from app.apps.code_zov.stores import get_history_store
from app.libs.log_lines import log_line, trace_line

JsonDict = dict[str, Any]
EditCallback = Callable[[JsonDict], None]
CollectDiffFn = Callable[..., JsonDict]

_history_store = get_history_store()
_lock = threading.Lock()
_active_shells: dict[str, str] = {}
_subscribers: dict[str, EditCallback] = {}
_last_edit: JsonDict | None = None
_project_root: str | os.PathLike | None = None
_project_root_str: str | None = None

# Files waiting for their diff, in the order first reported, and whether the diff thread is draining
# them. A file reported again while it waits keeps its place: its one diff reads the latest content.
_queue_lock = threading.Lock()
_pending: dict[str, None] = {}
_draining = False
# One thread asks git, so a burst of saves neither piles diffs up nor takes the loop's pool from the
# saves' own writes.
_diffs = ThreadPoolExecutor(max_workers=1, thread_name_prefix="edit-tracker")


def _log(text: str) -> None:
    log_line(f"[EDIT_TRACKER] {text}", stderr=True)


def _trace(text: str) -> None:
    trace_line(f"[EDIT_TRACKER] {text}", stderr=True)


def _json_object(value: Any) -> JsonDict:
    return {str(key): item for key, item in value.items()} if isinstance(value, Mapping) else {}


def _json_object_list(value: Any) -> list[JsonDict]:
    if not isinstance(value, list):
        return []
    return [item for item in (_json_object(entry) for entry in value) if item]


def _int_value(value: Any, default: int = 0) -> int:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value)
    if isinstance(value, str):
        try:
            return int(value.strip())
        except ValueError:
            return default
    return default


def _collect_diff(project_root: str | os.PathLike, rel_path: str, base_ref: str | None = None) -> JsonDict:
    return _json_object(diff_helper.collect_diff(project_root, rel_path, base_ref=base_ref))


def set_project_root(root: str | os.PathLike) -> None:
    global _project_root, _project_root_str
    try:
        resolved = os.path.realpath(root)
    except Exception:
        resolved = str(root)
    with _lock:
        _project_root = root
        _project_root_str = resolved


def get_tracking_status() -> JsonDict:
    with _lock:
        shells = [{"id": shell_id, "type": shell_type} for shell_id, shell_type in _active_shells.items()]
        last = dict(_last_edit) if _last_edit else None
    return {"active": bool(shells), "shells": shells, "last_edit": last}


def _deliver(payload: JsonDict, callbacks: list[EditCallback]) -> None:
    for callback in callbacks:
        try:
            callback(payload)
        except Exception:
            pass  # one failing subscriber must not keep the event from the others


def _subscribed() -> list[EditCallback]:
    with _lock:
        return list(_subscribers.values())


def _emit_status() -> None:
    _deliver({"event": "tracking_status", **get_tracking_status()}, _subscribed())


def _emit_status_to(callback: EditCallback) -> None:
    _deliver({"event": "tracking_status", **get_tracking_status()}, [callback])


def _emit_edit(edit_data: JsonDict) -> None:
    _deliver({"event": "edit_tracked", **edit_data}, _subscribed())


def subscribe(callback: EditCallback) -> str:
    token = str(uuid.uuid4())
    with _lock:
        _subscribers[token] = callback
    _emit_status_to(callback)
    return token


def unsubscribe(token: str) -> None:
    with _lock:
        _subscribers.pop(token, None)


def register_shell_watcher(shell_id: str, shell_type: str) -> None:
    with _lock:
        _active_shells[shell_id] = shell_type
    _emit_status()


def unregister_shell_watcher(shell_id: str) -> None:
    global _last_edit
    with _lock:
        _active_shells.pop(shell_id, None)
        if not _active_shells:
            _last_edit = None
    _emit_status()


def on_file_modified(path: str) -> None:
    global _last_edit
    with _lock:
        if _project_root is None or not _subscribers:
            return
    try:
        try:
            rel_path = str(Path(path).relative_to(Path(_project_root)))
        except ValueError:
            return
        _trace(f"File modified: {rel_path}")
        base = _history_store.get_diff_base(_project_root_str) if _project_root_str else "HEAD"
        diff = _collect_diff(_project_root, rel_path, base_ref=base)
        summary = _json_object(diff.get("summary"))
        if not diff or not summary.get("tracked"):
            _trace("No tracked changes in diff")
            return
        hunks = _json_object_list(diff.get("hunks"))
        if not hunks:
            _trace("No hunks found")
            return
        first = next((hunk for hunk in hunks
                      if _int_value(hunk.get("newLines")) > 0 or _int_value(hunk.get("oldLines")) > 0), None)
        if first is None:
            _trace("No line number found")
            return
        # The new side's start; an emptied file starts at 0, which is no line.
        line = max(_int_value(first.get("newStart"), 1), 1)
        edit: JsonDict = {"path": str(Path(path)), "rel_path": rel_path, "line": line,
                          "timestamp": time.time(), "hunks_count": len(hunks),
                          "added": _int_value(summary.get("added")), "deleted": _int_value(summary.get("deleted"))}
        with _lock:
            _last_edit = edit
        _trace(f"Emitting edit event: {edit['path']}:{edit['line']}")
        _emit_edit(edit)
    except Exception as error:
        _log(f"Error: {error}")
        traceback.print_exc(file=sys.stderr)


def _drain() -> None:
    global _draining
    while True:
        with _queue_lock:
            if not _pending:
                _draining = False
                return
            path = next(iter(_pending))
            del _pending[path]
        on_file_modified(path)


def report_modified_files(paths: Iterable[str]) -> None:
    """For the owners of file writes on the app's loop (saves, draft writes, the file watcher): hands
    the files, in order, to `on_file_modified` on the tracker's own thread, as it waits for git, and
    returns at once. A file already waiting is not queued twice. Nothing is handed over while no
    project root is set or nobody subscribed."""
    global _draining
    with _lock:
        if _project_root is None or not _subscribers:
            return
    files = [path for path in paths if isinstance(path, str) and path]
    with _queue_lock:
        _pending.update(dict.fromkeys(files))
        if _draining or not _pending:
            return
        _draining = True
    _diffs.submit(_drain)
