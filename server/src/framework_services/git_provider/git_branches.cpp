/*
 * Lists, creates and checks out branches and lists and adds remotes through libgit2. Every
 * operation opens the repository named by the request, checks its text fields before libgit2 sees
 * them as C strings, and returns the first failure as an error. Objects from libgit2 go into
 * handles or are freed by hand right after the call that made them. Operations that change the
 * repository finish by building their reply with mutation_result.
 */
#include "framework_services/git_provider/git_branches.hpp"

#include <algorithm>

#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// The first present field, trimmed; `missing` when it is absent or blank.
GitResult<std::string> first_named(std::initializer_list<const std::optional<std::string>*> chain, GitErrorKind missing,
                                   std::string_view what) {
  // An absent field passes the choice on to the next, but a present blank one ends the search. A
  // blank name with branch "main" therefore gives the missing error, not "main".
  for (const auto* field : chain) {
    if (!*field) continue;
    if (is_blank(*field)) break;
    std::string chosen(trim(**field));
    if (auto refused = refuse_nul(chosen, what); !refused) return git_fail(std::move(refused.error()));
    return chosen;
  }
  return git_fail(missing);
}

}  // namespace

GitResult<GitBranchList> git_branch_list(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  GitBranchList reply;
  reply.root = repository_root_text(repo, opened->root);
  reply.current = head_branch_state(repo).branch;
  git_branch_iterator* iterator_raw = nullptr;
  if (git_branch_iterator_new(&iterator_raw, repo, GIT_BRANCH_ALL) != 0) return git_fail(git_failure());
  BranchIteratorHandle iterator(iterator_raw);
  git_reference* ref_raw = nullptr;
  git_branch_t type;
  int rc = 0;
  while ((rc = git_branch_next(&ref_raw, &type, iterator.get())) == 0) {
    ReferenceHandle ref(ref_raw);
    const char* name = nullptr;
    if (git_branch_name(&name, ref.get()) != 0) return git_fail(git_failure());
    // A name that is not valid UTF-8 is left out, and the listing goes on.
    if (!is_valid_utf8(name)) continue;
    const bool remote = type == GIT_BRANCH_REMOTE;
    // A remote branch is never marked current, even when a local branch has the same short name,
    // such as "origin/main".
    reply.branches.push_back({name, !remote && reply.current == name, remote});
  }
  // The loop stops on any nonzero code, and only GIT_ITEROVER means that the list is complete.
  if (rc != GIT_ITEROVER) return git_fail(git_failure());
  // False sorts before true, so local branches come first, each group in name order.
  std::ranges::sort(reply.branches, [](const GitBranchItem& a, const GitBranchItem& b) {
    return std::tie(a.remote, a.name) < std::tie(b.remote, b.name);
  });
  return reply;
}

GitResult<GitMutationResult> git_branch_create(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto name = first_named({&request.name, &request.branch}, GitErrorKind::MissingName, "branch name");
  if (!name) return git_fail(std::move(name.error()));
  // Only an absent target becomes HEAD; a present one is looked up as given.
  const std::string start = request.target.value_or("HEAD");
  // c_str() would end at an embedded NUL and look up a shorter, different revision.
  if (auto refused = refuse_nul(start, "revision"); !refused) return git_fail(std::move(refused.error()));
  git_object* object_raw = nullptr;
  if (git_revparse_single(&object_raw, repo, start.c_str()) != 0) return git_fail(git_failure());
  ObjectHandle object(object_raw);
  git_object* commit_raw = nullptr;
  // Peeling follows an annotated tag to its commit, since a branch can only point at a commit. The
  // result is a separate object with its own handle.
  if (git_object_peel(&commit_raw, object.get(), GIT_OBJECT_COMMIT) != 0) return git_fail(git_failure());
  CommitHandle commit(reinterpret_cast<::git_commit*>(commit_raw));
  git_reference* created = nullptr;
  // The leading :: reaches the libgit2 function, which the function of the same name in this
  // namespace would otherwise hide. Without force an existing branch of that name makes the call
  // fail.
  if (::git_branch_create(&created, repo, name->c_str(), commit.get(), request.force.value_or(false)) != 0) {
    return git_fail(git_failure());
  }
  git_reference_free(created);
  return mutation_result(repo, opened->root, "branchCreate", {});
}

GitResult<GitMutationResult> git_branch_checkout(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto name = first_named({&request.name, &request.branch}, GitErrorKind::MissingName, "branch name");
  if (!name) return git_fail(std::move(name.error()));
  git_object* object_raw = nullptr;
  git_reference* ref_raw = nullptr;
  // The reference stays null when the text names an object but no reference, as with a commit id
  // or "main~1".
  if (git_revparse_ext(&object_raw, &ref_raw, repo, name->c_str()) != 0) return git_fail(git_failure());
  ObjectHandle object(object_raw);
  ReferenceHandle ref(ref_raw);
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_SAFE;
  // Files are updated before HEAD moves. The safe strategy fails rather than overwrite local
  // modifications, and HEAD then still names the old branch.
  if (git_checkout_tree(repo, object.get(), &options) != 0) return git_fail(git_failure());
  int moved = 0;
  if (ref) {
    const char* full = git_reference_name(ref.get());
    if (!is_valid_utf8(full)) return git_fail(GitServiceError::git("branch reference has no valid name: " + *name));
    // A local branch leaves HEAD attached to it; a tag or a remote branch leaves it detached at
    // the commit.
    moved = git_repository_set_head(repo, full);
  } else {
    // No reference came back, so a local branch of exactly this name is tried before HEAD is
    // detached at the object found.
    git_reference* local = nullptr;
    if (git_branch_lookup(&local, repo, name->c_str(), GIT_BRANCH_LOCAL) == 0) {
      git_reference_free(local);
      moved = git_repository_set_head(repo, ("refs/heads/" + *name).c_str());
    } else {
      moved = git_repository_set_head_detached(repo, git_object_id(object.get()));
    }
  }
  if (moved != 0) return git_fail(git_failure());
  return mutation_result(repo, opened->root, "branchCheckout", {});
}

GitResult<GitRemoteList> git_remote_list(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  GitStrings names;
  if (::git_remote_list(&names.array, repo) != 0) return git_fail(git_failure());
  GitRemoteList reply;
  reply.root = repository_root_text(repo, opened->root);
  for (std::size_t i = 0; i < names.array.count; ++i) {
    const char* name = names.array.strings[i];
    if (!is_valid_utf8(name)) continue;
    git_remote* remote_raw = nullptr;
    if (git_remote_lookup(&remote_raw, repo, name) != 0) return git_fail(git_failure());
    RemoteHandle remote(remote_raw);
    GitRemoteItem item;
    item.name = name;
    item.fetch_url = utf8_or_none(git_remote_url(remote.get()));
    const char* push = git_remote_pushurl(remote.get());
    // Without a push URL of its own a remote pushes to its fetch URL, so that one is reported.
    item.push_url = utf8_or_none(push ? push : git_remote_url(remote.get()));
    reply.remotes.push_back(std::move(item));
  }
  std::ranges::sort(reply.remotes, {}, &GitRemoteItem::name);
  return reply;
}

GitResult<GitMutationResult> git_remote_add(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto name = first_named({&request.remote_name, &request.remote, &request.name}, GitErrorKind::MissingName, "remote name");
  if (!name) return git_fail(std::move(name.error()));
  // Name and URL are both checked before anything is created, so a missing URL leaves the
  // configuration untouched.
  auto url = first_named({&request.fetch_url, &request.url}, GitErrorKind::MissingUrl, "remote URL");
  if (!url) return git_fail(std::move(url.error()));
  git_remote* created = nullptr;
  if (git_remote_create(&created, repo, name->c_str(), url->c_str()) != 0) return git_fail(git_failure());
  git_remote_free(created);
  // A blank push URL counts as none, and pushes then go to the fetch URL.
  if (!is_blank(request.push_url)) {
    if (auto refused = refuse_nul(*request.push_url, "push URL"); !refused) return git_fail(std::move(refused.error()));
    if (git_remote_set_pushurl(repo, name->c_str(), request.push_url->c_str()) != 0) return git_fail(git_failure());
  }
  return mutation_result(repo, opened->root, "remoteAdd", {});
}

}  // namespace zov::server::git
