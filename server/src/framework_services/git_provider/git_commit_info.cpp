/*
 * Describes a single commit, summarises the repository around a path and creates repositories. The
 * lookups treat absence as an answer: a revision that names no commit gives a reply without one,
 * and a directory outside any repository gives a summary without branch or HEAD data. The three
 * operations share no state, and each opens or creates its own repository handle.
 */
#include "framework_services/git_provider/git_commit_info.hpp"

#include <cstdio>
#include <cstdlib>

#include "framework_services/git_provider/git_commit.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

GitCommitInfo commit_info(::git_commit* commit) {
  GitCommitInfo info;
  info.hash = oid_hex(*git_commit_id(commit));
  info.short_hash = info.hash.substr(0, 7);
  info.summary = utf8_or_none(git_commit_summary(commit));
  info.author = utf8_or_none(git_commit_author(commit)->name);
  info.date = commit_date_text(git_commit_time(commit), git_commit_time_offset(commit));
  return info;
}

}  // namespace

// The sign is printed apart from the digits, because integer division would lose it for offsets
// under an hour: -30 gives magnitude 30, hence "-00:30", and -330 gives "-05:30". The seconds stay
// as they are and are not shifted by the offset.
std::string commit_date_text(std::int64_t seconds, int offset_minutes) {
  const int magnitude = std::abs(offset_minutes);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return std::to_string(seconds) + zone;
}

GitResult<GitCommitInfoResult> git_commit_info(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  GitCommitInfoResult reply;
  reply.root = repository_root_text(repo, opened->root);
  reply.project_generation = request.project_generation;
  const auto& chosen = request.rev ? request.rev : request.base;
  const std::string revision = chosen.value_or("HEAD");
  if (auto refused = refuse_nul(revision, "revision"); !refused) return git_fail(std::move(refused.error()));
  git_object* raw = nullptr;
  const int rc = git_revparse_single(&raw, repo, revision.c_str());
  // An unknown or malformed revision is answered with a reply that holds no commit. Other
  // failures, such as an ambiguous short hash, are errors.
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) return reply;
  if (rc != 0) return git_fail(git_failure());
  ObjectHandle object(raw);
  git_object* peeled = nullptr;
  // Peeling follows an annotated tag to its commit. A revision such as `HEAD:dir`, which names a
  // tree, cannot be peeled to a commit and gets the same reply as an unknown one.
  if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) != 0) {
    git_error_clear();
    return reply;
  }
  // The cast is valid because the peel asked for GIT_OBJECT_COMMIT. The peeled object is owned
  // separately from `object`, so each handle frees its own.
  CommitHandle commit(reinterpret_cast<::git_commit*>(peeled));
  reply.commit = commit_info(commit.get());
  return reply;
}

std::optional<GitSummary> git_summary(const std::optional<std::string>& path) {
  if (is_blank(path)) return std::nullopt;
  auto directory = resolve_git_root(*path);
  std::error_code error;
  if (fs::is_regular_file(directory, error)) directory = directory.parent_path();
  GitSummary summary;
  auto found = discover_repository(directory);
  if (!found) {
    // A failed discovery is carried inside the summary, unlike in the other calls here, which
    // return an error.
    summary.error = found.error().message();
    return summary;
  }
  if (!*found) return summary;
  git_repository* repo = (*found)->get();
  summary.is_repo = true;
  summary.branch = head_branch_state(repo).branch;
  // The HEAD fields are filled only when they can be read, so a repository without commits is
  // still reported as one.
  if (auto head = read_head_peel(repo)) {
    summary.head_hash = head->full;
    summary.head_short = head->short_id;
  }
  if (auto commit = head_commit(repo)) summary.summary = utf8_or_none(git_commit_summary(commit.get()));
  return summary;
}

GitResult<GitMutationResult> git_init(const GitProviderRequest& request) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  const auto root = resolve_git_root(*request.root);
  if (auto refused = refuse_nul(root.native(), "root"); !refused) return git_fail(std::move(refused.error()));
  std::error_code error;
  // An existing directory is no error here, so initialising a populated folder works.
  fs::create_directories(root, error);
  if (error) return git_fail(GitServiceError::io("cannot create " + path_to_lossy_string(root) + ": " + error.message()));
  // The library must be initialised before the first libgit2 call, and no helper that opens a
  // repository has run on this path.
  ensure_libgit2();
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  // MKPATH creates missing directories and EXTERNAL_TEMPLATE applies a configured template
  // directory. As NO_REINIT is absent, an existing repository is reinitialised instead of refused.
  options.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  git_repository* raw = nullptr;
  if (git_repository_init_ext(&raw, root.c_str(), &options) != 0) return git_fail(git_failure());
  RepositoryHandle repo(raw);
  return mutation_result(repo.get(), root, "init", {});
}

}  // namespace zov::server::git
