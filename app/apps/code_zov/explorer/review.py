"""Reviewing a project's unsaved drafts in bulk: list them with their diffs against disk, save
chosen ones through the document save path, or throw them away."""

import asyncio
import os
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov import core_read, core_write, diff_helper, draft_diff_helper, edit_tracker, file_save_events
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.stores import get_history_store
from app.libs.log_lines import log_line

JsonDict = dict[str, Any]
ComputeDraftDiffFn = Callable[[str, str, str], JsonDict]

_history_store = get_history_store()


def _json_object(value: Any) -> JsonDict:
    return {str(key): item for key, item in value.items()} if isinstance(value, Mapping) else {}


def _json_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else []


def _file_meta_json(meta: Mapping[str, Any]) -> JsonDict:
    return dict(meta)


def _meta_sha256(meta: Mapping[str, Any]) -> str:
    sha = meta.get("sha256")
    return sha if isinstance(sha, str) else ""


def _get_file_meta(path: str | os.PathLike) -> JsonDict:
    return core_write._get_file_meta(path)


def _compute_draft_diff(file_path: str, draft_content: str, disk_content: str) -> JsonDict:
    return _json_object(draft_diff_helper.compute_draft_diff(file_path, draft_content, disk_content))


def _read_disk_text(path: str) -> str:
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace", newline=None) as handle:
        return handle.read()


def _lexical_rel(root: str, path: str) -> str | None:
    root_parts, path_parts = Path(root).parts, Path(path).parts
    if path_parts[:len(root_parts)] != root_parts:
        return None
    return "/".join(path_parts[len(root_parts):]) or "."


async def list_reviews(project_root: str | os.PathLike | None, lightweight: bool = False) -> list[JsonDict]:
    if not project_root or not os.path.exists(project_root):
        return []
    root = os.path.normpath(os.fspath(project_root))
    entries: list[JsonDict] = []
    try:
        for draft in _history_store.list_project_drafts(str(project_root)):
            file_path = draft.get("file_path")
            if not isinstance(file_path, str) or not file_path:
                continue
            path = os.path.normpath(file_path)
            rel = _lexical_rel(root, path)
            if rel is None:
                continue
            hunks: list[Any] = []
            if not lightweight:
                try:
                    draft_text = str(draft.get("content") or "")
                    result = _compute_draft_diff(path, draft_text, _read_disk_text(path))
                    hunks = _json_list(result.get("hunks"))
                except Exception as error:
                    log_line(f"[REVIEW] Diff computation failed for {rel}: {error}", stderr=True)
            entries.append({"path": path, "rel": rel, "has_draft": True, "timestamp": draft.get("updated_at"),
                            "hunks": hunks})
    except Exception as error:
        log_line(f"[REVIEW] Draft list failed: {error}", stderr=True)
    return entries


async def _save_one(root: Path, rel: str, client_id: str, op_prefix: str) -> tuple[int, JsonDict] | None:
    """Writes one draft and runs the save follow-up: its document revision and file metadata; none
    when the file has no draft."""
    path = root / rel
    draft = _history_store.get_cached_document(str(root), str(path))
    if not draft:
        return None
    content = str(draft.get("content") or "")
    base = draft.get("base_sha256")
    mode = None
    if path.exists():
        try:
            mode = path.stat().st_mode & 0o777
        except OSError:
            mode = None
    await asyncio.to_thread(core_write.write_full, root, rel, content,
                            base_sha256=base if isinstance(base, str) else None, mode=mode)
    meta = _get_file_meta(path)
    op_id = f"{op_prefix}_{int(time.time())}"
    core_read.push_save_ack(rel, op_id, client_id, _file_meta_json(meta))
    core_read.emit_diff_changed(rel, _meta_sha256(meta))
    diff_helper.invalidate_diff_cache(root, rel)
    if _history_store.clear_cached_document(str(root), str(path)):
        revision = _history_store.get_document_revision(str(root), str(path))
    else:
        revision = _history_store.advance_document_revision(str(root), str(path))
    return revision, meta


async def save_reviews(project_root: str | os.PathLike, files: list[str], *, client_id: str = "review_panel",
                       op_prefix: str = "review_save") -> JsonDict:
    if not files:
        return {"saved_count": 0}
    root = Path(project_root)
    saved = 0
    errors: list[str] = []
    try:
        for rel in files:
            try:
                done = await _save_one(root, rel, client_id, op_prefix)
                if done is None:
                    continue
                saved += 1
                revision, meta = done
                file_save_events.publish_file_saved(project_root=root, path=root / rel, source=op_prefix,
                                                    sha256=_meta_sha256(meta), document_revision=revision)
                edit_tracker.report_modified_files([str(root / rel)])
            except Exception as error:
                errors.append(f"{rel}: {error}")
    finally:
        file_ops.mark_git_cache_dirty(root)
    return {"saved_count": saved, "errors": errors}


def discard_drafts(project_root: str | os.PathLike, files: list[str]) -> list[str]:
    """Throws the files' drafts away; the files that had one."""
    root = Path(project_root)
    return [rel for rel in files if _history_store.clear_cached_document(str(root), str(root / rel))]


async def discard_reviews(project_root: str | os.PathLike, files: list[str]) -> JsonDict:
    return {"discarded_count": len(discard_drafts(project_root, files))}
