/*
 * Turns the index into a commit on HEAD and lists the commits reachable from HEAD. A commit
 * request first resolves its paths and stages them, then checks the message, and then goes from
 * index to tree to commit, with the parents taken from HEAD and from a merge in progress. The
 * history walk starts at HEAD and can filter by comparing each commit's tree with that of its
 * first parent. Failures are returned as error values, and what an earlier step did, such as
 * staging, is not rolled back.
 */
#include "framework_services/git_provider/git_commit.hpp"

#include "framework_services/git_provider/git_merge_state.hpp"
#include "framework_services/git_provider/git_mutations.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// A present `paths` list counts even when it is empty. Otherwise one of the single-path fields
// must be non-blank, and `relative_path` hides `path` whenever it is set.
bool names_paths(const GitProviderRequest& request) {
  if (request.paths) return true;
  const auto& one = request.relative_path ? request.relative_path : request.path;
  return !is_blank(one);
}

// Whether the commit changes `path` (a directory: anything below it) against its first parent.
GitResult<bool> touches(git_repository* repo, ::git_commit* commit, const std::string& path) {
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit) != 0) return git_fail(git_failure());
  TreeHandle tree(tree_raw);
  TreeHandle parent_tree;
  // A root commit leaves `parent_tree` null, which libgit2 diffs as an empty tree, so each file in
  // it counts as added. For a merge commit, parent 0 is the branch merged into, so a change
  // brought in from the other side counts as a change here.
  if (git_commit_parentcount(commit) > 0) {
    ::git_commit* parent_raw = nullptr;
    if (git_commit_parent(&parent_raw, commit, 0) != 0) return git_fail(git_failure());
    CommitHandle parent(parent_raw);
    git_tree* parent_tree_raw = nullptr;
    if (git_commit_tree(&parent_tree_raw, parent.get()) != 0) return git_fail(git_failure());
    parent_tree.reset(parent_tree_raw);
  }
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Makes the path literal: without the flag a file named `a[1].c` would be read as a glob pattern
  // and miss itself.
  options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  PathspecArray pathspec({path});
  options.pathspec = pathspec.value();
  ::git_diff* diff_raw = nullptr;
  if (git_diff_tree_to_tree(&diff_raw, repo, parent_tree.get(), tree.get(), &options) != 0) {
    return git_fail(git_failure());
  }
  DiffHandle diff(diff_raw);
  return git_diff_num_deltas(diff.get()) > 0;
}

GitHistoryCommit history_entry(::git_commit* commit) {
  GitHistoryCommit entry;
  entry.id = oid_hex(*git_commit_id(commit));
  // A fixed cut to seven hex digits, with no check that they are unique in the repository.
  entry.short_id = entry.id.substr(0, 7);
  entry.summary = utf8_or_none(git_commit_summary(commit));
  const git_signature* author = git_commit_author(commit);
  entry.author_name = utf8_or_none(author->name);
  entry.author_email = utf8_or_none(author->email);
  entry.time = git_commit_time(commit);
  return entry;
}

}  // namespace

// Works on a branch and on a detached HEAD, since git_repository_head resolves symbolic references
// first. A branch without commits yet makes it fail, and the null returned then lets git_commit
// create a commit without parents.
CommitHandle head_commit(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return nullptr;
  ReferenceHandle head(raw);
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return nullptr;
  ::git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, target) != 0) return nullptr;
  return CommitHandle(commit);
}

namespace {

// The repository's configured identity, or none: libgit2 wants both user.name and user.email.
SignatureHandle configured_signature(git_repository* repo) {
  git_signature* raw = nullptr;
  if (git_signature_default(&raw, repo) == 0) return SignatureHandle(raw);
  // The missing identity is an expected case, so its message is dropped before it can be picked up
  // as the reason for a later failure.
  git_error_clear();
  return SignatureHandle();
}

// Counts conflicted paths rather than index entries. The index is sorted by path, so the stages of
// one path are neighbours and the path is counted at its last one: stages 1, 2 and 3 of `a.txt`
// followed by stage 2 of `b.txt` give 2. At the last entry the lookup of i + 1 yields null, which
// also ends a path.
GitServiceError unresolved_merge(git_index* index) {
  std::size_t left = 0;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    // One path of a conflict has up to three stages; each path is counted once.
    const git_index_entry* next = git_index_get_byindex(index, i + 1);
    if (git_index_entry_is_conflict(entry) && (next == nullptr || std::string_view(next->path) != entry->path)) ++left;
  }
  return GitServiceError::git("A merge is in progress and " + std::to_string(left) + (left == 1 ? " file has" : " files have") +
                              " conflicts left: resolve and stage each, then commit to conclude the merge "
                              "(git merge --abort gives it up).");
}

GitResult<SignatureHandle> commit_signature(git_repository* repo) {
  if (auto configured = configured_signature(repo)) return configured;
  git_signature* raw = nullptr;
  if (git_signature_now(&raw, kDefaultSignatureName, kDefaultSignatureEmail) != 0) return git_fail(git_failure());
  return SignatureHandle(raw);
}

}  // namespace

GitResult<GitMutationResult> git_commit(const GitProviderRequest& request, const GitInterrupt& interrupt) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto paths = collect_request_paths(repo, opened->root, request);
  if (!paths) return git_fail(std::move(paths.error()));
  if (names_paths(request)) {
    GitProviderRequest staging = request;
    // Staging gets the list already resolved by collect_request_paths, so the single-path fields
    // and `paths` reach git_stage in one form.
    staging.paths = paths->value_or(std::vector<std::string>{});
    if (auto staged = git_stage(staging, interrupt); !staged) return git_fail(std::move(staged.error()));
  }
  if (is_blank(request.message)) return git_fail(GitErrorKind::MissingMessage);
  const std::string message(trim(*request.message));
  // The message goes to libgit2 as a C string, which would end at the first NUL and silently lose
  // the rest.
  if (auto refused = refuse_nul(message, "commit message"); !refused) return git_fail(std::move(refused.error()));

  git_index* index_raw = nullptr;
  // Must come after staging, because the tree below is written from this index.
  if (git_repository_index(&index_raw, repo) != 0) return git_fail(git_failure());
  IndexHandle index(index_raw);
  // A commit during a merge concludes it, as `git commit` does: HEAD and the merged commits are
  // its parents, and the merge's state goes. With conflicts left it is refused and stays.
  auto merge = merge_in_progress(repo);
  if (!merge) return git_fail(std::move(merge.error()));
  // Refused before any object is written. An index with conflict entries cannot be written as a
  // tree anyway, but this message tells the user how many files are left.
  if (*merge && git_index_has_conflicts(index.get())) return git_fail(unresolved_merge(index.get()));
  git_oid tree_id;
  if (git_index_write_tree(&tree_id, index.get()) != 0) return git_fail(git_failure());
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo, &tree_id) != 0) return git_fail(git_failure());
  TreeHandle tree(tree_raw);

  auto signature = commit_signature(repo);
  if (!signature) return git_fail(std::move(signature.error()));

  CommitHandle parent = head_commit(repo);
  std::vector<const ::git_commit*> parents;
  // HEAD's commit has to be the first parent: git_commit_create refuses to update a reference
  // whose current tip is not parent 0. The merged commits follow it.
  if (parent) parents.push_back(parent.get());
  if (*merge) {
    for (const auto& merged : (*merge)->commits) parents.push_back(merged.get());
  }
  git_oid commit_id;
  // One signature serves as both author and committer. Naming "HEAD" makes libgit2 move the
  // current branch, or HEAD itself when detached, to the new commit.
  if (git_commit_create(&commit_id, repo, "HEAD", signature->get(), signature->get(), nullptr, message.c_str(), tree.get(),
                        parents.size(), parents.data()) != 0) {
    return git_fail(git_failure());
  }
  auto made = mutation_result(repo, opened->root, "commit", {});
  // Runs after the commit exists, so a problem in removing the merge state is reported as a
  // warning and the request still succeeds.
  if (*merge) made.warning = clear_merge_state(repo);
  return made;
}

GitResult<GitHistoryResult> git_history(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  std::optional<std::string> filter;
  const auto& one = request.relative_path ? request.relative_path : request.path;
  if (!is_blank(one)) {
    auto confined = repo_relative_path(repo, opened->root, *one);
    if (!confined) return git_fail(std::move(confined.error()));
    filter = std::move(*confined);
  }
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo) != 0) return git_fail(git_failure());
  RevwalkHandle walk(walk_raw);
  // Any failure to start from HEAD is reported as NoHead, as in a repository that has no commits
  // yet.
  if (git_revwalk_push_head(walk.get()) != 0) return git_fail(GitErrorKind::NoHead);
  const auto limit = request.limit_for("git.history");

  GitHistoryResult reply;
  reply.root = repository_root_text(repo, opened->root);
  reply.project_generation = request.project_generation;
  git_oid id;
  while (true) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return git_fail(git_failure());
    ::git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo, &id) != 0) return git_fail(git_failure());
    CommitHandle commit(commit_raw);
    if (filter) {
      auto changed = touches(repo, commit.get(), *filter);
      if (!changed) return git_fail(std::move(changed.error()));
      // Commits that are filtered out do not count toward the limit, so a rarely changed path can
      // make the walk run through the whole history, with one tree diff for each commit visited.
      if (!*changed) continue;
    }
    reply.commits.push_back(history_entry(commit.get()));
    if (reply.commits.size() >= limit) break;
  }
  return reply;
}

}  // namespace zov::server::git
