#pragma once
// Read queries over the working tree: its changes against a base (listed at once or streamed
// to a sink), one path's change, a file's text at a revision, and every tracked and untracked path.

#include <atomic>
#include <functional>
#include <optional>

#include "framework_services/git_provider/git_frame.hpp"

namespace zov::server::git {

// Takes each change before it is listed; false refuses it and ends the walk.
using ChangeSink = std::function<bool(const GitWorktreeChange&)>;

// The changes of the working tree against `base` (default "HEAD"), up to `limit`.
GitResult<GitWorktreeChanges> git_worktree_changes(const GitProviderRequest& request);

// The same walk, stoppable: a set `cancel` ends it quietly with what was found (`truncated`
// false); a refusing sink ends it with Git("comparison cancelled").
GitResult<GitWorktreeChanges> collect_worktree_changes(const GitProviderRequest& request,
                                                       const std::atomic<bool>& cancel, const ChangeSink& sink);

// The change of the one path of the request against `base`; none when it does not differ.
GitResult<std::optional<GitWorktreeChange>> collect_path_changes(const GitProviderRequest& request);

// The old path of a rename, unless it equals the entry's path.
std::optional<std::string> status_entry_original_path(const git_status_entry& entry);

// The file's text at `rev` (default "HEAD"), or as staged in the index when `cached` is set; a
// file above the pipe's frame limit makes the record refuse to be written.
GitResult<GitHeadBlobResult> git_head_blob(const GitProviderRequest& request);

GitResult<GitPathIndex> git_path_index(const GitProviderRequest& request);

}  // namespace zov::server::git
