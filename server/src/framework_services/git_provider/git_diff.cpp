/*
 * Compares the index or the working tree with a base revision and renders the result either as
 * structured hunks of one path or as patch text for each of many. Both requests build a libgit2
 * diff limited to a path, derive a status from its deltas, and let that status decide whether the
 * body is withheld. If it is not, one git_diff_print pass feeds a callback that gathers the output
 * and notes overlong lines, and such a line makes the gathered output be thrown away. Withheld
 * bodies leave a suppression record in their place.
 */
#include "framework_services/git_provider/git_diff.hpp"

#include <set>

#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// These origins carry generated text, not file content, so they are exempt from the length limit
// and produce no hunk lines.
bool is_header_line(char origin) {
  return origin == GIT_DIFF_LINE_BINARY || origin == GIT_DIFF_LINE_FILE_HDR || origin == GIT_DIFF_LINE_HUNK_HDR;
}

// The length includes the line ending: 8191 characters plus a newline make 8192 bytes and pass,
// while one byte more is oversized.
bool is_oversized(const git_diff_line* line) {
  return !is_header_line(line->origin) && line->content_len > kDiffLineByteLimit;
}

// The new side comes first, so a delta that holds two names is known by its current one.
std::string_view delta_path_of(const git_diff_delta* delta) {
  if (delta->new_file.path) return delta->new_file.path;
  if (delta->old_file.path) return delta->old_file.path;
  return {};
}

std::string line_text(const git_diff_line* line) {
  std::string_view content(line->content, line->content_len);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  // Invalid UTF-8 is replaced rather than refused, so files in other encodings can still be shown.
  return utf8_lossy(content);
}

struct CollectedHunks {
  std::vector<GitDiffHunk> hunks;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
};

// Hunk collection and the line-length probe share one walk.
struct HunkWalk {
  CollectedHunks collected;
  bool oversized = false;
};

// Called by git_diff_print once for each line, with `payload` pointing to a HunkWalk. It returns 0
// even after an oversized line, because another value would abort the print and the caller would
// report that as a failure.
int hunk_line(const git_diff_delta*, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
  auto& walk = *static_cast<HunkWalk*>(payload);
  if (is_oversized(line)) walk.oversized = true;
  if (is_header_line(line->origin)) return 0;
  auto& hunks = walk.collected.hunks;
  if (hunk != nullptr) {
    const auto old_start = static_cast<std::uint32_t>(hunk->old_start);
    const auto new_start = static_cast<std::uint32_t>(hunk->new_start);
    // A line opens a new record when its hunk's start pair differs from that of the last record.
    // For a hunk at old 10, new 12 with five lines, the first line creates the record and the
    // other four are appended to it.
    if (hunks.empty() || hunks.back().old_start != old_start || hunks.back().new_start != new_start) {
      GitDiffHunk next;
      next.old_start = old_start;
      next.old_lines = static_cast<std::uint32_t>(hunk->old_lines);
      next.new_start = new_start;
      next.new_lines = static_cast<std::uint32_t>(hunk->new_lines);
      hunks.push_back(std::move(next));
    }
  }
  std::string type = "context";
  if (line->origin == GIT_DIFF_LINE_DELETION || line->origin == GIT_DIFF_LINE_DEL_EOFNL) {
    type = "del";
    ++walk.collected.deleted;
  } else if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_ADD_EOFNL) {
    type = "add";
    ++walk.collected.added;
  }
  if (!hunks.empty()) hunks.back().lines.push_back({std::move(type), line_text(line)});
  return 0;
}

struct PatchWalk {
  std::string text;
  bool oversized = false;
};

int patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& walk = *static_cast<PatchWalk*>(payload);
  if (is_oversized(line)) walk.oversized = true;
  // libgit2 passes the content without its marker, so the `+`, `-` or space is put back here: an
  // added "x" becomes "+x". Header lines arrive complete and must not get a prefix.
  if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION ||
      line->origin == GIT_DIFF_LINE_CONTEXT) {
    walk.text += line->origin;
  }
  walk.text += utf8_lossy(std::string_view(line->content, line->content_len));
  return 0;
}

DiffSuppression whole_file(std::string text) { return {"wholeFileStatusOnly", std::move(text), std::nullopt}; }
DiffSuppression oversized_line() {
  return {"oversizedDiffLine", "Diff omitted: contains a line over 8 KB", kDiffLineByteLimit};
}

// Decided from the status alone, before any content is printed, so the body of a large untracked
// or deleted file is not collected just to be dropped.
std::optional<DiffSuppression> whole_file_suppression(std::string_view status) {
  if (status == "untracked") return whole_file("Untracked file");
  if (status == "deleted") return whole_file("Deleted file");
  return std::nullopt;
}

GitResult<std::pair<std::uint64_t, std::uint64_t>> diff_stats(::git_diff* diff) {
  git_diff_stats* raw = nullptr;
  if (git_diff_get_stats(&raw, diff) != 0) return git_fail(git_failure());
  DiffStatsHandle stats(raw);
  return std::pair<std::uint64_t, std::uint64_t>(git_diff_stats_insertions(stats.get()),
                                                 git_diff_stats_deletions(stats.get()));
}

// Any failure counts as "not in the tree", including a base that cannot be resolved, as with HEAD
// before the first commit.
bool path_in_tree(git_repository* repo, std::string_view base, const std::string& path) {
  auto tree = resolve_base_tree(repo, base);
  if (!tree) return false;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree->get(), path.c_str()) != 0) return false;
  TreeEntryHandle entry(raw);
  return true;
}

std::string base_of(const GitProviderRequest& request) { return request.base.value_or("HEAD"); }

}  // namespace

// A missing or empty `paths` covers the whole repository. The caller owns the returned handle, and
// `repo` must outlive it.
GitResult<DiffHandle> build_worktree_diff(git_repository* repo, std::string_view base, bool cached,
                                          const std::optional<std::vector<std::string>>& paths) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Untracked files are listed one by one instead of as a collapsed directory, and their content
  // is loaded, so their lines are included in the statistics.
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  // Declared outside the `if` because `options` only points into it: the strings must live until
  // the diff call below has run.
  std::optional<PathspecArray> pathspec;
  if (paths && !paths->empty()) {
    pathspec.emplace(*paths);
    options.pathspec = pathspec->value();
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  auto tree = resolve_base_tree(repo, base);
  // A repository without commits is tolerated and continues with a null base tree. Any other
  // failure to resolve the base ends the request.
  if (!tree && tree.error().kind != GitErrorKind::NoHead) return git_fail(std::move(tree.error()));
  git_tree* base_tree = tree ? tree->get() : nullptr;
  ::git_diff* raw = nullptr;
  int rc = 0;
  if (cached) {
    // A null tree stands for an empty one, so before the first commit each staged file appears as
    // added. The null index argument selects the repository's own index.
    rc = git_diff_tree_to_index(&raw, repo, base_tree, nullptr, &options);
  } else if (base_tree != nullptr) {
    // Takes the index into account, so staged and unstaged changes against the base come out as
    // one diff.
    rc = git_diff_tree_to_workdir_with_index(&raw, repo, base_tree, &options);
  } else {
    // Without a base tree the comparison starts at the index, so this case shows unstaged and
    // untracked changes but not what is already staged.
    rc = git_diff_index_to_workdir(&raw, repo, nullptr, &options);
  }
  if (rc != 0) return git_fail(git_failure());
  return DiffHandle(raw);
}

// The first delta whose path equals `path` exactly decides. With no match, as for a directory or
// an unchanged file, the answer is "modified", which lets the callers go on to print the diff.
std::string diff_file_status(::git_diff* diff, std::string_view path) {
  const std::size_t count = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (delta_path_of(delta) != path) continue;
    switch (delta->status) {
      case GIT_DELTA_ADDED: return "added";
      case GIT_DELTA_DELETED: return "deleted";
      case GIT_DELTA_RENAMED: return "renamed";
      case GIT_DELTA_IGNORED: return "ignored";
      case GIT_DELTA_UNTRACKED: return "untracked";
      case GIT_DELTA_CONFLICTED: return "conflict";
      default: return "modified";
    }
  }
  return "modified";
}

GitDiffHunksSummary diff_hunks_summary(std::uint64_t added, std::uint64_t deleted, bool tracked, std::string status,
                                       std::optional<DiffSuppression> suppression) {
  GitDiffHunksSummary summary;
  summary.added = added;
  summary.deleted = deleted;
  summary.tracked = tracked;
  summary.status = std::move(status);
  summary.suppression = std::move(suppression);
  return summary;
}

GitResult<GitDiffHunks> git_diff_hunks(const GitProviderRequest& request) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  const auto root = resolve_git_root(*request.root);
  const std::string base = base_of(request);
  const bool cached = request.cached.value_or(false);
  auto found = discover_repository(root);
  if (!found) return git_fail(std::move(found.error()));
  GitDiffHunks reply;
  reply.project_generation = request.project_generation;
  reply.base = base;
  const auto& one = request.relative_path ? request.relative_path : request.path;
  // Outside a repository the request still succeeds: the path is checked against the root and the
  // reply comes back without hunks.
  if (!*found) {
    if (is_blank(one)) return git_fail(GitErrorKind::MissingPath);
    auto path = root_relative_path(root, *one);
    if (!path) return git_fail(std::move(path.error()));
    reply.root = path_to_lossy_string(root);
    reply.relative_path = std::move(*path);
    return reply;
  }
  git_repository* repo = (*found)->get();
  auto path = request_single_path(repo, root, request);
  if (!path) return git_fail(std::move(path.error()));
  auto diff = build_worktree_diff(repo, base, cached, std::vector<std::string>{*path});
  if (!diff) return git_fail(std::move(diff.error()));
  const bool tracked = path_in_tree(repo, base, *path);
  auto status = diff_file_status(diff->get(), *path);
  std::optional<DiffSuppression> suppression = whole_file_suppression(status);
  CollectedHunks collected;
  if (!suppression) {
    // One walk both collects the hunks and probes the line lengths.
    HunkWalk walk;
    if (git_diff_print(diff->get(), GIT_DIFF_FORMAT_PATCH, hunk_line, &walk) != 0) return git_fail(git_failure());
    // The collected hunks are dropped as a whole, so the reply never holds a part of the file that
    // looks complete.
    if (walk.oversized) {
      suppression = oversized_line();
    } else {
      collected = std::move(walk.collected);
    }
  }
  if (suppression) {
    // With the body withheld there are no counted lines, so the totals come from libgit2's
    // statistics for the same diff.
    auto stats = diff_stats(diff->get());
    if (!stats) return git_fail(std::move(stats.error()));
    std::tie(collected.added, collected.deleted) = *stats;
  }
  reply.root = repository_root_text(repo, root);
  reply.relative_path = std::move(*path);
  reply.hunks = std::move(collected.hunks);
  // `status` and `suppression` are moved from here, so this has to stay after their last use
  // above.
  reply.summary = diff_hunks_summary(collected.added, collected.deleted, tracked, std::move(status), std::move(suppression));
  return reply;
}

GitResult<GitDiffResult> git_diff(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  const std::string base = base_of(request);
  const bool cached = request.cached.value_or(false);
  auto paths = collect_request_paths(repo, opened->root, request);
  if (!paths) return git_fail(std::move(paths.error()));
  auto all = build_worktree_diff(repo, base, cached, *paths);
  if (!all) return git_fail(std::move(all.error()));
  std::vector<std::string> listed;
  if (*paths) {
    listed = **paths;
  } else {
    // A path can occur in more than one delta. The set lists it once and gives the files a stable,
    // sorted order.
    std::set<std::string> unique;
    const std::size_t count = git_diff_num_deltas(all->get());
    for (std::size_t i = 0; i < count; ++i) unique.insert(std::string(delta_path_of(git_diff_get_delta(all->get(), i))));
    listed.assign(unique.begin(), unique.end());
  }
  GitDiffResult reply;
  reply.root = repository_root_text(repo, opened->root);
  reply.project_generation = request.project_generation;
  reply.base = base;
  for (const auto& path : listed) {
    // Each path gets its own diff, so its patch, status and length check are independent: one
    // overlong line withholds that entry and leaves the others intact.
    auto diff = build_worktree_diff(repo, base, cached, std::vector<std::string>{path});
    if (!diff) return git_fail(std::move(diff.error()));
    GitDiffFile file;
    file.relative_path = path;
    file.status = diff_file_status(diff->get(), path);
    file.suppression = whole_file_suppression(file.status);
    if (!file.suppression) {
      // One walk both prints the patch and probes the line lengths.
      PatchWalk walk;
      if (git_diff_print(diff->get(), GIT_DIFF_FORMAT_PATCH, patch_line, &walk) != 0) return git_fail(git_failure());
      if (walk.oversized) {
        file.suppression = oversized_line();
      } else if (walk.text.empty()) {
        // A requested path without changes prints nothing and gets no file entry, though it still
        // appears in `reply.paths`. Suppressed entries do not reach this test and are kept.
        continue;
      } else {
        file.patch.value = std::move(walk.text);
      }
    }
    reply.files.push_back(std::move(file));
  }
  reply.paths = std::move(listed);
  return reply;
}

}  // namespace zov::server::git
