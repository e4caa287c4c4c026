/*
 * Serves the change views' git operations by running the git command afresh for each request and
 * turning its output into the service's types. The callbacks hold a copy of the home path and no
 * other state, so a result always reflects the repository at the time of the call. The worktree
 * listing and the single-path lookup share status_changes, while hunks come from a parsed unified
 * diff. The repository description for the history watcher is built separately, from the same
 * command helper.
 */
#include "git_cli_changes.hpp"

#include "temp_tree.hpp"

namespace zov::server::changes::testing {
namespace {

using zov::testing::run_process;

// Runs git with dir as its working directory and an environment made from home. Relative paths in
// args are therefore relative to dir, which the --no-index diff below depends on.
zov::testing::ProcessResult git_in(const std::string& home, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, zov::testing::isolated_env(home));
}

// Git ends its one-line answers with a newline, which would otherwise end up inside hashes and
// paths. Only newlines are removed, so trailing blanks in a subject stay.
std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Only the exit status counts; the printed true or false is not read.
bool in_repository(const std::string& home, const std::string& root) {
  return git_in(home, root, {"rev-parse", "--is-inside-work-tree"}).exit_code == 0;
}

GitFailure not_repository() { return {true, "NotRepository"}; }

// One porcelain status entry as the git service codes it.
ChangedFile from_status(std::string_view xy, std::string path, std::optional<std::string> original) {
  // The order of the tests decides the code. Conflicts come first, because "AU" or "DD" would
  // otherwise pass for an addition or a deletion. After that the staged letter R, C or A wins over
  // a deletion in the work tree, so "AD" gives "A", and whatever matches nothing stays "M".
  std::string code = "M";
  if (xy == "??") code = "??";
  else if (xy.find('U') != std::string_view::npos || xy == "AA" || xy == "DD") code = "U";
  else if (xy[0] == 'R') code = "R";
  else if (xy[0] == 'C') code = "C";
  else if (xy[0] == 'A') code = "A";
  else if (xy[0] == 'D' || xy[1] == 'D') code = "D";
  else if (xy[0] == 'T' || xy[1] == 'T') code = "T";
  return {std::move(path), code, std::move(original)};
}

// Lists tracked changes first and untracked files after them, in both branches. HEAD goes through
// git status, which also works before the first commit, when HEAD names no commit to diff against.
// An empty pathspec means the whole tree.
std::vector<ChangedFile> status_changes(const std::string& home, const std::string& root, const std::string& base,
                                        const std::vector<std::string>& pathspec) {
  std::vector<ChangedFile> out;
  if (base == "HEAD") {
    // With -z the paths arrive unquoted and end in NUL, so blanks and newlines in names survive.
    // --untracked-files=all names each file in a new directory instead of the directory alone.
    std::vector<std::string> args{"status", "--porcelain=v1", "-z", "--untracked-files=all", "--"};
    args.insert(args.end(), pathspec.begin(), pathspec.end());
    const auto entries = zov::testing::split(git_in(home, root, args).output, '\0');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The shortest real entry is two status letters, a blank and a one-letter path, four
      // characters in all.
      if (entries[i].size() < 4) continue;
      // "XY <path>", and for a rename or copy the old path as the next entry.
      const std::string xy = entries[i].substr(0, 2);
      std::string path = entries[i].substr(3);
      std::optional<std::string> original;
      // Advancing i consumes the old path, which would otherwise be read as a status entry of its
      // own.
      if ((xy[0] == 'R' || xy[0] == 'C') && i + 1 < entries.size()) original = entries[++i];
      out.push_back(from_status(xy, std::move(path), original));
    }
    return out;
  }
  std::vector<std::string> args{"diff", "--name-status", "-z", "-M", base, "--"};
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  const auto entries = zov::testing::split(git_in(home, root, args).output, '\0');
  // Here status and path are separate fields. A rename takes three, such as "R100", "old.txt",
  // "new.txt", with the old path first, the reverse of git status. The score after the letter is
  // dropped.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const std::string status = entries[i];
    if (status.empty()) continue;
    if (status[0] == 'R' || status[0] == 'C') {
      out.push_back({entries[i + 2], std::string(1, status[0]), entries[i + 1]});
      i += 2;
    } else {
      out.push_back({entries[i + 1], status.substr(0, 1), std::nullopt});
      i += 1;
    }
  }
  // git diff says nothing about untracked files, so they are fetched separately, leaving out
  // ignored ones as git status does.
  std::vector<std::string> untracked{"ls-files", "--others", "--exclude-standard", "-z", "--"};
  untracked.insert(untracked.end(), pathspec.begin(), pathspec.end());
  for (const auto& path : zov::testing::split(git_in(home, root, untracked).output, '\0')) out.push_back({path, "??", {}});
  return out;
}

}  // namespace

ChangesGitServices git_cli_changes_services(const std::string& home) {
  ChangesGitServices services;
  services.commit_info = [home](const records::GitProviderRequest& request)
      -> std::expected<std::optional<CommitSummary>, GitFailure> {
    const std::string root = request.root.value_or("");
    if (!in_repository(home, root)) return std::unexpected(not_repository());
    // An explicit rev wins over base, and base over HEAD.
    const std::string rev = request.rev.value_or(request.base.value_or("HEAD"));
    // The ^{commit} suffix follows an annotated tag to its commit and refuses a blob or tree. A
    // name that doesn't resolve, such as HEAD before the first commit, gives an empty optional and
    // not a failure.
    const auto hash = git_in(home, root, {"rev-parse", "--verify", "-q", rev + "^{commit}"});
    if (hash.exit_code != 0) return std::optional<CommitSummary>();
    const std::string id = chomp(hash.output);
    const std::string subject = chomp(git_in(home, root, {"log", "-1", "--format=%s", id}).output);
    // The short form is always the first seven characters, without asking git for a unique
    // abbreviation.
    return std::optional<CommitSummary>(CommitSummary{id, id.substr(0, 7), subject});
  };
  services.collect_worktree_changes = [home](const records::GitProviderRequest& request, const std::atomic<bool>& cancelled,
                                             const std::function<bool(const ChangedFile&)>& each)
      -> std::expected<ChangeCollection, GitFailure> {
    const std::string root = request.root.value_or("");
    // Outside a repository this returns a default collection, where commit_info returns a failure.
    if (!in_repository(home, root)) return ChangeCollection{};
    // No limit means 20000, and a larger wish is capped: 500000 becomes 100000.
    const std::uint64_t limit = std::min<std::uint64_t>(request.limit.value_or(20000), 100000);
    ChangeCollection out{true, {}, false};
    // The whole list is read before the first change is handed out, so cancelling stops the loop
    // below but not the git command.
    const auto all = status_changes(home, root, request.base.value_or("HEAD"), {});
    for (const auto& change : all) {
      // Cancelling returns the changes passed on so far as a normal result, without marking it
      // truncated.
      if (cancelled.load()) break;
      // The limit is tested before adding, so truncated means that at least one change was left
      // out. With a limit of 2, two changes are a complete result and a third sets the flag.
      if (out.changes.size() >= limit) {
        out.truncated = true;
        break;
      }
      // A consumer that returns false turns the whole call into a failure, and the changes already
      // collected are discarded.
      if (!each(change)) return std::unexpected(GitFailure{false, "Git(\"comparison cancelled\")"});
      out.changes.push_back(change);
    }
    return out;
  };
  services.collect_path_changes = [home](const records::GitProviderRequest& request)
      -> std::expected<std::optional<ChangedFile>, GitFailure> {
    const std::string root = request.root.value_or("");
    if (!in_repository(home, root)) return std::optional<ChangedFile>();
    const std::string path = request.relative_path.value_or(request.path.value_or(""));
    // The literal prefix makes characters such as * and [ in a file name stand for themselves.
    const auto found = status_changes(home, root, request.base.value_or("HEAD"), {":(literal)" + path});
    for (const auto& change : found) {
      // A pathspec that names a directory also matches the files below it, hence the exact
      // comparison. A rename is reported as a plain "M" and without its old path.
      if (change.path == path) return std::optional<ChangedFile>(ChangedFile{change.path, change.code == "R" ? "M" : change.code, {}});
    }
    return std::optional<ChangedFile>();
  };
  services.diff_hunks = [home](const records::GitProviderRequest& request) -> std::expected<DiffHunks, GitFailure> {
    const std::string root = request.root.value_or("");
    const std::string path = request.relative_path.value_or("");
    const std::string base = request.base.value_or("HEAD");
    auto tracked = git_in(home, root, {"ls-files", "--error-unmatch", "--", path});
    zov::testing::ProcessResult diff;
    // A file counts as known if it is in the index or in the base commit; the second test catches
    // one already removed from the index. Anything else is compared with /dev/null, so all its
    // lines show as added.
    if (tracked.exit_code == 0 || git_in(home, root, {"cat-file", "-e", base + ":" + path}).exit_code == 0) {
      // Turning the indent heuristic off keeps git from shifting hunk edges to suit the
      // indentation.
      diff = git_in(home, root, {"-c", "diff.indentHeuristic=false", "diff", "-U3", base, "--", path});
    } else {
      diff = git_in(home, root, {"-c", "diff.indentHeuristic=false", "diff", "--no-index", "-U3", "/dev/null", path});
    }
    // With --no-index git exits with 1 when the files differ, which is the normal case here, so
    // only higher codes are failures.
    if (diff.exit_code > 1) return std::unexpected(GitFailure{false, "Git(\"diff failed\")"});
    DiffHunks out;
    std::uint64_t additions = 0, deletions = 0;
    for (const auto& hunk : text_edits::testing::parse_unified_diff(diff.output)) {
      text_edits::DiffHunk shown{hunk.old_start, hunk.old_lines, hunk.new_start, hunk.new_lines, {}};
      for (const auto& line : hunk.lines) {
        // Lines with this origin are neither shown nor counted.
        if (line.origin == '=') continue;
        std::string text = line.content;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::string type = line.origin == '+' ? "add" : line.origin == '-' ? "del" : "context";
        additions += type == "add";
        deletions += type == "del";
        shown.lines.push_back({type, std::move(text)});
      }
      out.hunks.push_back(std::move(shown));
    }
    out.summary = {{"additions", additions}, {"deletions", deletions}, {"hunks", out.hunks.size()}};
    return out;
  };
  return services;
}

HistoryRepository history_repository(const std::string& home, const std::string& dir) {
  HistoryRepository repository;
  repository.git_dir = chomp(git_in(home, dir, {"rev-parse", "--absolute-git-dir"}).output);
  std::string common = chomp(git_in(home, dir, {"rev-parse", "--git-common-dir"}).output);
  // Git may answer with a path relative to dir, such as ".git", which is made usable from
  // elsewhere by putting dir in front.
  repository.common_dir = common.starts_with('/') ? common : dir + "/" + common;
  // On a detached HEAD this command fails quietly, and head_ref keeps its default.
  const auto head = git_in(home, dir, {"symbolic-ref", "-q", "HEAD"});
  if (head.exit_code == 0) repository.head_ref = chomp(head.output);
  return repository;
}

}  // namespace zov::server::changes::testing
