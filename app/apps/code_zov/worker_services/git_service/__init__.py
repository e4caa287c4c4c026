"""The code app's client of the server's git service (`service.git`): every operation is one or a
few blocking pipe requests whose replies are read into fixed records. The operations are synchronous
because worker threads rely on that; a coroutine calls them through `asyncio.to_thread`, since a call
on the loop thread holds the whole loop for the round trip."""

from app.apps.code_zov.worker_services.git_service.calls import _call_git_provider, _git_log, new_git_job_op_id
from app.apps.code_zov.worker_services.git_service.coercion import (
    _as_object,
    _dedupe_paths,
    _head_ref,
    _int_value,
    _normalized_paths,
    _optional_int,
    _optional_str,
    _required_string,
    _string_list,
    _typed_status_map,
)
from app.apps.code_zov.worker_services.git_service.history import (
    _coerce_commit_info,
    _coerce_history,
    get_commit_info,
    get_commits,
    get_commits_for_path,
    get_head_history_commit,
)
from app.apps.code_zov.worker_services.git_service.mutations import (
    _coerce_branch_list,
    _coerce_mutation,
    _coerce_remote_list,
    add_remote,
    checkout_branch,
    commit_changes,
    commit_index,
    create_branch,
    fetch_remote,
    get_origin_url,
    get_remote_list,
    init_repository,
    list_branches,
    pull_changes,
    push_changes,
    reset_hard,
    stage_all,
    stage_paths,
    unstage_all,
    unstage_paths,
    without_password,
)
from app.apps.code_zov.worker_services.git_service.reads import (
    _coerce_diff_hunks,
    _coerce_path_index,
    _coerce_worktree_changes,
    get_diff_hunks,
    get_path_index,
    get_worktree_changes,
    read_head_blob_text,
    read_index_blob_text,
)
from app.apps.code_zov.worker_services.git_service.records import (
    VALID_GIT_PATH_STATUSES,
    GitBranches,
    GitBranchItem,
    GitBranchList,
    GitChangeEntry,
    GitCommit,
    GitCommitInfo,
    GitCommitInfoResult,
    GitDiffHunk,
    GitDiffHunkLine,
    GitDiffHunks,
    GitDiffHunksSummary,
    GitHeadRef,
    GitHistoryCommit,
    GitHistoryResult,
    GitJobCancelResult,
    GitJobStarted,
    GitMutationResult,
    GitPathIndex,
    GitPathStatus,
    GitRemoteItem,
    GitRemoteList,
    GitRestorePreview,
    GitSnapshot,
    GitSnapshotCacheEntry,
    GitStatus,
    GitWorktreeChange,
    GitWorktreeChanges,
    JsonObject,
)
from app.apps.code_zov.worker_services.git_service.restore_jobs import (
    _coerce_job_cancel_result,
    _coerce_job_started,
    apply_guarded_restore,
    cancel_git_job,
    preview_restore,
    restore_path,
    start_clone_job,
    start_pull_job,
    start_push_job,
)
from app.apps.code_zov.worker_services.git_service.snapshot import (
    _coerce_snapshot,
    get_snapshot,
    get_status,
    get_status_snapshot,
    get_statuses_for_root,
    is_git_repository,
    refresh_status_snapshot,
)
from app.apps.code_zov.worker_services.git_service.snapshot_cache import (
    _SNAPSHOT_CACHE,
    _SNAPSHOT_CACHE_LOCK,
    _snapshot_cache_key,
    get_cached_snapshot,
    get_cached_statuses,
    mark_status_cache_dirty,
)

