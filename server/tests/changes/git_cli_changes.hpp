#pragma once
// The change views' git operations served by git's command line, for tests on this branch until
// the git service serves them through libgit2.

#include "framework_services/changes/changes_git.hpp"
#include "framework_services/changes/history_watcher.hpp"
#include "git_cli_texts.hpp"

namespace zov::server::changes::testing {

ChangesGitServices git_cli_changes_services(const std::string& home);

// Installs them, and git's text operations, for the life of the object.
class InstalledChangesCli {
 public:
  explicit InstalledChangesCli(const std::string& home) : texts_(home) { install_changes_git_services(git_cli_changes_services(home)); }
  ~InstalledChangesCli() { install_changes_git_services({}); }

 private:
  text_edits::testing::InstalledGitCli texts_;
};

// The repository as the watcher needs it, read with rev-parse and symbolic-ref.
HistoryRepository history_repository(const std::string& home, const std::string& dir);

}  // namespace zov::server::changes::testing
