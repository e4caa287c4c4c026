/*
 * Moves commits between a local repository and its remotes through libgit2: fetch, fast-forward
 * pull, push and clone. Each operation checks the names it was given, hooks a GitTransfer's
 * callbacks into the libgit2 options, runs the transfer and answers with a mutation result. Pull
 * and push share the rules that choose the local branch and its counterpart on the remote, so both
 * follow a configured upstream. After its fetch, pull changes the working tree first, then the
 * branch reference, then HEAD. The caller's progress sink goes into every transfer, and pull also
 * asks it once more before it touches local files.
 */
#include "framework_services/git_provider/remote/git_remote.hpp"

#include <algorithm>
#include <set>

#include "framework_services/git_provider/remote/credential_helper.hpp"
#include "framework_services/git_provider/git_status.hpp"
#include "framework_services/git_provider/remote/git_transfer.hpp"
#include "framework_services/git_provider/remote/pushed_pack.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

constexpr const char* kNonFastForward = "non-fast-forward pull is not implemented in the ZOV Git provider";

std::string remote_name(const GitProviderRequest& request) { return request.remote.value_or("origin"); }

// The branch of a pull or push: the request's, else the branch HEAD is on. It must name a plain
// branch: a glob would make the push refspec cover every branch.
GitResult<std::string> transfer_branch(git_repository* repo, const GitProviderRequest& request) {
  std::string branch;
  if (request.branch) {
    branch = *request.branch;
  } else {
    auto state = head_branch_state(repo);
    // A detached HEAD names no branch to update or send, so the request must then name one itself.
    if (!state.branch || state.detached) return git_fail(GitErrorKind::NoHead);
    branch = *state.branch;
  }
  // Comes before the validity check because libgit2 takes a C string: it would end at the NUL, and
  // only the part before it would be judged.
  if (auto refused = refuse_nul(branch, "branch name"); !refused) return git_fail(std::move(refused.error()));
  int valid = 0;
  const std::string full = "refs/heads/" + branch;
  if (git_reference_name_is_valid(&valid, full.c_str()) != 0 || !valid || branch.find('*') != std::string::npos) {
    return git_fail(GitServiceError::git("invalid branch name: " + branch));
  }
  return branch;
}

// Where a pull or push of local `branch` goes on `remote`: the branch's upstream when that is on
// `remote` (a branch may track one of another name), else the branch of the same name.
struct RemoteSide {
  std::string branch;
  std::string tracking;  // the remote-tracking reference a pull reads
};

// For a local "fix" that tracks "feature" on "origin", this gives "feature" and
// "refs/remotes/origin/feature". Without a usable upstream it gives "fix" and
// "refs/remotes/origin/fix".
RemoteSide remote_side(git_repository* repo, const std::string& branch, const std::string& remote) {
  RemoteSide same{branch, "refs/remotes/" + remote + "/" + branch};
  const std::string local = "refs/heads/" + branch;
  GitBuffer upstream_remote;
  GitBuffer merge;
  GitBuffer tracking;
  if (git_branch_upstream_remote(&upstream_remote.buf, repo, local.c_str()) != 0 ||
      git_branch_upstream_merge(&merge.buf, repo, local.c_str()) != 0 ||
      git_branch_upstream_name(&tracking.buf, repo, local.c_str()) != 0) {
    // Having no upstream is an ordinary case, so libgit2's stored error is cleared and cannot be
    // taken for the cause of a later failure.
    git_error_clear();
    return same;
  }
  constexpr std::string_view heads = "refs/heads/";
  // An upstream on another remote does not count, nor does one that is not a branch, such as a
  // tag, or a bare "refs/heads/" with no name after it.
  if (upstream_remote.view() != remote || !merge.view().starts_with(heads) || merge.view().size() == heads.size()) {
    return same;
  }
  return {std::string(merge.view().substr(heads.size())), std::string(tracking.view())};
}

// A NUL would cut the name short and could look up a different remote. The returned handle owns
// the remote.
GitResult<RemoteHandle> lookup_remote(git_repository* repo, const std::string& name) {
  if (auto refused = refuse_nul(name, "remote name"); !refused) return git_fail(std::move(refused.error()));
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo, name.c_str()) != 0) return git_fail(git_failure());
  return RemoteHandle(raw);
}

// The URL may carry a password, so it is masked before it reaches the log. A missing remote or URL
// is logged as an empty string.
void log_transfer(std::string_view operation, git_remote* remote) {
  const char* url = remote ? git_remote_url(remote) : nullptr;
  log::debug("zov_server::git", "git transfer", {{"operation", operation}, {"url", redact_url_password(url ? url : "")}});
}

// The repository a remote's push URL names on this machine (a path or a file:// URL; a relative path
// from the pushing repository's working directory), when it opens.
std::optional<RepositoryHandle> local_remote_repository(git_remote* remote, git_repository* repo) {
  const char* push_url = git_remote_pushurl(remote);
  // The push URL wins when one is set, since it is where the push was sent.
  const char* url = push_url ? push_url : git_remote_url(remote);
  if (!url) return std::nullopt;
  constexpr std::string_view file_scheme = "file://";
  std::string_view text(url);
  if (text.starts_with(file_scheme)) text.remove_prefix(file_scheme.size());
  else if (text.find("://") != std::string_view::npos) return std::nullopt;
  fs::path path{std::string(text)};
  const char* workdir = git_repository_workdir(repo);
  if (path.is_relative() && workdir) path = fs::path(workdir) / path;
  git_repository* raw = nullptr;
  // No search of parent directories: otherwise a path inside some other repository would open that
  // one and describe the wrong place.
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return RepositoryHandle(raw);
}

// libgit2 pushes into a repository on this machine only when it is bare, and says so in its own words:
// what is so, and what the person can do instead. None when the remote is not such a repository.
std::optional<GitServiceError> non_bare_push_refusal(git_remote* remote, git_repository* repo, const std::string& name,
                                                     const std::string& branch, const std::string& remote_branch) {
  auto upstream = local_remote_repository(remote, repo);
  // A bare repository, or one that cannot be opened here, leaves the caller with libgit2's own
  // error.
  if (!upstream || git_repository_is_bare(upstream->get())) return std::nullopt;
  const char* workdir = git_repository_workdir(upstream->get());
  std::string where = workdir ? std::string(workdir) : std::string(git_repository_path(upstream->get()));
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  std::string checked_out;
  git_reference* head = nullptr;
  // The temporary handle lives to the end of this statement, long enough for the short name to be
  // copied into the string. When HEAD cannot be resolved, as in a repository without commits, the
  // name stays empty and the message leaves that part out.
  if (git_repository_head(&head, upstream->get()) == 0) checked_out = git_reference_shorthand(ReferenceHandle(head).get());
  else git_error_clear();
  // Equal names give "git push origin main"; differing ones give "git push origin fix:feature", so
  // that the suggested command reaches the same remote branch.
  const std::string push = "git push " + name + " " + (branch == remote_branch ? branch : branch + ":" + remote_branch);
  const std::string bare = name + " a bare repository (git clone --bare)";
  // git itself refuses to move the branch a working tree has checked out.
  const std::string advice = remote_branch == checked_out
      ? " Make " + bare + ", or check out another branch there and push from a terminal with " + push + "."
      : " Push from a terminal with " + push + ", or make " + bare + ".";
  return GitServiceError::unsupported(name + " is not a bare repository: it has a working tree at " + where +
                                      (checked_out.empty() ? "" : ", with " + checked_out + " checked out") +
                                      ", and Push here writes only into a bare repository." + advice);
}

GitResult<CommitHandle> lookup_commit(git_repository* repo, const git_oid& id) {
  ::git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) != 0) return git_fail(git_failure());
  return CommitHandle(raw);
}

GitResult<TreeHandle> commit_tree(::git_commit* commit) {
  git_tree* raw = nullptr;
  if (git_commit_tree(&raw, commit) != 0) return git_fail(git_failure());
  return TreeHandle(raw);
}

// Returning 0 lets checkout go on reporting, so the set ends up with every conflicting path; a
// nonzero value would stop it at the first.
int collect_conflict(git_checkout_notify_t, const char* path, const git_diff_file*, const git_diff_file*,
                     const git_diff_file*, void* payload) {
  if (path) static_cast<std::set<std::string>*>(payload)->insert(utf8_lossy(path));
  return 0;
}

}  // namespace

// Expects `target` to descend from HEAD, which git_pull establishes by merge analysis before the
// call. Local changes to paths that differ between the two trees are refused before anything is
// written. On success HEAD is on `branch`, even if it was detached or on another branch at the
// same commit.
GitResult<void> fast_forward_branch(git_repository* repo, const std::string& branch, const git_oid& target) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return git_fail(git_failure());
  ReferenceHandle head(head_raw);
  const git_oid* head_id = git_reference_target(head.get());
  if (head_id == nullptr) return git_fail(GitErrorKind::NoHead);
  const git_oid current = *head_id;

  // The analysis compared HEAD: a branch that is elsewhere would lose its own commits.
  const std::string ref_name = "refs/heads/" + branch;
  git_oid branch_id;
  // A missing branch is not an error: it is created at the target below. An existing one must be
  // exactly where HEAD is, or the move is refused.
  const bool branch_exists = git_reference_name_to_id(&branch_id, repo, ref_name.c_str()) == 0;
  if (branch_exists && !git_oid_equal(&branch_id, &current)) return git_fail(GitServiceError::unsupported(kNonFastForward));

  auto head_commit = lookup_commit(repo, current);
  if (!head_commit) return git_fail(std::move(head_commit.error()));
  auto head_tree = commit_tree(head_commit->get());
  if (!head_tree) return git_fail(std::move(head_tree.error()));
  auto target_commit = lookup_commit(repo, target);
  if (!target_commit) return git_fail(std::move(target_commit.error()));
  auto target_tree = commit_tree(target_commit->get());
  if (!target_tree) return git_fail(std::move(target_tree.error()));

  ::git_diff* diff_raw = nullptr;
  // Comparing the two end trees gives the paths whose content really differs: a file changed in
  // one incoming commit and restored in a later one does not appear and so cannot block the pull.
  if (git_diff_tree_to_tree(&diff_raw, repo, head_tree->get(), target_tree->get(), nullptr) != 0) {
    return git_fail(git_failure());
  }
  DiffHandle diff(diff_raw);
  std::set<std::string> changed;
  const std::size_t deltas = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->old_file.path) changed.insert(utf8_lossy(delta->old_file.path));
    if (delta->new_file.path) changed.insert(utf8_lossy(delta->new_file.path));
  }

  // With identical trees there is nothing to write, so the status scan and the checkout are
  // skipped and only the references move.
  if (!changed.empty()) {
    const auto statuses = collect_git_statuses(repo, "normal");
    std::set<std::string> blocked;
    // Local work blocks only where it overlaps: an edited "a.txt" stops a pull that changes
    // "a.txt", but not one that changes just "b.txt". The set lists a path once even if it is both
    // staged and unstaged.
    for (const auto* list : {&statuses.staged, &statuses.unstaged, &statuses.untracked}) {
      for (const auto& path : *list)
        if (changed.contains(path)) blocked.insert(path);
    }
    if (!blocked.empty()) return git_fail(GitServiceError::local_changes({blocked.begin(), blocked.end()}));

    // The files move before any reference does, and never over local work.
    std::set<std::string> conflicts;
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    // A second guard after the status scan: a file that was edited in between is reported as a
    // conflict and not overwritten.
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    options.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    options.notify_cb = collect_conflict;
    options.notify_payload = &conflicts;
    // Checkout judges local edits against this tree, the one the working tree is expected to hold
    // before the move.
    options.baseline = head_tree->get();
    if (git_checkout_tree(repo, reinterpret_cast<git_object*>(target_tree->get()), &options) != 0) {
      // The collected paths tell the user which files are in the way, so they take precedence over
      // libgit2's general error.
      if (!conflicts.empty()) return git_fail(GitServiceError::local_changes({conflicts.begin(), conflicts.end()}));
      return git_fail(git_failure());
    }
  }

  git_reference* moved = nullptr;
  // Moves the reference only if it still holds `current`, so a commit made on the branch by
  // another process meanwhile is not lost. The creating call passes 0 for force and likewise fails
  // if the branch has appeared since the check.
  const int rc = branch_exists ? git_reference_create_matching(&moved, repo, ref_name.c_str(), &target, 1, &current,
                                                               "Fast-Forward")
                               : git_reference_create(&moved, repo, ref_name.c_str(), &target, 0, "Fast-Forward");
  if (rc != 0) return git_fail(git_failure());
  git_reference_free(moved);
  // Comes last because a branch created here must exist first; pointed at it earlier, HEAD would
  // be unborn until the reference was written.
  if (git_repository_set_head(repo, ref_name.c_str()) != 0) return git_fail(git_failure());
  return {};
}

GitResult<GitMutationResult> git_fetch(const GitProviderRequest& request, GitProgressSink& sink) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto remote = lookup_remote(repo, remote_name(request));
  if (!remote) return git_fail(std::move(remote.error()));
  GitTransfer transfer(sink, std::nullopt);
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  transfer.set_credentials_callback(options.callbacks);
  transfer.install_fetch_progress(options.callbacks);
  log_transfer("fetch", remote->get());
  // A null refspec list makes libgit2 use those configured for the remote, so this updates its
  // usual tracking references and no local branch.
  if (git_remote_fetch(remote->get(), nullptr, &options, nullptr) != 0) return git_fail(transfer.failure());
  return mutation_result(repo, opened->root, "fetch", {});
}

// Fetches one branch and then fast-forwards to it. Diverged histories are refused with an
// unsupported error, not merged, though the fetched commits and the tracking reference remain.
GitResult<GitMutationResult> git_pull(const GitProviderRequest& request, GitProgressSink& sink) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  const std::string remote_text = remote_name(request);
  auto branch = transfer_branch(repo, request);
  if (!branch) return git_fail(std::move(branch.error()));
  GitTransfer transfer(sink, std::nullopt);
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  transfer.set_credentials_callback(options.callbacks);
  transfer.install_fetch_progress(options.callbacks);
  auto remote = lookup_remote(repo, remote_text);
  if (!remote) return git_fail(std::move(remote.error()));
  const auto side = remote_side(repo, *branch, remote_text);
  // The refspec names a source and no destination; libgit2 then updates the tracking reference
  // through the remote's configured refspecs, and that reference is read right after the fetch.
  PathspecArray refspecs({side.branch});
  log_transfer("pull", remote->get());
  if (git_remote_fetch(remote->get(), refspecs.get(), &options, nullptr) != 0) return git_fail(transfer.failure());

  git_oid incoming;
  if (git_reference_name_to_id(&incoming, repo, side.tracking.c_str()) != 0) return git_fail(git_failure());
  git_annotated_commit* annotated_raw = nullptr;
  if (git_annotated_commit_lookup(&annotated_raw, repo, &incoming) != 0) return git_fail(git_failure());
  AnnotatedCommitHandle annotated(annotated_raw);
  git_merge_analysis_t analysis = GIT_MERGE_ANALYSIS_NONE;
  git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
  const git_annotated_commit* heads[1] = {annotated.get()};
  if (git_merge_analysis(&analysis, &preference, repo, heads, 1) != 0) return git_fail(git_failure());
  // The analysis is a set of flags, tested in this order: being up to date needs no change and is
  // a success, and anything else without the fast-forward flag is refused.
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return mutation_result(repo, opened->root, "pull", {});
  if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD)) return git_fail(GitServiceError::unsupported(kNonFastForward));
  // The last point where a cancelled job leaves the working tree and branch as they were;
  // fast_forward_branch does not consult the sink.
  if (!sink.report({"fast-forward", "merge", 1, 1})) return git_fail(GitServiceError::git("git job cancelled"));
  if (auto moved = fast_forward_branch(repo, *branch, incoming); !moved) return git_fail(std::move(moved.error()));
  return mutation_result(repo, opened->root, "pull", {});
}

GitResult<GitMutationResult> git_push(const GitProviderRequest& request, GitProgressSink& sink) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  const std::string remote_text = remote_name(request);
  auto branch = transfer_branch(repo, request);
  if (!branch) return git_fail(std::move(branch.error()));
  const std::string remote_branch = remote_side(repo, *branch, remote_text).branch;
  // Full names on both sides keep a tag of the same name from being picked:
  // "refs/heads/fix:refs/heads/feature". With no leading "+", the update is not forced.
  PathspecArray refspecs({"refs/heads/" + *branch + ":refs/heads/" + remote_branch});
  GitTransfer transfer(sink, std::nullopt);
  git_push_options options = GIT_PUSH_OPTIONS_INIT;
  transfer.set_credentials_callback(options.callbacks);
  transfer.install_push_progress(options.callbacks);
  // 0 lets libgit2 choose the number of threads that build the pack, where its default is one.
  options.pb_parallelism = 0;
  auto remote = lookup_remote(repo, remote_text);
  if (!remote) return git_fail(std::move(remote.error()));
  // Needs the remote that was just looked up, and has to be in place before the push starts.
  transfer.measure_pushed_pack(PushedPack::of_remote(remote->get()));
  log_transfer("push", remote->get());
  if (git_remote_push(remote->get(), refspecs.get(), &options) != 0) {
    // Taken before the refusal is worked out, since that opens another repository and may clear or
    // replace libgit2's stored error. If the remote proves to be a non-bare local repository, the
    // explanation replaces this failure whatever it was.
    auto failure = transfer.failure();
    auto refusal = non_bare_push_refusal(remote->get(), repo, remote_text, *branch, remote_branch);
    return git_fail(refusal ? std::move(*refusal) : std::move(failure));
  }
  return mutation_result(repo, opened->root, "push", {});
}

// Arguments are checked before libgit2 is started, so a blank URL or destination fails without
// touching the network or the disk.
GitResult<GitMutationResult> git_clone(const GitProviderRequest& request, GitProgressSink& sink) {
  if (is_blank(request.url)) return git_fail(GitErrorKind::MissingUrl);
  const std::string url(trim(*request.url));
  if (auto refused = refuse_nul(url, "clone URL"); !refused) return git_fail(std::move(refused.error()));
  // The first of destination, path and root that is present is taken. One that is present but
  // blank is an error and does not fall through to the next.
  const auto& chosen = request.destination ? request.destination : request.path ? request.path : request.root;
  if (is_blank(chosen)) return git_fail(GitErrorKind::MissingDestination);
  const auto destination = resolve_git_root(*chosen);
  if (auto refused = refuse_nul(destination.native(), "clone destination"); !refused) {
    return git_fail(std::move(refused.error()));
  }
  ensure_libgit2();
  GitTransfer transfer(sink, url);
  git_clone_options options = GIT_CLONE_OPTIONS_INIT;
  transfer.set_credentials_callback(options.fetch_opts.callbacks);
  transfer.install_fetch_progress(options.fetch_opts.callbacks);
  options.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  transfer.install_checkout_progress(options.checkout_opts);
  // Declared outside the block because the options keep a bare pointer to its text, which must
  // stay valid until the clone returns. When it is blank, the remote's default branch is checked
  // out.
  std::string branch;
  if (!is_blank(request.branch)) {
    branch = *request.branch;
    if (auto refused = refuse_nul(branch, "branch name"); !refused) return git_fail(std::move(refused.error()));
    options.checkout_branch = branch.c_str();
  }
  log::debug("zov_server::git", "git transfer", {{"operation", "clone"}, {"url", redact_url_password(url)}});
  git_repository* raw = nullptr;
  // The leading "::" selects libgit2's function; without it the name would refer to this one.
  if (::git_clone(&raw, url.c_str(), destination.c_str(), &options) != 0) return git_fail(transfer.failure());
  RepositoryHandle repo(raw);
  return mutation_result(repo.get(), destination, "clone", {});
}

}  // namespace zov::server::git
