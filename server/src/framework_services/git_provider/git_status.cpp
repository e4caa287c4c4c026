#include "framework_services/git_provider/git_status.hpp"

#include <dirent.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "framework_services/git_provider/git_merge_state.hpp"
#include "framework_services/git_provider/git_status_cache.hpp"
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

// The remote-tracking branch `branch` is compared with: its upstream; without one (a push sets
// none), the remote branch of the same name that pushes update: origin's, else the only remote's
// that has one.
ReferenceHandle remote_counterpart(git_repository* repo, git_reference* local, const std::string& branch) {
  git_reference* raw = nullptr;
  if (git_branch_upstream(&raw, local) == 0) return ReferenceHandle(raw);
  git_error_clear();
  git_strarray names{};
  if (git_remote_list(&names, repo) != 0) {
    git_error_clear();
    return ReferenceHandle();
  }
  ReferenceHandle found;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < names.count; ++i) {
    const std::string remote = names.strings[i];
    if (git_reference_lookup(&raw, repo, ("refs/remotes/" + remote + "/" + branch).c_str()) != 0) {
      git_error_clear();
      continue;
    }
    ReferenceHandle candidate(raw);
    if (remote == "origin") {
      found = std::move(candidate);
      matches = 1;
      break;
    }
    if (++matches == 1) found = std::move(candidate);
  }
  git_strarray_dispose(&names);
  if (matches != 1) return ReferenceHandle();
  return found;
}

// Counts commits on the current branch and on its remote counterpart; zeros when any step fails.
std::pair<std::uint64_t, std::uint64_t> ahead_behind(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return {0, 0};
  ReferenceHandle head(raw);
  const char* short_name = git_reference_shorthand(head.get());
  if (short_name == nullptr) return {0, 0};
  git_reference* local_raw = nullptr;
  if (git_branch_lookup(&local_raw, repo, short_name, GIT_BRANCH_LOCAL) != 0) return {0, 0};
  ReferenceHandle local(local_raw);
  ReferenceHandle upstream = remote_counterpart(repo, local.get(), short_name);
  if (!upstream) return {0, 0};
  const git_oid* local_id = git_reference_target(local.get());
  const git_oid* upstream_id = git_reference_target(upstream.get());
  if (local_id == nullptr || upstream_id == nullptr) return {0, 0};
  std::size_t ahead = 0;
  std::size_t behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, local_id, upstream_id) != 0) return {0, 0};
  return {ahead, behind};
}

std::vector<std::string> listed(const std::set<std::string>& paths) { return {paths.begin(), paths.end()}; }

// ---------------------------------------------------------------------------- the listing

// Walks of the work tree, at most: each stats its part of the files, most of a status's time.
constexpr unsigned int kMaxWalkers = 4;
// How deep directories holding more than a group's share of the index are split.
constexpr int kSplitDepth = 3;

unsigned int untracked_flags(bool untracked) {
  return untracked ? GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS : 0;
}

bool add_listing(git_repository* repo, const git_status_options& options, StatusFlags& flags) {
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) {
    git_error_clear();
    return false;
  }
  StatusListHandle list(raw);
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    if (auto path = status_entry_path(*entry)) flags[*path] |= entry->status;
  }
  return true;
}

std::optional<StatusFlags> whole_listing(git_repository* repo, bool untracked) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR | untracked_flags(untracked);
  StatusFlags flags;
  if (!add_listing(repo, options, flags)) return std::nullopt;
  return flags;
}

// A name of the work tree (relative, "/"-separated) whose paths one walk lists, and how many index
// entries lie at or below it.
struct Part {
  std::string name;
  std::size_t entries = 0;
  bool tracked_directory = false;
};

// The parts directly inside `directory` ("" for the top): the names the work tree and the index have
// there. None when the work tree's directory cannot be read or holds a repository of its own.
std::optional<std::vector<Part>> parts_inside(const std::string& workdir, git_index* index, const std::string& directory) {
  std::map<std::string, Part> parts;
  const std::string prefix = directory.empty() ? "" : directory + "/";
  DIR* dir = opendir((workdir + prefix).c_str());
  if (dir == nullptr) return std::nullopt;
  bool nested = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      nested = !directory.empty();
      continue;
    }
    parts[std::string(name)].name = prefix + std::string(name);
  }
  closedir(dir);
  if (nested) return std::nullopt;
  std::size_t at = 0;
  if (!prefix.empty() && git_index_find_prefix(&at, index, prefix.c_str()) != 0) {
    git_error_clear();
    at = git_index_entrycount(index);
  }
  for (; at < git_index_entrycount(index); ++at) {
    const git_index_entry* entry = git_index_get_byindex(index, at);
    const std::string_view path = entry->path;
    if (!path.starts_with(prefix)) break;
    const auto rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    Part& part = parts[std::string(rest.substr(0, slash))];
    part.name = prefix + std::string(rest.substr(0, slash));
    ++part.entries;
    if (slash != std::string_view::npos) part.tracked_directory = true;
  }
  std::vector<Part> out;
  for (auto& [_, part] : parts) out.push_back(std::move(part));
  return out;
}

// The names a split listing walks, in `groups` of about equal index entries, one listing each (a
// listing's fixed cost is a pass over the whole index): the top's names, the directories holding more
// than a group's share split again into theirs.
std::optional<std::vector<std::vector<std::string>>> plan_groups(const std::string& workdir, git_index* index,
                                                                 std::size_t groups) {
  auto parts = parts_inside(workdir, index, "");
  if (!parts) return std::nullopt;
  const std::size_t share = git_index_entrycount(index) / groups;
  for (int depth = 0; depth < kSplitDepth; ++depth) {
    std::vector<Part> next;
    bool split = false;
    for (auto& part : *parts) {
      if (part.tracked_directory && part.entries > share) {
        if (auto inner = parts_inside(workdir, index, part.name)) {
          std::ranges::move(*inner, std::back_inserter(next));
          split = true;
          continue;
        }
      }
      next.push_back(std::move(part));
    }
    *parts = std::move(next);
    if (!split) break;
  }
  // The largest part first, each to the group with the fewest entries so far.
  std::ranges::sort(*parts, std::greater{}, &Part::entries);
  std::vector<std::vector<std::string>> planned(std::min(groups, parts->size()));
  std::vector<std::size_t> entries(planned.size());
  for (auto& part : *parts) {
    const auto least = std::ranges::min_element(entries) - entries.begin();
    planned[least].push_back(std::move(part.name));
    entries[least] += part.entries;
  }
  return planned;
}

// A walker's repository, with its index read: the reading is a good part of a large listing's time.
RepositoryHandle open_walker(const char* workdir) {
  git_repository* raw = nullptr;
  git_index* index = nullptr;
  if (git_repository_open_ext(&raw, workdir, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return nullptr;
  }
  RepositoryHandle repo(raw);
  if (git_repository_index(&index, repo.get()) != 0) {
    git_error_clear();
    return nullptr;
  }
  git_index_free(index);  // the repository keeps it
  return repo;
}

// Whether the index holds HEAD's tree, worked out in memory in the walker's own repository (nothing is
// written): then HEAD and the index differ nowhere, and comparing them, a good part of a large
// listing's time, is not needed. False whenever that is not certain.
bool index_is_head(git_repository* repo) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) return false;
  IndexHandle index(raw);
  if (git_index_has_conflicts(index.get())) return false;
  for (std::size_t at = 0; at < git_index_entrycount(index.get()); ++at) {
    if (git_index_get_byindex(index.get(), at)->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) return false;
  }
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo) != 0) return false;
  OdbHandle odb(odb_raw);
  git_odb_backend* memory = nullptr;
  if (git_mempack_new(&memory) != 0) return false;
  if (git_odb_add_backend(odb.get(), memory, 999) != 0) {
    memory->free(memory);
    return false;
  }
  git_oid tree;
  git_object* head_raw = nullptr;
  if (git_index_write_tree(&tree, index.get()) != 0 || git_revparse_single(&head_raw, repo, "HEAD^{tree}") != 0) return false;
  ObjectHandle head(head_raw);
  return git_oid_equal(&tree, git_object_id(head.get()));
}

// The listing of a large work tree on several threads, each with a repository of its own: one
// compares HEAD with the index, and all walk groups of the work tree's names. The other walkers open
// theirs (and the first compares) while this thread reads its index and plans the groups. None when
// the index is smaller than `split_entries` or a step fails, or when the work tree has both a deleted
// and a new file, which the whole listing may pair as a rename.
std::optional<StatusFlags> split_listing(git_repository* repo, bool untracked, std::size_t split_entries,
                                         unsigned int walkers) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::nullopt;
  std::optional<std::vector<std::vector<std::string>>> groups;
  std::latch planned(1);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<StatusFlags> found(walkers);
  auto walk = [&](git_repository* own, unsigned int id) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    options.flags = untracked_flags(untracked) | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    for (std::size_t at = next++; at < groups->size() && !failed; at = next++) {
      std::vector<char*> names;
      for (auto& name : (*groups)[at]) names.push_back(name.data());
      options.pathspec = {names.data(), names.size()};
      if (!add_listing(own, options, found[id])) failed = true;
    }
  };
  auto walker = [&](unsigned int id) {
    auto own = open_walker(workdir);
    if (!own) failed = true;
    // HEAD against the index needs no plan: it runs beside the planning.
    const bool compare = own && id == 1 && !index_is_head(own.get());
    git_error_clear();
    if (compare) {
      git_status_options options = GIT_STATUS_OPTIONS_INIT;
      options.show = GIT_STATUS_SHOW_INDEX_ONLY;
      options.flags = GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX;
      if (!add_listing(own.get(), options, found[id])) failed = true;
    }
    planned.wait();
    if (own && groups) walk(own.get(), id);
  };
  {
    std::vector<std::jthread> others;
    for (unsigned int id = 1; id < walkers; ++id) others.emplace_back(walker, id);
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) == 0) {
      IndexHandle index(raw);
      if (git_index_entrycount(index.get()) >= split_entries) groups = plan_groups(workdir, index.get(), 2 * walkers);
    }
    git_error_clear();
    planned.count_down();
    if (groups) walk(repo, 0);
  }
  if (!groups || failed) return std::nullopt;
  StatusFlags flags = std::move(found[0]);
  for (std::size_t id = 1; id < found.size(); ++id) {
    for (const auto& [path, more] : found[id]) flags[path] |= more;
  }
  const auto has = [&](unsigned int flag) { return std::ranges::any_of(flags, [&](const auto& item) { return item.second & flag; }); };
  if (has(GIT_STATUS_WT_DELETED) && has(GIT_STATUS_WT_NEW)) return std::nullopt;
  return flags;
}

// Whether the index file is large enough to hold `entries` (each takes 64 bytes or more), read
// before any thread is started for it.
bool index_may_hold(git_repository* repo, std::size_t entries) {
  std::error_code error;
  const auto size = fs::file_size(fs::path(git_repository_path(repo)) / "index", error);
  return !error && size / 64 >= entries;
}

}  // namespace

std::optional<StatusFlags> status_flags(git_repository* repo, bool untracked, std::size_t split_entries) {
  const unsigned int walkers = std::min(kMaxWalkers, std::thread::hardware_concurrency());
  if (walkers > 1 && index_may_hold(repo, split_entries)) {
    if (auto flags = split_listing(repo, untracked, split_entries, walkers)) return flags;
  }
  return whole_listing(repo, untracked);
}

std::optional<StatusFlags> worktree_flags(git_repository* repo, bool untracked, const std::vector<std::string>& names) {
  std::vector<char*> specs;
  for (const auto& name : names) specs.push_back(const_cast<char*>(name.c_str()));
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  options.flags = untracked_flags(untracked) | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  options.pathspec = {specs.data(), specs.size()};
  StatusFlags flags;
  if (!add_listing(repo, options, flags)) return std::nullopt;
  return flags;
}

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

GitStatusResult collect_git_statuses(git_repository* repo, std::string_view untracked_mode, std::size_t split_entries) {
  auto flags = status_flags(repo, untracked_mode != "none", split_entries);
  return flags ? statuses_of(*flags) : GitStatusResult{};
}

GitStatusResult statuses_of(const StatusFlags& flags) {
  GitStatusResult result;
  for (const auto& [path, status] : flags) {
    const auto word = status_word(status);
    if (word != "clean") result.statuses[path] = std::string(word);
    if (status & kIndexFlags) result.staged.insert(path);
    if (status & GIT_STATUS_WT_NEW) {
      result.untracked.insert(path);
    } else if (status & kWorktreeChangeFlags) {
      result.unstaged.insert(path);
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
    auto flags = cached_status_flags(repo, request.untracked.value_or("normal") != "none");
    auto statuses = flags ? statuses_of(*flags) : GitStatusResult{};
    if (request.wants_status()) {
      snapshot.staged = listed(statuses.staged);
      snapshot.unstaged = listed(statuses.unstaged);
      snapshot.untracked = listed(statuses.untracked);
      // What Source Control says of a merge and its conflicts; a failure to read them leaves them out.
      auto merge = merge_in_progress(repo);
      if (merge && *merge) snapshot.merge = merge_record(repo, **merge, snapshot.staged);
      const bool conflicted = flags && std::ranges::any_of(*flags, [](const auto& item) {
        return (item.second & GIT_STATUS_CONFLICTED) != 0;
      });
      if (conflicted) {
        auto kinds = conflict_kinds(repo, merge && *merge ? &**merge : nullptr);
        if (kinds) snapshot.conflicts = std::move(*kinds);
      }
    }
    if (request.wants_decorations()) snapshot.statuses = std::move(statuses.statuses);
  }
  return snapshot;
}

}  // namespace zov::server::git
