"""Diagnostics export into the active project: the project's diagnostics folder (reported, or
created on request) and one client-written text file, written like an editor save and acknowledged
as one. A file with an unsaved editor buffer is never overwritten; nothing is written outside the
project (paths are resolved with links followed and compared by component)."""

import asyncio
import os
import stat
from pathlib import Path
from typing import Any

from app.apps.code_zov.core_read import emit_diff_changed, push_save_ack
from app.apps.code_zov.core_write import write_full
from app.apps.code_zov.diff_helper import invalidate_diff_cache
from app.apps.code_zov.explorer.services.file_ops import mark_git_cache_dirty
from app.apps.code_zov.stores import get_history_store

JsonObject = dict[str, Any]

_FOLDER_ACTIONS = ("directory", "mkdir")


def _diagnostics_folder(root: Path) -> Path:
    return root / ".code_zov" / "diagnostics"


async def _folder_answer(action: str, root: Path) -> JsonObject:
    folder = _diagnostics_folder(root)
    if not folder.resolve(strict=False).is_relative_to(root):
        raise ValueError("Diagnostic directory is outside the project")
    if action == "mkdir":
        await asyncio.to_thread(folder.mkdir, parents=True, exist_ok=True)
    return {"exists": await asyncio.to_thread(folder.is_dir), "path": str(folder)}


def _existing_mode(target: Path) -> int | None:
    try:
        status = os.stat(target, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return stat.S_IMODE(status.st_mode) & 0o777 if stat.S_ISREG(status.st_mode) else None


async def handle_diagnostics_export(data: JsonObject, *, source_name: str) -> JsonObject:
    project = get_history_store().get_active_project()
    if not project:
        raise ValueError("No active project")
    root = Path(project).resolve(strict=False)
    action = data.get("action", "write")
    if action in _FOLDER_ACTIONS:
        return await _folder_answer(action, root)
    if action != "write":
        raise ValueError("Unknown diagnostic export action")
    path, content = data.get("path"), data.get("content")
    if not isinstance(path, str) or not path or not isinstance(content, str):
        raise ValueError("path and content are required")
    target = (root / path).resolve(strict=False)
    if not target.is_relative_to(root):
        raise ValueError("Export path is outside the project")
    draft = get_history_store().get_cached_document(project, str(target))
    if draft:
        return {"ok": False, "error": "DRAFT_EXISTS"}
    rel = str(target.relative_to(root))
    op_id = data.get("op_id")
    if not isinstance(op_id, str):
        raise ValueError("op_id is required")

    def write() -> JsonObject:
        return dict(write_full(root, rel, content, mode=_existing_mode(target)))

    # No base hash: an existing file is replaced whatever it holds, so the writer never reports a mismatch.
    meta = await asyncio.to_thread(write)
    push_save_ack(rel, op_id, source_name, meta)
    sha256 = meta.get("sha256")
    emit_diff_changed(rel, sha256 if isinstance(sha256, str) else "")
    mark_git_cache_dirty(root)
    invalidate_diff_cache(root, rel)
    return {"ok": True, "data": meta}
