#pragma once
// How files differ from a base revision: structured hunks of one file, patch texts of many.
// Whole-file changes (untracked, deleted) and bodies holding a line over 8 KiB are withheld.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/git_provider/git_frame.hpp"

namespace zov::server::git {

inline constexpr std::size_t kDiffLineByteLimit = 8192;

// Request paths match literally (no glob patterns); a directory still covers its files.
GitResult<DiffHandle> build_worktree_diff(git_repository* repo, std::string_view base, bool cached,
                                          const std::optional<std::vector<std::string>>& paths);

// "added", "deleted", "modified", "renamed", "ignored", "untracked" or "conflict".
std::string diff_file_status(::git_diff* diff, std::string_view path);

GitDiffHunksSummary diff_hunks_summary(std::uint64_t added, std::uint64_t deleted, bool tracked, std::string status,
                                       std::optional<DiffSuppression> suppression);

GitResult<GitDiffHunks> git_diff_hunks(const GitProviderRequest& request);
GitResult<GitDiffResult> git_diff(const GitProviderRequest& request);

}  // namespace zov::server::git
