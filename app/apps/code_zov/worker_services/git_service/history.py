"""Recent commits of a repository or of one path, and the commit behind a ref."""

from typing import Any

from app.apps.code_zov.worker_services.git_service.calls import _call_git_provider
from app.apps.code_zov.worker_services.git_service.coercion import (
    SHORT_ID_LENGTH,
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
    _version,
)
from app.apps.code_zov.worker_services.git_service.records import (
    GitCommit,
    GitCommitInfo,
    GitCommitInfoResult,
    GitHistoryCommit,
    GitHistoryResult,
    Root,
)


def get_commits(project_root: Root, limit: int = 50) -> list[GitCommit]:
    return _commits(_call_git_provider("git.history", project_root, {"limit": max(limit, 1)}))


def get_commits_for_path(project_root: Root, path: str, limit: int = 20) -> list[GitCommit]:
    relative = _normalized_path(path)
    if not relative:
        return []
    return _commits(_call_git_provider("git.history", project_root, {"limit": max(limit, 1), "path": relative}))


def get_head_history_commit(project_root: Root) -> GitHistoryCommit | None:
    """HEAD's commit as the history lists it, its author's e-mail address included."""
    commits = _coerce_history(_call_git_provider("git.history", project_root, {"limit": 1}))["commits"]
    return commits[0] if commits else None


def get_commit_info(project_root: Root, ref: str = "HEAD") -> GitCommit | None:
    reply = _call_git_provider("git.commitInfo.get", project_root, {"rev": _base_ref(ref)})
    commit = _coerce_commit_info(reply)["commit"]
    if commit is None:
        return None
    return GitCommit(hash=commit["hash"], short_hash=commit["shortHash"], summary=commit["summary"] or "",
                     author=commit["author"] or "", date=commit["date"])


def _commits(reply: Any) -> list[GitCommit]:
    return [GitCommit(hash=commit["id"], short_hash=commit["short"], summary=commit["summary"] or "",
                      author=commit["authorName"] or "", date=str(commit["time"]))
            for commit in _coerce_history(reply)["commits"]]


def _coerce_history(value: Any) -> GitHistoryResult:
    reply = _reply_of(value, "GitHistoryResult", "service.git returned unexpected GitHistoryResult DTO")
    commits: list[GitHistoryCommit] = []
    for commit in _object_items(reply.get("commits")):
        commit_id = _optional_str(commit.get("id"))
        if commit_id is None:
            continue
        commits.append(GitHistoryCommit(
            id=commit_id,
            short=_optional_str(commit.get("short")) or commit_id[:SHORT_ID_LENGTH],
            summary=_optional_str(commit.get("summary")),
            authorName=_optional_str(commit.get("authorName")),
            authorEmail=_optional_str(commit.get("authorEmail")),
            time=_int_value(commit.get("time")),
        ))
    return GitHistoryResult(
        dto="GitHistoryResult",
        version=_version(reply),
        root=_required_string(reply.get("root"), "service.git returned invalid history root"),
        projectGeneration=_optional_int(reply.get("projectGeneration")),
        commits=commits,
    )


def _coerce_commit_info(value: Any) -> GitCommitInfoResult:
    reply = _reply_of(value, "GitCommitInfoResult", "service.git returned unexpected GitCommitInfoResult DTO")
    commit = _as_object(reply.get("commit"))
    commit_hash = _optional_str(commit.get("hash"))
    found = _flag(reply, "found")
    info = None
    if found and commit_hash is not None:
        info = GitCommitInfo(
            hash=commit_hash,
            shortHash=_optional_str(commit.get("shortHash")) or commit_hash[:SHORT_ID_LENGTH],
            summary=_optional_str(commit.get("summary")),
            author=_optional_str(commit.get("author")),
            date=_optional_str(commit.get("date")) or "",
        )
    return GitCommitInfoResult(
        dto="GitCommitInfoResult",
        version=_version(reply),
        root=_required_string(reply.get("root"), "service.git returned invalid commit info root"),
        projectGeneration=_optional_int(reply.get("projectGeneration")),
        found=found,
        commit=info,
    )
