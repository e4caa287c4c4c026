#pragma once
// Changes to the index and the working tree: stage, unstage, the guarded two-step restore of
// one file, the plain restore, and the hard reset.

#include "framework_services/git_provider/git_frame.hpp"
#include "framework_services/git_provider/git_interrupt.hpp"

namespace zov::server::git {

inline constexpr std::uint64_t kGuardedRestoreByteLimit = 33'554'432;

// Stages the paths (a directory: what changed below it) in one walk of the working tree, and writes
// the index once at the end; when `interrupt` stops it first, the index on disk stays as it was.
GitResult<GitMutationResult> git_stage(const GitProviderRequest& request, const GitInterrupt& interrupt = {});
GitResult<GitMutationResult> git_unstage(const GitProviderRequest& request);

// The preview of `git.restore.preview`: checks the file can be restored safely and fingerprints
// HEAD, the target commit, the file's index entries and the file on disk into `state`.
GitResult<GitRestorePreview> guarded_restore(const GitProviderRequest& request);
// A fresh preview whose `state` must equal `expectedRestoreState`.
GitResult<GitRestorePreview> check_restore_state(const GitProviderRequest& request);

GitResult<GitMutationResult> restore_file(const GitProviderRequest& request);
GitResult<GitMutationResult> git_reset_hard(const GitProviderRequest& request);

// One file's status flags; a file libgit2 does not know gives none.
GitResult<unsigned int> status_or_empty(git_repository* repo, const std::string& path);

}  // namespace zov::server::git
