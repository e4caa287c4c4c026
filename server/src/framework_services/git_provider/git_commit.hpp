#pragma once
// Recording the index as a commit on HEAD, and the list of recent commits reachable from HEAD.

#include "framework_services/git_provider/git_frame.hpp"
#include "framework_services/git_provider/git_interrupt.hpp"

namespace zov::server::git {

// Used when the repository has no configured identity.
inline constexpr const char* kDefaultSignatureName = "ZOV";
inline constexpr const char* kDefaultSignatureEmail = "zov@localhost";

// Stages the named paths first (they stay staged when a later step fails; `interrupt` can stop the
// staging only), then commits the index with the trimmed message. During a merge the commit
// concludes it (HEAD and the merged commits its parents, the merge's state files removed); one
// with conflicts left is refused and the merge stays.
GitResult<GitMutationResult> git_commit(const GitProviderRequest& request, const GitInterrupt& interrupt = {});

// Up to `limit` (default 100, at most 500) commits from HEAD, newest first, optionally only
// those that change one path.
GitResult<GitHistoryResult> git_history(const GitProviderRequest& request);

// HEAD's commit, or none.
CommitHandle head_commit(git_repository* repo);

}  // namespace zov::server::git
