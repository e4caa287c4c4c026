#pragma once
// Branches and remotes: list, create, check out; list and add remotes.

#include "framework_services/git_provider/git_frame.hpp"

namespace zov::server::git {

GitResult<GitBranchList> git_branch_list(const GitProviderRequest& request);
// Creates `name` at `target` (default HEAD); HEAD does not move.
GitResult<GitMutationResult> git_branch_create(const GitProviderRequest& request);
// Checks out without overwriting uncommitted work: untouched changes carry over, a conflicting
// one fails and nothing moves. Then moves HEAD to the branch, or detaches it.
GitResult<GitMutationResult> git_branch_checkout(const GitProviderRequest& request);
GitResult<GitRemoteList> git_remote_list(const GitProviderRequest& request);
GitResult<GitMutationResult> git_remote_add(const GitProviderRequest& request);

}  // namespace zov::server::git
