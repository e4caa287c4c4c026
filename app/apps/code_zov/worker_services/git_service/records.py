"""The git client's records: typed mappings that mirror the git service's replies (keys are its wire
names, in its order), the plain records handed to callers, and the path-status vocabulary."""

import os
from dataclasses import dataclass
from typing import Any, Literal, NotRequired, TypedDict, get_args

JsonObject = dict[str, Any]
Root = str | os.PathLike[str]  # a project root as callers give it

GitPathStatus = Literal[
    "clean", "modified", "staged", "staged_modified", "added", "deleted", "renamed", "conflict", "untracked", "ignored"
]
VALID_GIT_PATH_STATUSES: frozenset[str] = frozenset(get_args(GitPathStatus))


class GitHeadRef(TypedDict):
    full: str
    short: str


# One conflicted path by the stages the index holds of it; the three paths of a file both sides
# renamed apart are each "renamed_by_both", with its old name and each side's new one.
GitConflict = TypedDict("GitConflict", {"kind": str, "from": NotRequired[str], "ours": NotRequired[str],
                                        "theirs": NotRequired[str]})


class GitMergeInProgress(TypedDict):
    heads: list[str]
    message: str
    # Staged paths whose text still holds conflict markers.
    unresolved: list[str]


class GitSnapshot(TypedDict):
    dto: Literal["GitSnapshot"]
    version: int
    root: str
    projectPath: str
    projectGeneration: int | None
    isRepository: bool
    hasHead: bool
    branch: str | None
    detached: bool
    head: GitHeadRef | None
    ahead: int
    behind: int
    staged: list[str]
    unstaged: list[str]
    untracked: list[str]
    statuses: dict[str, GitPathStatus]
    merge: GitMergeInProgress | None
    conflicts: dict[str, GitConflict]


class GitMutationResult(TypedDict):
    dto: Literal["GitMutationResult"]
    version: int
    root: str
    operation: str
    ok: bool
    changedPaths: list[str]
    statusInvalidated: bool
    # What the operation, done, left undone (a merge's state a commit could not clear), or None.
    warning: str | None


class GitBranchItem(TypedDict):
    name: str
    current: bool
    remote: bool


class GitBranchList(TypedDict):
    dto: Literal["GitBranchList"]
    version: int
    root: str
    current: str | None
    branches: list[GitBranchItem]


class GitRemoteItem(TypedDict):
    name: str
    fetchUrl: str | None
    pushUrl: str | None


class GitRemoteList(TypedDict):
    dto: Literal["GitRemoteList"]
    version: int
    root: str
    remotes: list[GitRemoteItem]


class GitHistoryCommit(TypedDict):
    id: str
    short: str
    summary: str | None
    authorName: str | None
    authorEmail: str | None
    time: int


class GitHistoryResult(TypedDict):
    dto: Literal["GitHistoryResult"]
    version: int
    root: str
    projectGeneration: int | None
    commits: list[GitHistoryCommit]


class GitWorktreeChange(TypedDict):
    path: str
    code: str
    originalPath: str | None


class GitWorktreeChanges(TypedDict):
    dto: Literal["GitWorktreeChanges"]
    version: int
    root: str
    projectGeneration: int | None
    base: str
    isRepository: bool
    changes: list[GitWorktreeChange]
    truncated: bool


class GitCommitInfo(TypedDict):
    hash: str
    shortHash: str
    summary: str | None
    author: str | None
    date: str


class GitCommitInfoResult(TypedDict):
    dto: Literal["GitCommitInfoResult"]
    version: int
    root: str
    projectGeneration: int | None
    found: bool
    commit: GitCommitInfo | None


class GitPathIndex(TypedDict):
    dto: Literal["GitPathIndex"]
    version: int
    root: str
    projectGeneration: int | None
    isRepository: bool
    paths: list[str]
    source: str
    truncated: bool


class GitDiffHunkLine(TypedDict):
    type: str
    text: str


class GitDiffHunk(TypedDict):
    oldStart: int
    oldLines: int
    newStart: int
    newLines: int
    lines: list[GitDiffHunkLine]


class GitDiffHunksSummary(TypedDict):
    added: int
    deleted: int
    tracked: bool


class GitDiffHunks(TypedDict):
    dto: Literal["GitDiffHunks"]
    version: int
    root: str
    projectGeneration: int | None
    relativePath: str
    base: str
    hunks: list[GitDiffHunk]
    summary: GitDiffHunksSummary
    error: NotRequired[str]


class GitJobStarted(TypedDict):
    dto: Literal["GitJobStarted"]
    version: int
    jobId: str
    opId: str
    type: str
    operation: str
    root: str
    projectGeneration: int | None
    status: str
    message: str


class GitJobCancelResult(TypedDict):
    dto: Literal["GitJobCancelResult"]
    version: int
    jobId: str
    opId: str
    ok: bool
    status: str


class GitRestorePreview(TypedDict):
    path: str
    commit: str
    state: str
    staged: bool
    delete: bool


@dataclass
class GitBranches:
    current: str
    branches: list[str]


@dataclass
class GitStatus:
    branch: str
    detached: bool
    ahead: int
    behind: int
    staged: list[str]
    unstaged: list[str]
    untracked: list[str]


@dataclass
class GitCommit:
    hash: str
    short_hash: str
    summary: str
    author: str
    date: str


@dataclass
class GitChangeEntry:
    path: str
    code: str
    original_path: str | None = None


@dataclass
class GitSnapshotCacheEntry:
    snapshot: GitSnapshot
    dirty: bool
