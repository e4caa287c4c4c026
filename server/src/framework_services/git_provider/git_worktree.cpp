/*
 * Lists what changed in a work tree and reads single files from a commit or the index, all through
 * libgit2. A change listing compares with HEAD by one status scan, or with any other base by first
 * collecting candidate paths and then diffing them one by one. Both walks append to the same reply
 * through `take`, which offers a change to the caller's sink first, and both stop at the request's
 * limit. The other entry points answer for one path (its change, its blob) or list the tracked and
 * untracked paths. A folder outside any repository is a normal answer for the listings, not an
 * error.
 */
#include "framework_services/git_provider/git_worktree.hpp"

#include <algorithm>
#include <set>

#include "framework_services/git_provider/git_status.hpp"
#include "pipe/envelope.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// How a caller follows or stops a walk. Both pointers are borrowed and may be null, so what they
// point to must outlive the walk.
struct ChangeWalk {
  const std::atomic<bool>* cancel = nullptr;
  const ChangeSink* sink = nullptr;

  bool cancelled() const { return cancel != nullptr && cancel->load(); }
};

// Given only when the sink refuses a change. A set cancel flag ends a walk without an error
// instead.
const GitServiceError kComparisonCancelled = GitServiceError::git("comparison cancelled");

std::string_view status_code(unsigned int flags) {
  if (flags & GIT_STATUS_WT_NEW) return "??";
  if (flags & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) return "R";
  if (flags & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return "D";
  if (flags & GIT_STATUS_INDEX_NEW) return "A";
  if (flags & GIT_STATUS_CONFLICTED) return "U";
  if (flags & (GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_WT_MODIFIED)) return "M";
  if (flags & (GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE)) return "T";
  return "M";
}

// The same letters as `status_code`, but a delta has a single status, so no order matters. "C" can
// come only from here.
std::string_view delta_code(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "A";
    case GIT_DELTA_DELETED: return "D";
    case GIT_DELTA_RENAMED: return "R";
    case GIT_DELTA_COPIED: return "C";
    case GIT_DELTA_UNTRACKED: return "??";
    case GIT_DELTA_TYPECHANGE: return "T";
    case GIT_DELTA_CONFLICTED: return "U";
    default: return "M";
  }
}

std::optional<std::string> delta_path(const git_diff_delta* delta) {
  if (delta->new_file.path) return utf8_lossy(delta->new_file.path);
  if (delta->old_file.path) return utf8_lossy(delta->old_file.path);
  return std::nullopt;
}

// Offers a change to the sink, then lists it.
GitResult<void> take(const ChangeWalk& walk, GitWorktreeChanges& reply, GitWorktreeChange change) {
  // A refused change is not listed, and the error ends the walk. A sink that tests false counts as
  // no sink.
  if (walk.sink != nullptr && *walk.sink && !(*walk.sink)(change)) return git_fail(kComparisonCancelled);
  reply.changes.push_back(std::move(change));
  return {};
}

// Compares with HEAD. libgit2 does the whole scan while making the list, so the cancel flag and
// the limit only act between entries, after the costly part. It also works before the first
// commit, when everything staged counts as new.
GitResult<void> walk_status(git_repository* repo, const ChangeWalk& walk, std::uint64_t limit,
                            GitWorktreeChanges& reply) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Untracked folders are opened up so that each file gets its own entry. The two rename options
  // pair a deleted file with a new one, which is where "R" and an original path come from.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) return git_fail(git_failure());
  StatusListHandle list(raw);
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    // Cancelling returns success with the changes taken so far and leaves `truncated` unset; a
    // caller that must tell the cases apart has to look at its own flag.
    if (walk.cancelled()) return {};
    // Tested before an entry is taken: with a limit of 2 and three changes, two are listed and the
    // third sets `truncated`.
    if (reply.changes.size() >= limit) {
      reply.truncated = true;
      return {};
    }
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr || entry->status == GIT_STATUS_CURRENT || (entry->status & GIT_STATUS_IGNORED)) continue;
    auto path = status_entry_path(*entry);
    if (!path) continue;
    GitWorktreeChange change{*path, std::string(status_code(entry->status)), status_entry_original_path(*entry)};
    if (auto taken = take(walk, reply, std::move(change)); !taken) return taken;
  }
  return {};
}

// A diff of `tree` (none: the empty tree) against the working tree, for one exact path. The index
// decides what is tracked, as in `git diff <base>`: a file added since the base is "A", not untracked.
GitResult<DiffHandle> tree_to_worktree_for_path(git_repository* repo, git_tree* tree, const std::string& path) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Without pathspec matching the path is taken literally, so a file whose name holds "*" or "["
  // does not select others.
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  // The options hold only pointers to these strings, so the array must live until the diff has
  // been made.
  PathspecArray pathspec({path});
  options.pathspec = pathspec.value();
  ::git_diff* raw = nullptr;
  if (git_diff_tree_to_workdir_with_index(&raw, repo, tree, &options) != 0) return git_fail(git_failure());
  return DiffHandle(raw);
}

// Every path that may differ from the base: those that differ between the base and the index, plus
// those a status reports, which adds unstaged edits and untracked files. The set merges paths
// found by both and fixes the order of the listing. These are candidates only; the diff of each
// one decides whether and how it is listed.
GitResult<std::set<std::string>> candidate_paths(git_repository* repo, git_tree* tree) {
  std::set<std::string> candidates;
  ::git_diff* raw = nullptr;
  if (git_diff_tree_to_index(&raw, repo, tree, nullptr, nullptr) != 0) return git_fail(git_failure());
  DiffHandle staged(raw);
  const std::size_t deltas = git_diff_num_deltas(staged.get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(staged.get(), i);
    // Both sides are kept, so a path present on only one of them is not lost.
    if (delta->old_file.path) candidates.insert(delta->old_file.path);
    if (delta->new_file.path) candidates.insert(delta->new_file.path);
  }
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list_raw = nullptr;
  if (git_status_list_new(&list_raw, repo, &options) != 0) return git_fail(git_failure());
  StatusListHandle list(list_raw);
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;
    if (delta == nullptr) continue;
    const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    if (path != nullptr) candidates.insert(path);
  }
  return candidates;
}

// One diff per candidate, with the cancel flag read before each. No similarity search is run on
// these diffs, so a file moved since the base is listed as a "D" and an "A".
GitResult<void> walk_against_base(git_repository* repo, std::string_view base, const ChangeWalk& walk,
                                  std::uint64_t limit, GitWorktreeChanges& reply) {
  auto tree = resolve_base_tree(repo, base);
  if (!tree) return git_fail(std::move(tree.error()));
  auto candidates = candidate_paths(repo, tree->get());
  if (!candidates) return git_fail(std::move(candidates.error()));
  // Path and code pairs already in the reply. A path also selects what lies below it, so when a
  // file "a" became a folder, the diffs for "a" and for "a/b" may both report "a/b".
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& candidate : *candidates) {
    if (walk.cancelled()) return {};
    auto diff = tree_to_worktree_for_path(repo, tree->get(), candidate);
    if (!diff) return git_fail(std::move(diff.error()));
    const std::size_t deltas = git_diff_num_deltas(diff->get());
    for (std::size_t i = 0; i < deltas; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
      if (delta->status == GIT_DELTA_UNMODIFIED || delta->status == GIT_DELTA_IGNORED) continue;
      auto path = delta_path(delta);
      if (!path) continue;
      std::string code(delta_code(delta->status));
      if (listed.contains({*path, code})) continue;
      // Comes after the duplicate test, so that a repeated change cannot mark a complete listing
      // as truncated.
      if (reply.changes.size() >= limit) {
        reply.truncated = true;
        return {};
      }
      // Must stay ahead of `take`, whose argument moves the path and code away.
      listed.insert({*path, code});
      std::optional<std::string> original;
      if ((delta->status == GIT_DELTA_RENAMED || delta->status == GIT_DELTA_COPIED) && delta->old_file.path) {
        original = utf8_lossy(delta->old_file.path);
      }
      if (auto taken = take(walk, reply, {std::move(*path), std::move(code), std::move(original)}); !taken) return taken;
    }
  }
  return {};
}

GitResult<GitWorktreeChanges> walk_worktree_changes(const GitProviderRequest& request, const ChangeWalk& walk) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  const auto root = resolve_git_root(*request.root);
  GitWorktreeChanges reply;
  reply.project_generation = request.project_generation;
  reply.base = request.base.value_or("HEAD");
  const auto limit = request.limit_for("git.worktreeChanges.get");
  auto found = discover_repository(root);
  if (!found) return git_fail(std::move(found.error()));
  // The outer result tells of a failure, the inner one of no repository; the latter returns a
  // reply with just the root, base and generation filled.
  if (!*found) {
    reply.root = path_to_lossy_string(root);
    return reply;
  }
  git_repository* repo = (*found)->get();
  reply.root = repository_root_text(repo, root);
  reply.is_repository = true;
  // Only the exact text "HEAD" takes the status walk. A commit id or branch name goes through the
  // base walk even when it names the same commit, and then moves are not paired as renames.
  auto walked = reply.base == "HEAD" ? walk_status(repo, walk, limit, reply)
                                     : walk_against_base(repo, reply.base, walk, limit, reply);
  if (!walked) return git_fail(std::move(walked.error()));
  return reply;
}

}  // namespace

// The path before a rename, taken from the staged delta if that has an old path, else from the
// work tree's. For a staged move of "a" to "b" the entry's path is "b" and this gives "a"; for a
// plain edit both are equal and it gives none.
std::optional<std::string> status_entry_original_path(const git_status_entry& entry) {
  const git_diff_delta* delta = entry.head_to_index;
  if (delta == nullptr || delta->old_file.path == nullptr) delta = entry.index_to_workdir;
  if (delta == nullptr || delta->old_file.path == nullptr) return std::nullopt;
  auto original = utf8_lossy(delta->old_file.path);
  if (original == status_entry_path(entry)) return std::nullopt;
  return original;
}

GitResult<GitWorktreeChanges> git_worktree_changes(const GitProviderRequest& request) {
  return walk_worktree_changes(request, {});
}

// The flag may be set from another thread during the walk. Setting it yields a partial reply,
// while a sink returning false yields an error.
GitResult<GitWorktreeChanges> collect_worktree_changes(const GitProviderRequest& request,
                                                       const std::atomic<bool>& cancel, const ChangeSink& sink) {
  return walk_worktree_changes(request, {&cancel, &sink});
}

// The change of one path against the base, or none when it is unchanged or the root is in no
// repository.
GitResult<std::optional<GitWorktreeChange>> collect_path_changes(const GitProviderRequest& request) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  const auto root = resolve_git_root(*request.root);
  auto found = discover_repository(root);
  if (!found) return git_fail(std::move(found.error()));
  if (!*found) return std::optional<GitWorktreeChange>();
  git_repository* repo = (*found)->get();
  auto path = request_single_path(repo, root, request);
  if (!path) return git_fail(std::move(path.error()));
  auto tree = resolve_base_tree(repo, request.base.value_or("HEAD"));
  // With no commit yet, the comparison goes on against the empty tree, so a staged file is "A".
  // Other failures to resolve the base are returned.
  if (!tree && tree.error().kind != GitErrorKind::NoHead) return git_fail(std::move(tree.error()));
  auto diff = tree_to_worktree_for_path(repo, tree ? tree->get() : nullptr, *path);
  if (!diff) return git_fail(std::move(diff.error()));
  const fs::path wanted(*path);
  const std::size_t deltas = git_diff_num_deltas(diff->get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    if (delta->status == GIT_DELTA_UNMODIFIED || delta->status == GIT_DELTA_IGNORED) continue;
    const char* delta_text = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    // A folder's path can select the files below it; those are passed over, so asking for a folder
    // does not return the change of some file inside.
    if (delta_text == nullptr || fs::path(delta_text) != wanted) continue;
    std::string code = "M";
    switch (delta->status) {
      case GIT_DELTA_ADDED: code = "A"; break;
      case GIT_DELTA_DELETED: code = "D"; break;
      case GIT_DELTA_UNTRACKED: code = "??"; break;
      case GIT_DELTA_TYPECHANGE: code = "T"; break;
      case GIT_DELTA_CONFLICTED: code = "U"; break;
      default: break;
    }
    return std::optional<GitWorktreeChange>(GitWorktreeChange{*path, std::move(code), std::nullopt});
  }
  return std::optional<GitWorktreeChange>();
}

namespace {

// The id of the path's blob at `rev`, or in the index (its merged entry) when `cached` is set;
// none when the path holds no blob there or the repository has no commit yet.
GitResult<std::optional<git_oid>> blob_id_of(git_repository* repo, const std::string& path,
                                             const GitProviderRequest& request) {
  // `cached` wins over `rev`, which is then not looked at.
  if (request.cached.value_or(false)) {
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, repo) != 0) return git_fail(git_failure());
    IndexHandle index(index_raw);
    // Stage 0 is the merged entry. A path in conflict has only stages 1 to 3, so it gives none.
    const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
    if (entry == nullptr || (entry->mode != GIT_FILEMODE_BLOB && entry->mode != GIT_FILEMODE_BLOB_EXECUTABLE)) {
      return std::optional<git_oid>();
    }
    // The id is copied out here, since the entry belongs to the index that is released on return.
    return std::optional<git_oid>(entry->id);
  }
  auto tree = resolve_base_tree(repo, request.rev.value_or("HEAD"));
  if (!tree) {
    if (tree.error().kind == GitErrorKind::NoHead) return std::optional<git_oid>();
    return git_fail(std::move(tree.error()));
  }
  git_tree_entry* entry_raw = nullptr;
  const int rc = git_tree_entry_bypath(&entry_raw, tree->get(), path.c_str());
  // A path absent from the tree is an answer, not a failure; any other code is an error.
  if (rc == GIT_ENOTFOUND) return std::optional<git_oid>();
  if (rc != 0) return git_fail(git_failure());
  TreeEntryHandle entry(entry_raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::optional<git_oid>();
  return std::optional<git_oid>(*git_tree_entry_id(entry.get()));
}

}  // namespace

// The reply has three forms: neither content nor size when there is no blob, only
// `oversized_bytes` when the blob is larger than a frame, else the content as text.
GitResult<GitHeadBlobResult> git_head_blob(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto path = request_single_path(repo, opened->root, request);
  if (!path) return git_fail(std::move(path.error()));
  GitHeadBlobResult reply;
  reply.root = repository_root_text(repo, opened->root);
  reply.relative_path = *path;
  // A HEAD that cannot be read just leaves the field unset; a blob from the index can still be
  // returned.
  if (auto head = read_head_peel(repo)) reply.head = head->full;
  auto id = blob_id_of(repo, *path, request);
  if (!id) return git_fail(std::move(id.error()));
  if (!*id) return reply;
  // The size comes from the object header, so a huge blob is never loaded.
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo) != 0) return git_fail(git_failure());
  OdbHandle odb(odb_raw);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb.get(), &**id) != 0) return git_fail(git_failure());
  if (size > pipe::kMaxFrameBytes) {
    reply.oversized_bytes = size;
    return reply;
  }
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, &**id) != 0) return git_fail(git_failure());
  BlobHandle blob(blob_raw);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  // The bytes belong to `blob`, so the text is made while it is held. The explicit length keeps
  // content after a zero byte.
  reply.content = GitTextPayload{utf8_lossy(std::string_view(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get()))))};
  return reply;
}

// Tracked paths come from the index and fill the limit first; untracked ones from a status scan
// take what room is left. A tracked file deleted only on disk is still listed.
GitResult<GitPathIndex> git_path_index(const GitProviderRequest& request) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  const auto root = resolve_git_root(*request.root);
  GitPathIndex reply;
  reply.project_generation = request.project_generation;
  auto found = discover_repository(root);
  if (!found) return git_fail(std::move(found.error()));
  if (!*found) {
    reply.root = path_to_lossy_string(root);
    reply.source = "not-repository";
    return reply;
  }
  git_repository* repo = (*found)->get();
  const auto limit = request.limit_for("git.pathIndex.list");
  git_index* index_raw = nullptr;
  if (git_repository_index(&index_raw, repo) != 0) return git_fail(git_failure());
  IndexHandle index(index_raw);
  // Sorted and without duplicates: a path in conflict has several index entries but counts once
  // toward the limit.
  std::set<std::string> paths;
  bool filled_by_index = false;
  const std::size_t entries = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < entries; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr) continue;
    paths.insert(utf8_lossy(entry->path));
    if (paths.size() >= limit) {
      filled_by_index = true;
      break;
    }
  }
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list_raw = nullptr;
  if (git_status_list_new(&list_raw, repo, &options) != 0) return git_fail(git_failure());
  StatusListHandle list(list_raw);
  bool stopped = false;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    // With a limit of 5, three tracked paths and four untracked files, two of the latter fit and
    // the next one sets `stopped`.
    if (paths.size() >= limit) {
      stopped = true;
      break;
    }
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    // Only untracked files are wanted here, as the index loop has already given the tracked ones.
    if (entry == nullptr || !(entry->status & GIT_STATUS_WT_NEW)) continue;
    if (auto path = status_entry_path(*entry)) paths.insert(std::move(*path));
  }
  reply.root = repository_root_text(repo, root);
  reply.is_repository = true;
  reply.paths.assign(paths.begin(), paths.end());
  reply.source = "git-index";
  reply.truncated = stopped || filled_by_index;
  return reply;
}

}  // namespace zov::server::git
