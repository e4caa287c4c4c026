"""Branches, remotes, fetch and the changes of the index and the working tree. Bad arguments are
refused before anything is sent; the index operations answer with the status read after the change."""

from collections.abc import Sequence
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from app.apps.code_zov.worker_services.git_service.calls import _call_git_provider
from app.apps.code_zov.worker_services.git_service.coercion import (
    _checked_operation,
    _dedupe_paths,
    _flag,
    _normalized_paths,
    _object_items,
    _optional_str,
    _reply_of,
    _required_string,
    _string_list,
    _version,
)
from app.apps.code_zov.worker_services.git_service.records import (
    GitBranches,
    GitBranchItem,
    GitBranchList,
    GitMutationResult,
    GitRemoteItem,
    GitRemoteList,
    GitStatus,
    Root,
)
from app.apps.code_zov.worker_services.git_service.snapshot import get_snapshot, get_status

FETCH_TIMEOUT_SECONDS = 115


def _coerce_mutation(value: Any, *, expected_operation: str) -> GitMutationResult:
    reply = _reply_of(value, "GitMutationResult", "service.git returned unexpected GitMutationResult DTO")
    _checked_operation(reply, "GitMutationResult", expected_operation)
    if not _flag(reply, "ok"):
        raise RuntimeError(f"service.git {expected_operation} did not complete")
    version = _version(reply)
    return GitMutationResult(
        dto="GitMutationResult",
        version=version,
        root=_required_string(reply.get("root"), "service.git returned invalid mutation root"),
        operation=expected_operation,
        ok=True,
        changedPaths=_string_list(reply.get("changedPaths")),
        statusInvalidated=_flag(reply, "statusInvalidated"),
        warning=_optional_str(reply.get("warning")),
    )


def _mutate(method: str, project_root: Root, params: dict[str, Any], **call: Any) -> GitMutationResult:
    reply = _call_git_provider(f"git.{method}", project_root, params, **call)
    return _coerce_mutation(reply, expected_operation=method)


def _coerce_branch_list(value: Any) -> GitBranchList:
    reply = _reply_of(value, "GitBranchList", "service.git returned unexpected GitBranchList DTO")
    branches: list[GitBranchItem] = []
    for branch in _object_items(reply.get("branches")):
        name = _optional_str(branch.get("name"))
        if name is not None:
            branches.append(GitBranchItem(name=name, current=_flag(branch, "current"), remote=_flag(branch, "remote")))
    return GitBranchList(
        dto="GitBranchList",
        version=_version(reply),
        root=_required_string(reply.get("root"), "service.git returned invalid branch root"),
        current=_optional_str(reply.get("current")),
        branches=branches,
    )


def _coerce_remote_list(value: Any) -> GitRemoteList:
    reply = _reply_of(value, "GitRemoteList", "service.git returned unexpected GitRemoteList DTO")
    remotes: list[GitRemoteItem] = []
    for remote in _object_items(reply.get("remotes")):
        name = _optional_str(remote.get("name"))
        if name is not None:
            remotes.append(GitRemoteItem(name=name, fetchUrl=_optional_str(remote.get("fetchUrl")),
                                         pushUrl=_optional_str(remote.get("pushUrl"))))
    return GitRemoteList(
        dto="GitRemoteList",
        version=_version(reply),
        root=_required_string(reply.get("root"), "service.git returned invalid remote root"),
        remotes=remotes,
    )


def list_branches(project_root: Root) -> GitBranches:
    listing = _coerce_branch_list(_call_git_provider("git.branchList", project_root, {}))
    return GitBranches(current=listing["current"] or "HEAD", branches=[item["name"] for item in listing["branches"]])


def _branch_name(name: str) -> str:
    stripped = name.strip()
    if not stripped:
        raise RuntimeError("Branch name required")
    return stripped


def checkout_branch(project_root: Root, name: str) -> GitBranches:
    branch = _branch_name(name)
    _mutate("branchCheckout", project_root, {"name": branch})
    return list_branches(project_root)


def create_branch(project_root: Root, name: str) -> GitBranches:
    branch = _branch_name(name)
    _mutate("branchCreate", project_root, {"name": branch})
    _mutate("branchCheckout", project_root, {"name": branch})
    return list_branches(project_root)


def get_remote_list(project_root: Root) -> GitRemoteList:
    return _coerce_remote_list(_call_git_provider("git.remoteList", project_root, {}))


def get_origin_url(project_root: Root) -> str | None:
    for remote in get_remote_list(project_root)["remotes"]:
        if remote["name"] == "origin":
            return remote["fetchUrl"] or remote["pushUrl"]
    return None


def without_password(url: str | None) -> str | None:
    """A remote's URL as it may be shown or kept outside git's own configuration: a password written
    into it is left out."""
    if not url:
        return url
    try:
        parts = urlsplit(url)
    except ValueError:
        return url
    userinfo, at, host = parts.netloc.rpartition("@")
    if not at or ":" not in userinfo:
        return url
    user = userinfo.split(":", 1)[0]
    return urlunsplit((parts.scheme, f"{user}@{host}", parts.path, parts.query, parts.fragment))


def add_remote(project_root: Root, name: str, url: str) -> None:
    name, url = name.strip(), url.strip()
    if not name or not url:
        raise RuntimeError("Name and URL required")
    _mutate("remoteAdd", project_root, {"name": name, "url": url})


def fetch_remote(project_root: Root, remote: str = "origin") -> None:
    _mutate("fetch", project_root, {"remote": remote}, timeout_seconds=FETCH_TIMEOUT_SECONDS)


def stage_paths(project_root: Root, paths: Sequence[str]) -> GitStatus:
    return _change_index("stage", project_root, paths)


def unstage_paths(project_root: Root, paths: Sequence[str]) -> GitStatus:
    return _change_index("unstage", project_root, paths)


def _change_index(operation: str, project_root: Root, paths: Sequence[str]) -> GitStatus:
    normalized = _normalized_paths(paths)
    if normalized:
        _mutate(operation, project_root, {"paths": normalized})
    return get_status(project_root)


def stage_all(project_root: Root) -> GitStatus:
    status = get_status(project_root)
    paths = _dedupe_paths([*status.unstaged, *status.untracked])
    return stage_paths(project_root, paths) if paths else status


def unstage_all(project_root: Root) -> GitStatus:
    status = get_status(project_root)
    return unstage_paths(project_root, status.staged) if status.staged else status


def commit_changes(project_root: Root, message: str, amend: bool = False) -> GitStatus:
    commit_index(project_root, message, amend)
    return get_status(project_root)


def commit_index(project_root: Root, message: str, amend: bool = False) -> str | None:
    """Commits the index; answers what the commit, made, left undone (a merge's state it could not clear)."""
    if amend:
        raise RuntimeError("service.git git.commit does not support amend yet")
    snapshot = get_snapshot(project_root)
    # A merge is concluded by its commit even when its result changes nothing against HEAD.
    if not snapshot["staged"] and snapshot["merge"] is None:
        raise RuntimeError("No staged changes to commit")
    return _mutate("commit", project_root, {"message": message})["warning"]


def reset_hard(project_root: Root, commit: str = "HEAD") -> GitStatus:
    _mutate("resetHard", project_root, {"target": commit.strip() or "HEAD"})
    return get_status(project_root)


def init_repository(project_root: Root) -> GitStatus:
    _mutate("init", project_root, {})
    return get_status(project_root)


def push_changes(project_root: Root, remote: str | None = None, branch: str | None = None,
                 force: bool = False) -> GitStatus:
    return _exchange("push", project_root, remote, branch, unsupported="force" if force else None)


def pull_changes(project_root: Root, remote: str | None = None, branch: str | None = None,
                 rebase: bool = False) -> GitStatus:
    return _exchange("pull", project_root, remote, branch, unsupported="rebase" if rebase else None)


def _exchange(operation: str, project_root: Root, remote: str | None, branch: str | None, *,
              unsupported: str | None) -> GitStatus:
    if unsupported is not None:
        raise RuntimeError(f"service.git git.{operation} does not support {unsupported} yet")
    params = {}
    if remote:
        params["remote"] = remote
    if branch:
        params["branch"] = branch
    _mutate(operation, project_root, params)
    return get_status(project_root)
