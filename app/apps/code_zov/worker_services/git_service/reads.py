"""Reads of the working tree against a revision: changed paths, one file's diff hunks, the index's
paths and a file's text at a revision. Nothing here is cached."""

from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.worker_services.git_service.calls import (
    GIT_ORIGIN_NAME,
    GIT_SERVICE_NAME,
    GIT_SERVICE_NID,
    _call_git_provider,
    _git_log,
)
from app.apps.code_zov.worker_services.git_service.coercion import (
    _as_object,
    _base_ref,
    _flag,
    _int_value,
    _normalized_path,
    _object_items,
    _optional_int,
    _optional_str,
    _reply_of,
    _required_string,
    _string_list,
    _version,
)
from app.apps.code_zov.worker_services.git_service.records import (
    GitChangeEntry,
    GitDiffHunk,
    GitDiffHunkLine,
    GitDiffHunks,
    GitDiffHunksSummary,
    GitPathIndex,
    GitWorktreeChange,
    GitWorktreeChanges,
    JsonObject,
    Root,
)
from app.apps.code_zov.worker_services.git_service.snapshot_cache import _snapshot_cache_key
from app.libs import pipe_runtime


def read_head_blob_text(project_root: Root, rel_path: str, *, rev: str = "HEAD") -> str | None:
    """The file's text at `rev`, or none when the file is not there."""
    return _blob_text("head", project_root, rel_path, {"rev": rev})


def read_index_blob_text(project_root: Root, rel_path: str) -> str | None:
    """The file's text as staged in the index, or none when the index holds no such file."""
    return _blob_text("index", project_root, rel_path, {"cached": True})


def _blob_text(source: str, project_root: Root, rel_path: str, params: JsonObject) -> str | None:
    relative = _normalized_path(rel_path)
    if not relative:
        return None
    root = _snapshot_cache_key(project_root)
    _git_log(f"{source}.pipe start root={root} rel={relative}")
    reply = _as_object(pipe_runtime.call(
        "git.headBlob", {"root": root, "relativePath": relative, **params}, target_nid=GIT_SERVICE_NID,
        target_name=GIT_SERVICE_NAME, workspace_root=root, origin_name=GIT_ORIGIN_NAME))
    if reply.get("dto") != "GitHeadBlobResult":
        raise RuntimeError("service.git returned unexpected git.headBlob DTO")
    if not _flag(reply, "found"):
        _git_log(f"{source}.pipe miss root={root} rel={relative}")
        return None
    content = _as_object(reply.get("content"))
    if content.get("payloadKind") != "string":
        raise RuntimeError("service.git returned unsupported git.headBlob payload")
    text = content.get("value")
    if not isinstance(text, str):
        raise RuntimeError("service.git returned invalid git.headBlob content")
    _git_log(f"{source}.pipe ok root={root} rel={relative} chars={len(text)}")
    return text


def get_worktree_changes(project_root: Root, base_ref: str | None = None, *,
                         limit: int = 20000) -> list[GitChangeEntry]:
    reply = _call_git_provider("git.worktreeChanges.get", project_root, {"base": _base_ref(base_ref), "limit": limit})
    changes = _coerce_worktree_changes(reply)["changes"]
    return [GitChangeEntry(change["path"], change["code"], change["originalPath"]) for change in changes]


def _coerce_worktree_changes(value: Any) -> GitWorktreeChanges:
    reply = _reply_of(value, "GitWorktreeChanges", "service.git returned unexpected GitWorktreeChanges DTO")
    changes: list[GitWorktreeChange] = []
    for change in _object_items(reply.get("changes")):
        path, code = _optional_str(change.get("path")), _optional_str(change.get("code"))
        if path is not None and code is not None:
            changes.append(GitWorktreeChange(path=path, code=code,
                                             originalPath=_optional_str(change.get("originalPath"))))
    return GitWorktreeChanges(
        dto="GitWorktreeChanges",
        version=_version(reply),
        root=_required_string(reply.get("root"), "service.git returned invalid worktree changes root"),
        projectGeneration=_optional_int(reply.get("projectGeneration")),
        base=_optional_str(reply.get("base")) or "HEAD",
        isRepository=_flag(reply, "isRepository"),
        changes=changes,
        truncated=_flag(reply, "truncated"),
    )


def get_path_index(project_root: Root, *, limit: int = 50000) -> GitPathIndex:
    return _coerce_path_index(_call_git_provider("git.pathIndex.list", project_root, {"limit": limit}))


def _coerce_path_index(value: Any) -> GitPathIndex:
    reply = _reply_of(value, "GitPathIndex", "service.git returned unexpected GitPathIndex DTO")
    return GitPathIndex(
        dto="GitPathIndex",
        version=_version(reply),
        root=_required_string(reply.get("root"), "service.git returned invalid path index root"),
        projectGeneration=_optional_int(reply.get("projectGeneration")),
        isRepository=_flag(reply, "isRepository"),
        paths=_string_list(reply.get("paths")),
        source=_optional_str(reply.get("source")) or "git-index",
        truncated=_flag(reply, "truncated"),
    )


def get_diff_hunks(project_root: Root, rel_path: str, base_ref: str | None = None) -> GitDiffHunks:
    relative = _normalized_path(rel_path)
    if not relative:
        raise RuntimeError("service.git git.diff.hunks requires relativePath")
    reply = _call_git_provider("git.diff.hunks", project_root, {"relativePath": relative, "base": _base_ref(base_ref)})
    return _coerce_diff_hunks(reply)


def _coerce_diff_hunks(value: Any) -> GitDiffHunks:
    reply = _reply_of(value, "GitDiffHunks", "service.git returned unexpected GitDiffHunks DTO")
    hunks = [_hunk(item) for item in _object_items(reply.get("hunks"))]
    summary = _as_object(reply.get("summary"))
    version = _version(reply)
    root = _required_string(reply.get("root"), "service.git returned invalid diff root")
    generation = _optional_int(reply.get("projectGeneration"))
    relative = _required_string(reply.get("relativePath"), "service.git returned invalid diff relativePath")
    record = GitDiffHunks(
        dto="GitDiffHunks",
        version=version,
        root=root,
        projectGeneration=generation,
        relativePath=relative,
        base=_optional_str(reply.get("base")) or "HEAD",
        hunks=hunks,
        summary=GitDiffHunksSummary(added=_int_value(summary.get("added")), deleted=_int_value(summary.get("deleted")),
                                    tracked=_flag(summary, "tracked")),
    )
    error = _optional_str(reply.get("error"))
    if error is not None:
        record["error"] = error
    return record


def _hunk_lines(value: Any) -> list[GitDiffHunkLine]:
    """The lines with a text type and text. One pass without copies: a diff can have thousands of
    lines, and the edit tracker reads one after every save while holding the interpreter lock."""
    if not isinstance(value, list):
        return []
    return [{"type": kind, "text": text} for line in value
            if isinstance(line, dict) or isinstance(line, Mapping)
            if isinstance(kind := line.get("type"), str) and isinstance(text := line.get("text"), str)]


def _hunk(hunk: JsonObject) -> GitDiffHunk:
    lines = _hunk_lines(hunk.get("lines"))
    return GitDiffHunk(oldStart=_int_value(hunk.get("oldStart")), oldLines=_int_value(hunk.get("oldLines")),
                       newStart=_int_value(hunk.get("newStart")), newLines=_int_value(hunk.get("newLines")),
                       lines=lines)
