/*
 * Holds the git functions used by the change views in one shared set, guarded by a mutex.
 * Installing replaces the whole set, and a reader gets its own copy in which each empty function
 * is filled with one that reports no repository. Callers can therefore call any of the four
 * without testing it first.
 */
#include "framework_services/changes/changes_git.hpp"

#include <mutex>

namespace zov::server::changes {
namespace {

std::mutex services_mutex;

// Gives out a reference to the shared set, so services_mutex must be held for as long as that
// reference is used.
ChangesGitServices& installed() {
  static ChangesGitServices services;
  return services;
}

GitFailure no_repository() { return {true, "NotRepository"}; }

}  // namespace

void install_changes_git_services(ChangesGitServices services) {
  std::lock_guard lock(services_mutex);
  installed() = std::move(services);
}

ChangesGitServices changes_git_services() {
  std::lock_guard lock(services_mutex);
  ChangesGitServices services = installed();
  // Without the git service there is no repository to compare.
  if (!services.commit_info) services.commit_info = [](const records::GitProviderRequest&) {
    return std::expected<std::optional<CommitSummary>, GitFailure>(std::unexpected(no_repository()));
  };
  if (!services.collect_worktree_changes) {
    services.collect_worktree_changes = [](const records::GitProviderRequest&, const std::atomic<bool>&,
                                           const std::function<bool(const ChangedFile&)>&) {
      return std::expected<ChangeCollection, GitFailure>(std::unexpected(no_repository()));
    };
  }
  if (!services.collect_path_changes) services.collect_path_changes = [](const records::GitProviderRequest&) {
    return std::expected<std::optional<ChangedFile>, GitFailure>(std::unexpected(no_repository()));
  };
  if (!services.diff_hunks) services.diff_hunks = [](const records::GitProviderRequest&) {
    return std::expected<DiffHunks, GitFailure>(std::unexpected(no_repository()));
  };
  return services;
}

}  // namespace zov::server::changes
