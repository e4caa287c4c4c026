"""Live reads of a root's git snapshot, stored in the snapshot cache, and what is derived from them:
status maps, whether the root is a repository, and the branch summary."""

from typing import Any

from app.apps.code_zov.worker_services.git_service.calls import (
    GIT_ORIGIN_NAME,
    GIT_SERVICE_NAME,
    GIT_SERVICE_NID,
    _git_log,
)
from app.apps.code_zov.worker_services.git_service.coercion import (
    _as_object,
    _flag,
    _head_ref,
    _int_value,
    _optional_int,
    _optional_str,
    _reply_of,
    _string_list,
    _typed_status_map,
    _version,
)
from app.apps.code_zov.worker_services.git_service.records import (GitConflict, GitMergeInProgress, GitPathStatus,
                                                                  GitSnapshot, GitStatus, Root)
from app.apps.code_zov.worker_services.git_service.snapshot_cache import (
    _snapshot_cache_key,
    _start_read,
    _store_read,
)
from app.libs import pipe_runtime


def get_snapshot(project_root: Root, *, project_generation: int | None = None) -> GitSnapshot:
    root = _snapshot_cache_key(project_root)
    _git_log(f"snapshot.pipe start root={root}")
    start = _start_read(root)
    params = {"root": root, "includeStatus": True, "includeDecorations": True, "untracked": "normal"}
    reply = pipe_runtime.call("git.snapshot.get", params, target_nid=GIT_SERVICE_NID, target_name=GIT_SERVICE_NAME,
                              workspace_root=root, project_generation=project_generation,
                              origin_name=GIT_ORIGIN_NAME)
    snapshot = _coerce_snapshot(reply)
    _store_read(root, snapshot, start)
    _git_log(f"snapshot.pipe ok root={root} repo={snapshot['isRepository']} statuses={len(snapshot['statuses'])}")
    return snapshot


def _coerce_snapshot(value: Any) -> GitSnapshot:
    reply = _reply_of(value, "GitSnapshot", "service.git returned unexpected git.snapshot.get DTO")
    root = _optional_str(reply.get("root"))
    if root is None:
        raise RuntimeError("service.git returned invalid GitSnapshot root")
    statuses = _typed_status_map(_as_object(reply.get("statuses")))
    return GitSnapshot(
        dto="GitSnapshot",
        version=_version(reply),
        root=root,
        projectPath=_optional_str(reply.get("projectPath")) or root,
        projectGeneration=_optional_int(reply.get("projectGeneration")),
        isRepository=_flag(reply, "isRepository"),
        hasHead=_flag(reply, "hasHead"),
        branch=_optional_str(reply.get("branch")),
        detached=_flag(reply, "detached"),
        head=_head_ref(reply.get("head")),
        ahead=_int_value(reply.get("ahead")),
        behind=_int_value(reply.get("behind")),
        staged=_string_list(reply.get("staged")),
        unstaged=_string_list(reply.get("unstaged")),
        untracked=_string_list(reply.get("untracked")),
        statuses=statuses,
        merge=_merge(reply.get("merge")),
        conflicts=_conflicts(reply.get("conflicts")),
    )


def _merge(value: Any) -> GitMergeInProgress | None:
    merge = _as_object(value)
    heads = _string_list(merge.get("heads"))
    if not heads:
        return None
    message = merge.get("message")
    return GitMergeInProgress(heads=heads, message=message if isinstance(message, str) else "",
                              unresolved=_string_list(merge.get("unresolved")))


def _conflicts(value: Any) -> dict[str, GitConflict]:
    conflicts: dict[str, GitConflict] = {}
    for path, item in _as_object(value).items():
        entry = _as_object(item)
        if isinstance(entry.get("kind"), str):
            conflicts[path] = GitConflict(**{key: entry[key] for key in ("kind", "from", "ours", "theirs")
                                             if isinstance(entry.get(key), str)})
    return conflicts


def get_status_snapshot(project_root: Root) -> dict[str, GitPathStatus]:
    return dict(get_snapshot(project_root)["statuses"])


def refresh_status_snapshot(project_root: Root) -> dict[str, GitPathStatus]:
    return get_status_snapshot(project_root)


def get_statuses_for_root(project_root: Root) -> dict[str, GitPathStatus]:
    return {path: status for path, status in get_status_snapshot(project_root).items()
            if status and status != "clean"}


def is_git_repository(project_root: Root) -> bool:
    return get_snapshot(project_root)["isRepository"]


def get_status(project_root: Root) -> GitStatus:
    snapshot = get_snapshot(project_root)
    return GitStatus(
        branch=snapshot["branch"] or "HEAD",
        detached=snapshot["detached"],
        ahead=_int_value(snapshot["ahead"]),
        behind=_int_value(snapshot["behind"]),
        staged=_string_list(snapshot["staged"]),
        unstaged=_string_list(snapshot["unstaged"]),
        untracked=_string_list(snapshot["untracked"]),
    )
