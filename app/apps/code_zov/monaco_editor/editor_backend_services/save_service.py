"""Writing an editor buffer to its file, with the base-hash check, and bringing every other view of
the file up to date; the mirror of unsaved buffers as drafts; and the resolver of buffer snapshots.
Saves and mirrors of one file take turns, so a draft published during a save is never cleared by it."""

import asyncio
import contextlib
import hashlib
import os
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any, Protocol

from app.apps.code_zov import core_read, core_write, edit_tracker
from app.apps.code_zov.core_write import BaseMismatchError
from app.apps.code_zov.diff_helper import invalidate_diff_cache
from app.apps.code_zov.document_text import decode_document
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.file_save_events import publish_file_saved
from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import JsonMap
from app.apps.code_zov.monaco_editor.editor_backend_services.payload_utils import as_payload_dict, get_opt_str, get_str
from app.apps.code_zov.regular_files import read_regular_file
from app.apps.code_zov.stores import get_history_store
from app.libs.log_lines import log_line
from app.libs.resolved_roots import relative_inside


class PushSaveAckFn(Protocol):
    def __call__(self, path: str, op_id: str, client_id: str, meta: JsonMap, *, resolved: bool = False) -> None: ...


class WriteFullFn(Protocol):
    def __call__(self, project_root: Any, path: str, content: str, *, base_sha256: str | None,
                 mode: int | None) -> JsonMap: ...


_push_save_ack: PushSaveAckFn = core_read.push_save_ack
_write_full: WriteFullFn = core_write.write_full
_history_store = get_history_store()

# Normalised path -> (its lock, how many saves and mirrors hold or wait for it).
_PATH_LOCKS: dict[str, tuple[asyncio.Lock, int]] = {}


@contextlib.asynccontextmanager
async def _path_turn(path: str) -> AsyncIterator[None]:
    lock, users = _PATH_LOCKS.get(path, (asyncio.Lock(), 0))
    _PATH_LOCKS[path] = (lock, users + 1)
    try:
        async with lock:
            yield
    finally:
        lock, users = _PATH_LOCKS[path]
        if users == 1:
            del _PATH_LOCKS[path]
        else:
            _PATH_LOCKS[path] = (lock, users - 1)


def _record(value: Any, what: str) -> JsonMap:
    if not isinstance(value, dict):
        raise TypeError(f"{what} must answer a map, not {type(value).__name__}")
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _existing_mode(abs_path: str) -> int | None:
    if not os.path.exists(abs_path):
        return None
    try:
        return os.stat(abs_path).st_mode & 0o777
    except OSError:
        return None


def _typed_write_full(project_root: Any, rel_path: str, abs_path: str, content: str, *,
                      base_sha256: str | None) -> JsonMap:
    """On a pool thread: the file's mode is looked up there too, keeping the loop's system calls few."""
    mode = _existing_mode(abs_path)
    return _record(_write_full(project_root, rel_path, content, base_sha256=base_sha256, mode=mode), "write_full")


def _sha64(value: Any) -> str | None:
    return value if isinstance(value, str) and len(value) == 64 else None


def _failure(error: str, **fields: Any) -> JsonMap:
    return {"ok": False, "error": error, **fields}


def saved_cache_state(abs_path: str, sha256: Any, *, source_client: str, document_revision: Any) -> JsonMap:
    """What every editor window is told of a save: each tab of the file learns the text written."""
    return {"path": abs_path, "state": "clean", "unsaved": False, "reason": "save", "content_sha256": sha256,
            "base_sha256": sha256, "source_client": source_client, "document_revision": document_revision}


def _discarding(call: Callable[[], Any]) -> None:
    try:
        call()
    except Exception:
        pass  # a draft notice is advice; the save or mirror stands


async def handle_editor_save_request(
    sid: str, data: Any, *, active_project: Callable[[], Any], normalize_abs_path: Callable[[str], Any],
    request_snapshot: Callable[[str], Awaitable[Any]], emit_to_room: Callable[[str, JsonMap], Awaitable[Any]],
    notify_draft_state_changed: Callable[[str], Any], record_save_sha: Callable[[str, str], Any],
) -> JsonMap:
    """`active_project` answers the resolved project root and `normalize_abs_path` a resolved path:
    the file is resolved once here and every later step takes it as it is."""
    payload = as_payload_dict(data)
    project = active_project()
    if not project:
        return _failure("no_active_project")
    request_id = get_opt_str(payload, "request_id") or get_opt_str(payload, "requestId") or \
        f"save_{int(time.time() * 1000)}_{str(sid)[-6:]}"
    try:
        snapshot = await request_snapshot(request_id)
        if not isinstance(snapshot, dict):
            raise TypeError(f"the buffer snapshot must be a map, not {type(snapshot).__name__}")
    except asyncio.TimeoutError:
        return _failure("save_snapshot_timeout")
    except Exception as error:
        return _failure(f"save_snapshot_failed: {error}")
    snapshot_error = snapshot.get("error")
    if isinstance(snapshot_error, str) and snapshot_error:
        return _failure(snapshot_error)
    snapshot_path = snapshot.get("path") if isinstance(snapshot.get("path"), str) else None
    expected_path = get_opt_str(payload, "expected_path")
    expected_abs_path = None
    if expected_path:
        expected_abs_path = normalize_abs_path(expected_path)
        snapshot_abs_path = normalize_abs_path(snapshot_path or "")
        if not (expected_abs_path and snapshot_abs_path and expected_abs_path == snapshot_abs_path):
            return _failure("active_file_changed", data={"expected_path": expected_abs_path or expected_path,
                                                         "snapshot_path": snapshot_abs_path or snapshot_path})
    target = expected_abs_path or get_opt_str(payload, "target_path") or snapshot_path or get_opt_str(payload, "path")
    abs_path = expected_abs_path or normalize_abs_path(target or "")
    if not abs_path:
        return _failure("missing_path")
    rel_path = relative_inside(project, abs_path)
    if rel_path is None:
        return _failure("outside_project")
    root_path = project
    # A snapshot without content is refused: saving it would empty the file.
    content = snapshot.get("content")
    if not isinstance(content, str):
        return _failure("invalid_content")
    base_sha256 = _sha64(snapshot.get("base_sha256")) or _sha64(payload.get("base_sha256"))
    if payload.get("force") is True:
        base_sha256 = None
    async with _path_turn(abs_path):
        try:
            written = await asyncio.to_thread(_typed_write_full, root_path, rel_path, abs_path, content,
                                              base_sha256=base_sha256)
        except BaseMismatchError as error:
            return _failure("BASE_MISMATCH", current_meta=error.current_meta)
        except Exception as error:
            return _failure(str(error))
        # The meta of the bytes this save wrote: a change made on disk since is not this save's.
        file_meta = {**written, "path": abs_path}
        save_sha = file_meta.get("sha256")
        if isinstance(save_sha, str) and save_sha:
            record_save_sha(abs_path, save_sha)
        document_revision = await _history_store.record_saved_document(project, abs_path)
    _history_store.prune_clean_drafts(project)
    file_ops.mark_git_cache_dirty(root_path)
    file_ops.mark_draft_cache_dirty(root_path)
    _discarding(lambda: notify_draft_state_changed(project))
    op_id = get_opt_str(payload, "op_id") or f"editor_save_{int(time.time())}"
    client_id = get_opt_str(payload, "client_id") or "editor"
    # The announcements take the file as resolved above.
    _push_save_ack(abs_path, op_id, client_id, file_meta, resolved=True)
    core_read.emit_diff_changed(abs_path, save_sha if isinstance(save_sha, str) else "", resolved=True)
    invalidate_diff_cache(root_path, rel_path)
    cache_state = saved_cache_state(abs_path, save_sha, source_client=sid, document_revision=document_revision)
    try:
        await emit_to_room("editor:cache_state", cache_state)
    except Exception as error:
        # The file is written; one unreachable client must not turn that into a failed save.
        log_line(f"[SAVE] cache state of {abs_path} not delivered: {error}", stderr=True)
    publish_file_saved(project_root=root_path, path=abs_path, source="editor_save",
                       sha256=save_sha if isinstance(save_sha, str) else "", document_revision=document_revision,
                       resolved=True)
    edit_tracker.report_modified_files([abs_path])
    return {"ok": True, "data": {**written, "path": abs_path, "document_revision": document_revision}}


async def handle_editor_mirror(
    sid: str, data: Any, *, active_project: Callable[[], Any], normalize_abs_path: Callable[[str], Any],
    is_under_project: Callable[[str, str], Any], runtime_meta: Callable[[], Any],
    emit_to_room: Callable[[str, JsonMap], Awaitable[Any]], notify_draft_state_changed: Callable[[str], Any],
) -> None:
    project = active_project()
    if not project:
        return
    payload = as_payload_dict(data)
    path = normalize_abs_path(get_str(payload, "path"))
    if not path or not is_under_project(project, path):
        return
    content = payload.get("content")
    if not isinstance(content, str):
        return
    content_sha256 = hashlib.sha256(content.encode("utf-8", "surrogatepass")).hexdigest()
    base_sha256 = _sha64(payload.get("base_sha256")) or content_sha256
    async with _path_turn(path):
        disk_sha = disk_text_sha = None
        try:
            on_disk = read_regular_file(path)
            disk_sha = hashlib.sha256(on_disk).hexdigest()
            # The text an editor shows of it, which is not its bytes when they are not UTF-8 text.
            disk_text_sha = hashlib.sha256(decode_document(on_disk)[0].encode("utf-8")).hexdigest()
        except Exception:
            pass  # no disk copy to compare with: the base stays as sent
        meta = runtime_meta()
        if not isinstance(meta, dict):
            raise TypeError("runtime_meta must answer a map")
        for key, kind in (("run_id", str), ("shell_id", str), ("shell_run_id", str), ("launcher_pid", int),
                          ("worker_pid", int)):
            if not isinstance(meta.get(key), kind):
                raise TypeError(f"runtime meta {key} must be {kind.__name__}")
        if disk_text_sha == content_sha256:
            # The text is the disk's again (an edit undone): there is no draft to keep or list.
            _history_store.clear_cached_document(project, path)
            base_sha256 = disk_sha
            entry = {"unsaved": False, "content_sha256": content_sha256, "base_sha256": disk_sha,
                     "document_revision": _history_store.get_document_revision(project, path)}
        else:
            entry = _history_store.upsert_cached_document(project, path, content, base_sha256, meta["run_id"],
                                                          meta["shell_id"], meta["shell_run_id"],
                                                          meta["launcher_pid"], meta["worker_pid"])
    is_unsaved = bool(entry.get("unsaved"))
    document_revision = entry.get("document_revision")
    await emit_to_room("editor:mirror", {
        "path": path, "content": content, "base_sha256": base_sha256, "content_sha256": entry.get("content_sha256"),
        "unsaved": is_unsaved, "source_client": sid, "document_revision": document_revision})
    await emit_to_room("editor:cache_state", {
        "path": path, "state": "mid_session" if is_unsaved else "clean", "unsaved": is_unsaved, "reason": "mirror",
        "content_sha256": entry.get("content_sha256"), "base_sha256": entry.get("base_sha256"),
        "source_client": sid, "document_revision": document_revision})
    _discarding(lambda: notify_draft_state_changed(project))


def resolve_editor_save_snapshot_response(waiting: dict[str, asyncio.Future], data: Any) -> bool:
    payload = as_payload_dict(data)
    if not payload:
        return False
    request_id = payload.get("requestId", payload.get("request_id"))
    if request_id is None:
        return False
    future = waiting.get(request_id)
    if future is None or future.done():
        return False
    future.set_result(payload)
    return True
