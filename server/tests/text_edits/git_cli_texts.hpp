#pragma once
// The git operations of hunk edits and change views served by git's command line, for tests on
// this branch until the git service serves them (libgit2 with the same diff settings).

#include "framework_services/text_edits/git_texts.hpp"

namespace zov::server::text_edits::testing {

// diff --no-index -U3 with the Myers algorithm and no indent heuristic (libgit2's defaults), and
// rev-parse, ls-tree and cat-file for a file in a commit. `home` is HOME for git.
GitTextServices git_cli_text_services(const std::string& home);

// Installs them for the life of the object.
class InstalledGitCli {
 public:
  explicit InstalledGitCli(const std::string& home) { install_git_text_services(git_cli_text_services(home)); }
  ~InstalledGitCli() { install_git_text_services({}); }
};

// Hunk headers and lines of a git diff output.
std::vector<PatchHunk> parse_unified_diff(std::string_view diff);

}  // namespace zov::server::text_edits::testing
