"""Requests of the page's source control: the repository's status, staging, commits, the guarded
restore of a file (previewed, confirmed, then applied unless the file moved meanwhile), fetch,
remotes with the branch's upstream, a file's history and texts, the comparison against the selected
base, and a file's text on disk beside its buffer. Each is a thin call of the git client (or of the
comparison base); what changes the index or the working tree is refused while another base than HEAD
is selected and is followed by the project's git status, sent to every explorer of the project. Pull
and push are jobs (handlers/git_jobs.py)."""

import asyncio
import hashlib
import os
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, TypeVar

from app.apps.code_zov.document_text import decode_document
from app.apps.code_zov.explorer.context import ExplorerGitHandlerContext as Context
from app.apps.code_zov.explorer.handlers.git_restore import SOURCE as RESTORE_SOURCE
from app.apps.code_zov.explorer.requests import (JsonObject, flag_param, project_rel_list_param,
                                                 register_explorer_request, text_param)
from app.apps.code_zov.explorer.services import git_comparison, git_status, git_upstream, runtime_notifications
from app.apps.code_zov.explorer.services.state_facts import publish_git_path_restored
from app.apps.code_zov.regular_files import NotRegularFileError, open_regular_file, read_descriptor
from app.apps.code_zov.worker_services import git_service

T = TypeVar("T")

# The name and e-mail address the git service signs with when the repository has no identity.
DEFAULT_SIGNATURE = ("ZOV", "zov@localhost")
# The git service lists at most 500 commits a request, and one more than shown is asked for.
MAX_HISTORY_COMMITS = 499
MAX_REF_LENGTH = 256
# A text compared in the page's diff editor; larger files are not opened there either.
MAX_COMPARED_BYTES = 1 << 20


def _project_rel(params: Mapping[str, Any], key: str) -> str:
    return project_rel_list_param({key: [text_param(params, key)]}, key)[0]


def _ref(params: Mapping[str, Any], key: str) -> str:
    value = params.get(key, "HEAD")
    # A ref is a commit id or a branch or tag name; never an option of the git service.
    if (not isinstance(value, str) or not value or len(value) > MAX_REF_LENGTH or value.startswith("-")
            or any(ch.isspace() or ord(ch) < 32 for ch in value)):
        raise ValueError(f"invalid params: {key} must be a commit, branch or tag name")
    return value


async def _head_action(context: Context, action: Callable[[], T]) -> T:
    """`action` off the loop, refused while the project is compared against another base than HEAD."""
    return await asyncio.to_thread(git_comparison.head_action, context.project_root, action)


async def _announce_status(context: Context) -> None:
    """Every explorer of the project is sent the status. The git client's operations end by reading it,
    which leaves the snapshot cached: that one is sent, rather than a second walk of a large tree."""
    snapshot = git_service.get_cached_snapshot(context.project_root)
    if snapshot is None:
        await context.broadcast_git_status()
        return
    runtime_notifications.cancel_git_status_update(context.project_root)
    decorations, status = git_status.build_git_status_payloads(context.project_root, dict(snapshot))
    await context.broadcast(git_status.DECORATIONS_METHOD, decorations)
    await context.broadcast(git_status.STATUS_METHOD, status)


async def _changed_index(context: Context, action: Callable[[], Any]) -> JsonObject:
    await _head_action(context, action)
    await _announce_status(context)
    return {}


async def status(context: Context, params: JsonObject) -> JsonObject:
    snapshot = await asyncio.to_thread(git_status.read_live_snapshot, context.project_root)
    return git_status.build_git_status_payloads(context.project_root, snapshot)[1]


async def stage(context: Context, params: JsonObject) -> JsonObject:
    paths = project_rel_list_param(params, "paths")
    return await _changed_index(context, lambda: git_service.stage_paths(context.project_root, paths))


async def unstage(context: Context, params: JsonObject) -> JsonObject:
    paths = project_rel_list_param(params, "paths")
    return await _changed_index(context, lambda: git_service.unstage_paths(context.project_root, paths))


async def stage_all(context: Context, params: JsonObject) -> JsonObject:
    return await _changed_index(context, lambda: git_service.stage_all(context.project_root))


async def unstage_all(context: Context, params: JsonObject) -> JsonObject:
    return await _changed_index(context, lambda: git_service.unstage_all(context.project_root))


def _commit_and_read_head(root: Path, message: str) -> tuple[git_service.GitHistoryCommit | None, str | None]:
    warning = git_service.commit_index(root, message)
    return git_service.get_head_history_commit(root), warning


async def commit(context: Context, params: JsonObject) -> JsonObject:
    """The commit made; `defaultIdentity` says that its author is the git service's stand-in, which
    signs when the repository has no user.name and user.email of its own; `warning` what the commit,
    made, left undone, or null."""
    message = text_param(params, "message")
    if not message.strip():
        raise ValueError("invalid params: message must hold more than white space")
    made, warning = await _head_action(context, lambda: _commit_and_read_head(context.project_root, message))
    await _announce_status(context)
    if made is None:
        return {"commit": None, "defaultIdentity": False, "warning": warning}
    return {"commit": {"hash": made["id"], "shortHash": made["short"], "summary": made["summary"] or "",
                       "author": made["authorName"] or ""},
            "defaultIdentity": (made["authorName"], made["authorEmail"]) == DEFAULT_SIGNATURE, "warning": warning}


async def restore_preview(context: Context, params: JsonObject) -> JsonObject:
    rel = _project_rel(params, "path")
    return dict(await _head_action(context, lambda: git_service.preview_restore(context.project_root, rel, "HEAD")))


def _preview_param(params: Mapping[str, Any]) -> git_service.GitRestorePreview:
    preview = params.get("preview")
    if not isinstance(preview, Mapping):
        raise ValueError("invalid params: preview must be the object restorePreview answered")
    return git_service.GitRestorePreview(path=_project_rel(preview, "path"), commit=text_param(preview, "commit"),
                                         state=text_param(preview, "state"), staged=flag_param(preview, "staged"),
                                         delete=flag_param(preview, "delete"))


async def apply_restore(context: Context, params: JsonObject) -> JsonObject:
    """The restore a person confirmed from its preview: refused if the file moved since."""
    preview = _preview_param(params)
    await _head_action(context, lambda: git_service.apply_guarded_restore(context.project_root, preview))
    # The fact tells every explorer, and the editors that show the file read it again.
    await publish_git_path_restored(context.project_root, path=preview["path"], source=RESTORE_SOURCE)
    await _announce_status(context)
    return {}


async def fetch(context: Context, params: JsonObject) -> JsonObject:
    remote = text_param(params, "remote", default="origin")
    await asyncio.to_thread(git_service.fetch_remote, context.project_root, remote)
    await context.broadcast_git_status()
    return {}


async def remotes(context: Context, params: JsonObject) -> JsonObject:
    """The remotes, and the upstream of the branch checked out when it is on one of them."""
    listing = await asyncio.to_thread(git_service.get_remote_list, context.project_root)
    upstream = await asyncio.to_thread(git_upstream.current_upstream, context.project_root)
    names = {item["name"] for item in listing["remotes"]}
    return {"remotes": [{"name": item["name"], "fetchUrl": git_service.without_password(item["fetchUrl"]),
                         "pushUrl": git_service.without_password(item["pushUrl"])} for item in listing["remotes"]],
            "upstream": upstream if upstream and upstream["remote"] in names else None}


def _limit(params: Mapping[str, Any]) -> int:
    value = params.get("limit", 50)
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_HISTORY_COMMITS:
        raise ValueError(f"invalid params: limit must be an integer from 1 to {MAX_HISTORY_COMMITS}")
    return value


async def file_history(context: Context, params: JsonObject) -> JsonObject:
    """The file's `limit` most recent commits, newest first. One more is asked for, to know whether
    the list goes on."""
    rel, limit = _project_rel(params, "path"), _limit(params)
    commits = await asyncio.to_thread(git_service.get_commits_for_path, context.project_root, rel, limit + 1)
    return {"path": rel, "complete": len(commits) <= limit,
            "commits": [{"hash": item.hash, "shortHash": item.short_hash, "summary": item.summary,
                         "author": item.author, "date": item.date} for item in commits[:limit]]}


async def file_text(context: Context, params: JsonObject) -> JsonObject:
    rel = _project_rel(params, "path")
    if flag_param(params, "staged"):
        text = await asyncio.to_thread(git_service.read_index_blob_text, context.project_root, rel)
    else:
        ref = _ref(params, "ref")
        text = await asyncio.to_thread(git_service.read_head_blob_text, context.project_root, rel, rev=ref)
    return {"path": rel, "found": text is not None, "content": text or ""}


def _comparison(root: Path) -> JsonObject:
    ref = git_comparison.selected_ref(root)
    if ref == git_comparison.HEAD:
        return {"ref": ref, "changes": {}}
    # Made afresh: the working tree moves on after the base was chosen, and a worker started since
    # holds no comparison at all.
    git_comparison.install(root, git_comparison.compute(root, ref, ref))
    return {"ref": ref, "changes": git_comparison.cached_statuses(root)}


async def comparison(context: Context, params: JsonObject) -> JsonObject:
    return await asyncio.to_thread(_comparison, context.project_root)


def _disk_text(root: Path, rel: str) -> JsonObject:
    if "\0" in rel:
        raise ValueError("invalid params: path must not hold NUL")
    resolved_root = root.resolve()
    path = (resolved_root / rel).resolve()
    if not path.is_relative_to(resolved_root):
        raise ValueError(f"{rel} lies outside the project")
    try:
        fd, info = open_regular_file(path)
    except FileNotFoundError:
        return {"path": str(path), "exists": False, "content": "", "sha256": None}
    except NotRegularFileError:
        raise ValueError(f"{rel} is not a file") from None
    try:
        if info.st_size > MAX_COMPARED_BYTES:
            raise ValueError(f"{rel} holds {info.st_size} bytes; files up to {MAX_COMPARED_BYTES} bytes are compared")
        data = read_descriptor(fd)
    finally:
        os.close(fd)
    text, exact = decode_document(data)
    # The hash of the bytes, which an open's base and a save's check of the disk are too.
    return {"path": str(path), "exists": True, "content": text, "sha256": hashlib.sha256(data).hexdigest(),
            "decoded_exactly": exact}


async def disk_text(context: Context, params: JsonObject) -> JsonObject:
    # Absolute or relative to the project; either way it must resolve inside it.
    return await asyncio.to_thread(_disk_text, context.project_root, text_param(params, "path"))


for _method, _message_type, _handler in (
        ("explorer.git.status", "git_status", status),
        ("explorer.git.stage", "git_stage", stage),
        ("explorer.git.unstage", "git_unstage", unstage),
        ("explorer.git.stageAll", "git_stage_all", stage_all),
        ("explorer.git.unstageAll", "git_unstage_all", unstage_all),
        ("explorer.git.commit", "git_commit", commit),
        ("explorer.git.restorePreview", "git_restore_preview", restore_preview),
        ("explorer.git.applyRestore", "git_apply_restore", apply_restore),
        ("explorer.git.fetch", "git_fetch", fetch),
        ("explorer.git.remotes", "git_remotes", remotes),
        ("explorer.git.fileHistory", "git_file_history", file_history),
        ("explorer.git.fileText", "git_file_text", file_text),
        ("explorer.git.comparison", "git_comparison", comparison),
        ("explorer.file.diskText", "file_disk_text", disk_text)):
    register_explorer_request(_method, _message_type, Context, _handler)
