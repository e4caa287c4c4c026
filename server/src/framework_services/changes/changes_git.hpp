#pragma once
// What the change views need of the git service: the commit a revision names, the changed files
// of a working tree (streamed to a callback as they are found), the change of one path, and the
// diff hunks of one file. The git service installs them once at start-up
// (install_changes_git_services); until then every project counts as no repository.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework_services/text_edits/git_texts.hpp"
#include "request_types/git_records.hpp"
#include "zov/core/json.hpp"

namespace zov::server::changes {

// A git service error as the change views report it.
struct GitFailure {
  bool not_repository = false;
  std::string debug_text;  // the error kind's name with its details, e.g. Git("comparison cancelled")
};

// One changed file: its path relative to the root, its status code ("??", "A", "M", "D", "R",
// "T", "U", "C") and the old path of a rename or copy.
struct ChangedFile {
  std::string path;
  std::string code;
  std::optional<std::string> original_path;
};

struct CommitSummary {
  std::string hash;        // 40 lower-case hexadecimal digits
  std::string short_hash;  // its first 7
  std::optional<std::string> summary;
};

struct ChangeCollection {
  bool is_repository = false;
  std::vector<ChangedFile> changes;  // in walk order
  bool truncated = false;
};

struct DiffHunks {
  std::vector<text_edits::DiffHunk> hunks;
  Json summary;  // the git service's summary record, as written
};

struct ChangesGitServices {
  // The commit `rev`, else `base`, else "HEAD" names; none when it names no commit.
  std::function<std::expected<std::optional<CommitSummary>, GitFailure>(const records::GitProviderRequest&)> commit_info;
  // The working tree's changes against `base` ("HEAD" when absent), at most `limit`; `each` sees
  // every change before it is recorded, and its false ends the walk with Git("comparison cancelled").
  std::function<std::expected<ChangeCollection, GitFailure>(const records::GitProviderRequest&,
                                                            const std::atomic<bool>& cancelled,
                                                            const std::function<bool(const ChangedFile&)>& each)>
      collect_worktree_changes;
  // The change of `relativePath` against `base`; none when it does not differ.
  std::function<std::expected<std::optional<ChangedFile>, GitFailure>(const records::GitProviderRequest&)>
      collect_path_changes;
  // The hunks of `relativePath` against `base`.
  std::function<std::expected<DiffHunks, GitFailure>(const records::GitProviderRequest&)> diff_hunks;
};

void install_changes_git_services(ChangesGitServices services);
ChangesGitServices changes_git_services();

}  // namespace zov::server::changes
