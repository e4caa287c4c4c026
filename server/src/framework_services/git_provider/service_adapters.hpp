#pragma once
// The git service behind the hooks of its neighbours: the patches and commit files of hunk edits,
// the commits, worktree walks and diffs of the change views, git's global excludes file for the
// searches, and the reference watcher of the history sessions.

#include <optional>
#include <string>

#include "framework_services/changes/changes_git.hpp"
#include "framework_services/history/history_sessions.hpp"
#include "framework_services/text_edits/git_texts.hpp"

namespace zov::server::git {

text_edits::GitTextServices git_text_services();
changes::ChangesGitServices changes_git_services();

// core.excludesFile from git's configuration (~ expanded), else git's default file.
std::optional<std::string> global_excludes_file();

// Installs the three above in the services that use them; once at start-up.
void install_git_service_adapters();

// Watches a history session's repository with the change views' watcher.
history::WatchHistoryRefs history_ref_watcher();

}  // namespace zov::server::git
