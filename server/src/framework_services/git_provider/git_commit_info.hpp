#pragma once
// One commit described, the repository around a path summarised for the HTTP route, and
// repository creation.

#include <optional>
#include <string>

#include "framework_services/git_provider/git_frame.hpp"

namespace zov::server::git {

// The commit of `rev`, else `base`, else HEAD; `found` false when it names no commit.
GitResult<GitCommitInfoResult> git_commit_info(const GitProviderRequest& request);

// The repository around `path` (a file's directory); none when no path was given.
std::optional<GitSummary> git_summary(const std::optional<std::string>& path);

GitResult<GitMutationResult> git_init(const GitProviderRequest& request);

// Seconds since the epoch followed by the UTC offset: "86400+01:00", "-05:00", "+00:00".
std::string commit_date_text(std::int64_t seconds, int offset_minutes);

}  // namespace zov::server::git
