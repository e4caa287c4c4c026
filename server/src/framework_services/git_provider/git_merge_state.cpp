/*
 * Reads an unfinished merge from the repository's state files and index, and removes those files
 * after the commit. merge_in_progress comes first: its MergeHeads feed merge_record and, when
 * passed, let conflict_kinds recognise files renamed on both sides. Failures that only cost a
 * detail are dropped with git_error_clear, so that their text does not turn up as the message of a
 * later failure; the others are returned as Git errors.
 */
#include "framework_services/git_provider/git_merge_state.hpp"

#include <git2/sys/index.h>

#include <algorithm>
#include <system_error>

#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// Copies the id, which libgit2 lends only for the call; returning 0 keeps the iteration going.
int collect_head(const git_oid* id, void* payload) {
  static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
  return 0;
}

std::string prepared_message(git_repository* repo) {
  GitBuffer raw;
  // Having no prepared message is normal and gives an empty text.
  if (git_repository_message(&raw.buf, repo) != 0) {
    git_error_clear();
    return {};
  }
  GitBuffer clean;
  // Drops the lines that start with '#', such as a commented list of conflicts, which git would
  // not commit either.
  if (git_message_prettify(&clean.buf, raw.buf.ptr, 1, '#') != 0) {
    git_error_clear();
    return {};
  }
  return std::string(trim(utf8_lossy(clean.view())));
}

// A null entry means that version lacks the path: ancestor and ours without theirs is
// "deleted_by_them". At least one entry must be set, since three nulls would end as
// "added_by_them".
std::string kind_of(const git_index_entry* ancestor, const git_index_entry* ours, const git_index_entry* theirs) {
  if (ours && theirs) return ancestor ? "both_modified" : "both_added";
  if (ancestor) return ours ? "deleted_by_them" : theirs ? "deleted_by_us" : "both_deleted";
  return ours ? "added_by_us" : "added_by_them";
}

// The new name of each path the side renamed since `base`.
GitResult<std::map<std::string, std::string>> renames(git_repository* repo, git_tree* base, ::git_commit* side) {
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, side) != 0) return git_fail(git_failure());
  TreeHandle tree(tree_raw);
  ::git_diff* diff_raw = nullptr;
  // The base is the old side of the diff, so `old_file` below is the name before the rename.
  if (git_diff_tree_to_tree(&diff_raw, repo, base, tree.get(), nullptr) != 0) return git_fail(git_failure());
  DiffHandle diff(diff_raw);
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  // Without this pass a rename would stay a deletion and an unrelated addition.
  find.flags = GIT_DIFF_FIND_RENAMES;
  if (git_diff_find_similar(diff.get(), &find) != 0) return git_fail(git_failure());
  std::map<std::string, std::string> renamed;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status == GIT_DELTA_RENAMED) renamed[utf8_lossy(delta->old_file.path)] = utf8_lossy(delta->new_file.path);
  }
  return renamed;
}

// The old paths both sides renamed, each to its two new names, as they are conflicts of the index.
GitResult<void> mark_renamed_by_both(git_repository* repo, const MergeHeads& merge,
                                     std::map<std::string, GitConflict>& conflicts) {
  CommitHandle head;
  {
    git_reference* raw = nullptr;
    // Without a commit at HEAD there is no own side to compare, so the conflicts stay as they are.
    if (git_repository_head(&raw, repo) != 0) return {};
    ReferenceHandle ref(raw);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT) != 0) return git_fail(git_failure());
    head.reset(reinterpret_cast<::git_commit*>(peeled));
  }
  ::git_commit* theirs = merge.commits.front().get();
  git_oid base_id;
  // Unrelated histories have no merge base and therefore no shared old name. Only the first merge
  // head is compared, and merge_in_progress never returns an empty list of them.
  if (git_merge_base(&base_id, repo, git_commit_id(head.get()), git_commit_id(theirs)) != 0) {
    git_error_clear();
    return {};
  }
  ::git_commit* base_raw = nullptr;
  if (git_commit_lookup(&base_raw, repo, &base_id) != 0) return git_fail(git_failure());
  CommitHandle base(base_raw);
  git_tree* base_tree_raw = nullptr;
  if (git_commit_tree(&base_tree_raw, base.get()) != 0) return git_fail(git_failure());
  TreeHandle base_tree(base_tree_raw);
  auto ours_renamed = renames(repo, base_tree.get(), head.get());
  if (!ours_renamed) return git_fail(std::move(ours_renamed.error()));
  auto theirs_renamed = renames(repo, base_tree.get(), theirs);
  if (!theirs_renamed) return git_fail(std::move(theirs_renamed.error()));
  const auto is = [&](const std::string& path, std::string_view kind) {
    const auto found = conflicts.find(path);
    return found != conflicts.end() && found->second.kind == kind;
  };
  for (const auto& [from, ours] : *ours_renamed) {
    const auto other = theirs_renamed->find(from);
    // Both sides choosing the same new name is no rename conflict.
    if (other == theirs_renamed->end() || other->second == ours) continue;
    const std::string& to_theirs = other->second;
    // If we renamed a to b and they renamed a to c, the index must list a as "both_deleted", b as
    // "added_by_us" and c as "added_by_them". When one of them is already resolved, the others
    // keep their plain kinds.
    if (!is(from, "both_deleted") || !is(ours, "added_by_us") || !is(to_theirs, "added_by_them")) continue;
    const GitConflict renamed{"renamed_by_both", from, ours, to_theirs};
    // All three paths get the same record, so the whole group can be found from whichever path is
    // looked up.
    conflicts[from] = conflicts[ours] = conflicts[to_theirs] = renamed;
  }
  return {};
}

// Whether HEAD is `id` or descends from it.
bool head_holds(git_repository* repo, const git_oid& id) {
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") != 0) {
    git_error_clear();
    return false;
  }
  // libgit2 does not count a commit as its own descendant, so equality needs its own test.
  if (git_oid_equal(&head, &id)) return true;
  const int descends = git_graph_descendant_of(repo, &head, &id);
  // A failed walk counts as not held, which keeps the merge reported as in progress.
  if (descends < 0) git_error_clear();
  return descends == 1;
}

}  // namespace

GitResult<std::optional<MergeHeads>> merge_in_progress(git_repository* repo) {
  // Other unfinished work, such as a rebase or a cherry-pick, is not a merge and gives none.
  if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE) return std::nullopt;
  std::vector<git_oid> ids;
  if (git_repository_mergehead_foreach(repo, collect_head, &ids) != 0) return git_fail(git_failure());
  // When HEAD already holds every merged commit, the merge has been committed and only its files
  // remain, as after a clear_merge_state that failed. An empty list passes this test too.
  if (std::ranges::all_of(ids, [&](const git_oid& id) { return head_holds(repo, id); })) return std::nullopt;
  MergeHeads merge;
  for (const auto& id : ids) {
    ::git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &id) != 0) return git_fail(git_failure());
    merge.commits.emplace_back(raw);
  }
  if (merge.commits.empty()) return std::nullopt;
  merge.message = prepared_message(repo);
  return merge;
}

bool holds_conflict_markers(std::string_view text) {
  // The outer marks are followed by a label, hence their trailing space; the middle one stands
  // alone.
  constexpr std::string_view marks[] = {"<<<<<<< ", "=======", ">>>>>>> "};
  std::size_t next = 0;
  for (std::size_t start = 0; start < text.size() && next < 3;) {
    // A last line without a newline gives npos, which is cut to the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool whole = next == 1;
    // The marks count only in this order, and lines between them are skipped. "<<<<<<< ours", "x",
    // "=======", "y", ">>>>>>> theirs" takes `next` from 0 to 3. The middle mark must be the whole
    // line, so a longer row of "=" is not taken for it.
    if (whole ? line == marks[next] : line.starts_with(marks[next])) ++next;
    start = end + 1;
  }
  return next == 3;
}

GitMergeInProgress merge_record(git_repository* repo, const MergeHeads& merge, const std::vector<std::string>& staged) {
  GitMergeInProgress record;
  for (const auto& commit : merge.commits) record.heads.push_back(oid_hex(*git_commit_id(commit.get())));
  record.message = merge.message;
  git_index* index_raw = nullptr;
  // Without an index the heads and the message are still returned, with no unresolved paths.
  if (git_repository_index(&index_raw, repo) != 0) {
    git_error_clear();
    return record;
  }
  IndexHandle index(index_raw);
  // Only a path staged out of a conflict (the index keeps its stages to undo the resolution) is read.
  for (const auto& path : staged) {
    // Stage 0 is the resolved version; a path resolved by deletion has no such entry and is
    // skipped.
    const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
    git_blob* blob_raw = nullptr;
    if (entry == nullptr || git_index_reuc_get_bypath(index.get(), path.c_str()) == nullptr ||
        git_blob_lookup(&blob_raw, repo, &entry->id) != 0) {
      git_error_clear();
      continue;
    }
    BlobHandle blob(blob_raw);
    // The view borrows the blob's memory, so it must not outlive `blob`.
    const std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (!git_blob_is_binary(blob.get()) && holds_conflict_markers(text)) record.unresolved.push_back(path);
  }
  return record;
}

GitResult<std::map<std::string, GitConflict>> conflict_kinds(git_repository* repo, const MergeHeads* merge) {
  git_index* index_raw = nullptr;
  if (git_repository_index(&index_raw, repo) != 0) return git_fail(git_failure());
  IndexHandle index(index_raw);
  std::map<std::string, GitConflict> conflicts;
  if (!git_index_has_conflicts(index.get())) return conflicts;
  git_index_conflict_iterator* iterator_raw = nullptr;
  if (git_index_conflict_iterator_new(&iterator_raw, index.get()) != 0) return git_fail(git_failure());
  std::unique_ptr<git_index_conflict_iterator, GitFree<git_index_conflict_iterator, git_index_conflict_iterator_free>>
      iterator(iterator_raw);
  const git_index_entry* ancestor = nullptr;
  const git_index_entry* ours = nullptr;
  const git_index_entry* theirs = nullptr;
  int rc = 0;
  while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, iterator.get())) == 0) {
    // The entries present share one path, so whichever exists can name the conflict.
    const git_index_entry* any = ancestor ? ancestor : ours ? ours : theirs;
    conflicts[utf8_lossy(any->path)] = GitConflict{kind_of(ancestor, ours, theirs), {}, {}, {}};
  }
  // GIT_ITEROVER is the normal end; another code means the list is incomplete and must not be
  // returned.
  if (rc != GIT_ITEROVER) return git_fail(git_failure());
  git_error_clear();
  // Only a path in no side's tree can be a rename of both; the renames cost a diff of each side.
  const bool both_deleted = std::ranges::any_of(conflicts, [](const auto& item) { return item.second.kind == "both_deleted"; });
  // Without `merge` a rename by both sides stays three separate conflicts.
  if (merge != nullptr && both_deleted) {
    if (auto marked = mark_renamed_by_both(repo, *merge, conflicts); !marked) return git_fail(std::move(marked.error()));
  }
  return conflicts;
}

std::optional<std::string> clear_merge_state(git_repository* repo) {
  // Uses the worktree's own git folder, not the common one, because each worktree has its own
  // merge state.
  const fs::path dir(git_repository_path(repo));
  std::string left;
  int count = 0;
  for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"}) {
    std::error_code failed;
    // Removing a file that does not exist is no error, so only files that are really left behind
    // are counted. The loop goes on after a failure to clear as much as it can.
    fs::remove(dir / name, failed);
    if (!failed) continue;
    left += (count++ ? ", " : "") + path_to_lossy_string(dir / name) + " (" + failed.message() + ")";
  }
  if (!count) return std::nullopt;
  // A warning text and not a failure, since the commit already stands. One file left ends the
  // sentence with "it.", two or more with "them."
  return "The commit is made, but the merge's state could not be cleared: " + left + ". Until it goes, git takes " +
         "the merge for one still in progress: run git merge --quit, or remove " + (count == 1 ? "it." : "them.");
}

}  // namespace zov::server::git
