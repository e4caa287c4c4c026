#include "framework_services/git_provider/git_status.hpp"

#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

constexpr unsigned int kIndexFlags = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                     GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned int kWorktreeChangeFlags =
    GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;

const char* delta_path(const git_diff_delta* delta) {
  if (delta == nullptr) return nullptr;
  if (delta->new_file.path) return delta->new_file.path;
  return delta->old_file.path;
}

// Counts commits on the current branch and on its upstream; zeros when any step fails.
std::pair<std::uint64_t, std::uint64_t> ahead_behind(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return {0, 0};
  ReferenceHandle head(raw);
  const char* short_name = git_reference_shorthand(head.get());
  if (short_name == nullptr) return {0, 0};
  git_reference* local_raw = nullptr;
  if (git_branch_lookup(&local_raw, repo, short_name, GIT_BRANCH_LOCAL) != 0) return {0, 0};
  ReferenceHandle local(local_raw);
  git_reference* upstream_raw = nullptr;
  if (git_branch_upstream(&upstream_raw, local.get()) != 0) return {0, 0};
  ReferenceHandle upstream(upstream_raw);
  const git_oid* local_id = git_reference_target(local.get());
  const git_oid* upstream_id = git_reference_target(upstream.get());
  if (local_id == nullptr || upstream_id == nullptr) return {0, 0};
  std::size_t ahead = 0;
  std::size_t behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, local_id, upstream_id) != 0) return {0, 0};
  return {ahead, behind};
}

std::vector<std::string> listed(const std::set<std::string>& paths) { return {paths.begin(), paths.end()}; }

}  // namespace

std::optional<std::string> status_entry_path(const git_status_entry& entry) {
  const char* path = delta_path(entry.head_to_index);
  if (path == nullptr) path = delta_path(entry.index_to_workdir);
  if (path == nullptr) return std::nullopt;
  return utf8_lossy(path);
}

std::string_view status_word(unsigned int flags) {
  if (flags & GIT_STATUS_CONFLICTED) return "conflict";
  if (flags & GIT_STATUS_WT_NEW) return "untracked";
  if (flags & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return "deleted";
  if (flags & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) return "renamed";
  if (flags & GIT_STATUS_INDEX_NEW) return "added";
  if (flags & (GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_TYPECHANGE)) {
    return (flags & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE)) ? "staged_modified" : "staged";
  }
  if (flags & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE)) return "modified";
  return "clean";
}

GitStatusResult collect_git_statuses(git_repository* repo, std::string_view untracked_mode) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
  if (untracked_mode != "none") options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  GitStatusResult result;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) return result;
  StatusListHandle list(raw);
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    auto path = status_entry_path(*entry);
    if (!path) continue;
    const unsigned int flags = entry->status;
    const auto word = status_word(flags);
    if (word != "clean") result.statuses[*path] = std::string(word);
    if (flags & kIndexFlags) result.staged.insert(*path);
    if (flags & GIT_STATUS_WT_NEW) {
      result.untracked.insert(*path);
    } else if (flags & kWorktreeChangeFlags) {
      result.unstaged.insert(*path);
    }
  }
  return result;
}

GitResult<GitSnapshot> git_snapshot(const records::GitSnapshotRequest& request) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  const auto root = resolve_git_root(*request.root);
  GitSnapshot snapshot;
  snapshot.root = snapshot.project_path = path_to_lossy_string(root);
  snapshot.project_generation = request.project_generation;
  auto found = discover_repository(root);
  if (!found || !*found) return snapshot;
  git_repository* repo = (*found)->get();
  snapshot.is_repository = true;
  snapshot.head = read_head_peel(repo);
  auto branch = head_branch_state(repo);
  snapshot.branch = std::move(branch.branch);
  snapshot.detached = branch.detached;
  std::tie(snapshot.ahead, snapshot.behind) = ahead_behind(repo);
  if (request.walks_status()) {
    auto statuses = collect_git_statuses(repo, request.untracked.value_or("normal"));
    if (request.wants_status()) {
      snapshot.staged = listed(statuses.staged);
      snapshot.unstaged = listed(statuses.unstaged);
      snapshot.untracked = listed(statuses.untracked);
    }
    if (request.wants_decorations()) snapshot.statuses = std::move(statuses.statuses);
  }
  return snapshot;
}

}  // namespace zov::server::git
