/*
 * Runs /usr/bin/git in child processes to answer two questions: how two texts differ, and what a
 * file held in a commit. Each answer comes from a lambda that keeps its own copy of the home path,
 * so it outlives the caller's string. The diff lambda writes both texts to a temporary tree and
 * hands git's output to the parser. The commit lambda runs a chain of commands in which each step
 * supplies the next, and returns early with a kind that tells which step failed.
 */
#include "git_cli_texts.hpp"

#include <charconv>

#include "temp_tree.hpp"

namespace zov::server::text_edits::testing {
namespace {

zov::testing::ProcessResult git_in(const std::string& home, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return zov::testing::run_process(argv, zov::testing::isolated_env(home));
}

std::uint32_t number(std::string_view text) {
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// "-12,3" or "-12" (one line).
void range(std::string_view text, std::uint32_t& start, std::uint32_t& lines) {
  text.remove_prefix(1);
  const auto comma = text.find(',');
  start = number(text.substr(0, comma));
  lines = comma == std::string_view::npos ? 1 : number(text.substr(comma + 1));
}

}  // namespace

std::vector<PatchHunk> parse_unified_diff(std::string_view diff) {
  std::vector<PatchHunk> hunks;
  // Until the first "@@ " line, the "--- old" and "+++ new" headers must be skipped, or they would
  // pass for removed and added lines.
  bool in_hunks = false;
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    // The newline stays in the line, so a last line without one can still be told apart.
    std::string_view line = diff.substr(0, end == std::string_view::npos ? diff.size() : end + 1);
    diff.remove_prefix(line.size());
    if (line.starts_with("@@ ")) {
      in_hunks = true;
      PatchHunk hunk;
      const auto plus = line.find(" +");
      range(line.substr(3, plus - 3), hunk.old_start, hunk.old_lines);
      // In "@@ -1,3 +1,4 @@" plus is 7, so the old range is the 4 characters from 3 and the new
      // range the 4 from 8.
      range(line.substr(plus + 1, line.find(" @@", plus) - plus - 1), hunk.new_start, hunk.new_lines);
      hunks.push_back(std::move(hunk));
    } else if (in_hunks && !line.empty()) {
      const char origin = line.front() == '\\' ? '=' : line.front();
      hunks.back().lines.push_back({origin, std::string(line.substr(1))});
    }
  }
  return hunks;
}

GitTextServices git_cli_text_services(const std::string& home) {
  GitTextServices services;
  services.diff_texts = [home](std::string_view old_text, std::string_view new_text)
      -> std::expected<std::vector<PatchHunk>, std::string> {
    zov::testing::TempTree files;
    files.file("old", old_text);
    files.file("new", new_text);
    const auto result = git_in(home, files.root(),
                               {"-c", "diff.indentHeuristic=false", "diff", "--no-index", "--no-color", "--no-ext-diff",
                                "--diff-algorithm=myers", "-U3", "--", "old", "new"});
    // With --no-index git exits with 1 when the texts differ, so only higher codes are failures.
    if (result.exit_code > 1) return std::unexpected("git diff failed");
    return parse_unified_diff(result.output);
  };
  services.commit_file = [home](const std::filesystem::path& root, const std::filesystem::path& file,
                                std::string_view commit) {
    using Kind = CommitFileVersion::Kind;
    auto top = git_in(home, root, {"rev-parse", "--show-toplevel"});
    if (top.exit_code != 0 || top.output.empty()) return CommitFileVersion{Kind::bad_path, {}};
    top.output.pop_back();
    const std::string work_tree = std::filesystem::canonical(top.output).string();
    const std::string full = file.string();
    // The added slash keeps "/w/repo2/f" from counting as inside "/w/repo".
    if (!full.starts_with(work_tree + "/")) return CommitFileVersion{Kind::bad_path, {}};
    const std::string relative = full.substr(work_tree.size() + 1);
    if (git_in(home, work_tree, {"cat-file", "-e", std::string(commit) + "^{commit}"}).exit_code != 0) {
      return CommitFileVersion{Kind::bad_commit, {}};
    }
    const auto listed = git_in(home, work_tree, {"ls-tree", "-z", std::string(commit), "--", relative});
    if (listed.output.empty()) return CommitFileVersion{Kind::absent, {}};
    // "<mode> <type> <oid>\t<path>"
    const std::string mode = listed.output.substr(0, 6);
    // Links, directories and submodules have other modes and end here.
    if (mode != "100644" && mode != "100755") return CommitFileVersion{Kind::bad_path, {}};
    // The search from 7 skips the space after the mode: in "100644 blob <oid>" it finds the one at
    // 11, and the id's 40 digits start at 12.
    const std::string oid = listed.output.substr(listed.output.find(' ', 7) + 1, 40);
    const auto blob = git_in(home, work_tree, {"cat-file", "blob", oid});
    if (blob.exit_code != 0) return CommitFileVersion{Kind::bad_path, {}};
    return CommitFileVersion{Kind::found, blob.output};
  };
  return services;
}

}  // namespace zov::server::text_edits::testing
