#pragma once
// Talking to other repositories: fetch, fast-forward-only pull, push that never forces, clone.
// libgit2 1.5 fetches whole histories: `depth` is not honoured.

#include "framework_services/git_provider/git_frame.hpp"
#include "framework_services/git_provider/remote/git_progress.hpp"

namespace zov::server::git {

GitResult<GitMutationResult> git_fetch(const GitProviderRequest& request, GitProgressSink& sink);
GitResult<GitMutationResult> git_pull(const GitProviderRequest& request, GitProgressSink& sink);
GitResult<GitMutationResult> git_push(const GitProviderRequest& request, GitProgressSink& sink);
GitResult<GitMutationResult> git_clone(const GitProviderRequest& request, GitProgressSink& sink);

// Moves `branch` and HEAD to `target` when nothing local is in the way: the target's files are
// checked out first without overwriting local work, then the branch moves only if it still
// points where HEAD does.
GitResult<void> fast_forward_branch(git_repository* repo, const std::string& branch, const git_oid& target);

}  // namespace zov::server::git
