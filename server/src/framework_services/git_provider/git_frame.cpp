/*
 * Turns the loose texts of a request into checked values that libgit2 can take, and reads back
 * what replies need. Root and path texts go through the same steps: trim, look for a NUL byte,
 * expand `~`, normalise, then compare as paths. The root that open_request_repository returns has
 * to be passed on to the path functions, which measure absolute texts against it and against the
 * working directory. Failures travel as GitResult values, while the HEAD readers answer with empty
 * optionals instead.
 */
#include "framework_services/git_provider/git_frame.hpp"

#include "core/zov_paths.hpp"
#include "zov/core/env.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// Only an unset HOME becomes "."; in every other state the value is used as it is.
fs::path home_dir() {
  auto home = env_get("HOME");
  if (home.state == EnvValue::State::unset) return ".";
  return fs::path(home.value);
}

// "~name/x" does not match, so it is treated as a relative path whose first folder is called
// "~name".
bool names_home_or_absolute(std::string_view text) {
  return text == "~" || text.starts_with("~/") || text.starts_with("/");
}

// `path` below `prefix`, both absolute and lexically normal; none when it lies elsewhere.
std::optional<fs::path> below(const fs::path& prefix, const fs::path& path) {
  // An empty prefix is turned away first, so it can never count as holding a path.
  if (prefix.empty() || !is_within(prefix, path)) return std::nullopt;
  // A path equal to the prefix gives ".", which clean_relative_path later reduces to an empty
  // path.
  return path.lexically_relative(prefix);
}

// libgit2 ends a working directory with a separator: "/repo/" becomes "/repo", while "/" alone is
// kept because one character must remain.
fs::path without_trailing_separator(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return fs::path(std::string(text));
}

// `relative` is what gets checked; `trimmed` only serves the error, so the caller sees the text it
// sent and not the part left after the root was cut off.
GitResult<std::string> confine(std::string_view trimmed, const fs::path& relative) {
  auto cleaned = clean_relative_path(relative);
  if (!cleaned) return git_fail(GitServiceError::invalid_path(std::string(trimmed)));
  return path_to_lossy_string(*cleaned);
}

// The choice depends on presence, not content: a blank `relativePath` still hides a filled `path`.
// The reference points into the request, which must outlive it.
const std::optional<std::string>& single_path_field(const GitProviderRequest& request) {
  return request.relative_path ? request.relative_path : request.path;
}

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

GitResult<void> refuse_nul(std::string_view text, std::string_view what) {
  if (has_nul(text)) return git_fail(GitServiceError::git(std::string(what) + " contains a NUL byte"));
  return {};
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

fs::path resolve_git_root(std::string_view text) {
  const auto trimmed = trim(text);
  const auto lexical = normalize_absolute_path(resolve_user_path(trimmed, home_dir()));
  // The check comes before fs::canonical, which would read the path only up to the NUL byte and
  // could resolve a different folder. The text is returned as it is, and discover_repository then
  // refuses it.
  if (has_nul(trimmed)) return lexical;
  std::error_code error;
  auto canonical = fs::canonical(lexical, error);
  // A folder that does not exist yet is no failure here; it keeps its lexical form.
  return error ? lexical : canonical;
}

GitResult<std::optional<RepositoryHandle>> discover_repository(const fs::path& path) {
  // libgit2 must be started before any of its other calls, and this is where
  // open_request_repository and the leftovers cleanup reach it.
  ensure_libgit2();
  if (has_nul(path.native())) return git_fail(GitServiceError::git("repository path contains a NUL byte"));
  git_repository* raw = nullptr;
  const int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr);
  // Finding nothing is a valid answer, an empty optional inside a success; other negative codes
  // are failures with libgit2's message.
  if (rc == GIT_ENOTFOUND) return std::optional<RepositoryHandle>();
  if (rc < 0) return git_fail(git_failure());
  return std::optional<RepositoryHandle>(RepositoryHandle(raw));
}

GitResult<OpenedRepository> open_request_repository(const GitProviderRequest& request) {
  if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
  auto root = resolve_git_root(*request.root);
  auto found = discover_repository(root);
  if (!found) return git_fail(std::move(found.error()));
  if (!*found) return git_fail(GitErrorKind::NotRepository);
  // `root` stays the folder asked for, which may lie below the repository's top: for "/repo/sub"
  // the handle is for "/repo" and the root is "/repo/sub".
  return OpenedRepository{std::move(**found), std::move(root)};
}

fs::path repository_root_path(git_repository* repo, const fs::path& root) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return root;
  return without_trailing_separator(workdir);
}

std::string repository_root_text(git_repository* repo, const fs::path& root) {
  return path_to_lossy_string(repository_root_path(repo, root));
}

GitResult<TreeHandle> resolve_base_tree(git_repository* repo, std::string_view revision) {
  if (auto refused = refuse_nul(revision, "revision"); !refused) return git_fail(std::move(refused.error()));
  git_object* raw = nullptr;
  // The copy gives libgit2 a terminated string, which a string_view does not promise.
  if (git_revparse_single(&raw, repo, std::string(revision).c_str()) < 0) {
    if (git_revparse_single(&raw, repo, "HEAD") < 0) return git_fail(GitErrorKind::NoHead);
  }
  ObjectHandle object(raw);
  git_object* tree = nullptr;
  // Peeling follows a tag to its commit and a commit to its tree. An object with no tree behind
  // it, such as a blob, ends as a Git failure.
  if (git_object_peel(&tree, object.get(), GIT_OBJECT_TREE) < 0) return git_fail(git_failure());
  // The peeled object is a reference of its own, so `object` and the tree are each freed once.
  return TreeHandle(reinterpret_cast<git_tree*>(tree));
}

std::optional<fs::path> clean_relative_path(const fs::path& path) {
  if (has_nul(path.native())) return std::nullopt;
  fs::path out;
  for (const auto& part : path) {
    // Doubled and trailing separators show up as empty parts: "a//b/./" becomes "a/b", and "."
    // becomes an empty path.
    if (part.empty() || part == ".") continue;
    // ".." is refused and not folded, so even "a/../b" fails, although it would stay inside.
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return std::nullopt;
    out /= part;
  }
  return out;
}

GitResult<std::string> repo_relative_path(git_repository* repo, const fs::path& root, std::string_view text) {
  const auto trimmed = trim(text);
  if (has_nul(trimmed)) return git_fail(GitServiceError::invalid_path(std::string(trimmed)));
  // A relative text counts from the top of the repository, not from the request root: with the
  // root "/repo/sub", "a.txt" means "/repo/a.txt".
  if (!names_home_or_absolute(trimmed)) return confine(trimmed, fs::path(std::string(trimmed)));
  const auto absolute = normalize_absolute_path(resolve_user_path(trimmed, home_dir()));
  // The working directory has to be tried first. With the root "/repo/sub", the text "/repo/sub/a"
  // must give "sub/a"; measured against the root it would give "a", which names another file.
  auto rest = below(repository_root_path(repo, root), absolute);
  if (!rest) rest = below(root, absolute);
  if (!rest) return git_fail(GitServiceError::invalid_path(std::string(trimmed)));
  return confine(trimmed, *rest);
}

GitResult<std::string> root_relative_path(const fs::path& root, std::string_view text) {
  const auto trimmed = trim(text);
  if (has_nul(trimmed)) return git_fail(GitServiceError::invalid_path(std::string(trimmed)));
  if (!names_home_or_absolute(trimmed)) return confine(trimmed, fs::path(std::string(trimmed)));
  const auto absolute = normalize_absolute_path(resolve_user_path(trimmed, home_dir()));
  // With no working directory to compare, `root` is the only prefix an absolute text may have.
  auto rest = below(root, absolute);
  if (!rest) return git_fail(GitServiceError::invalid_path(std::string(trimmed)));
  return confine(trimmed, *rest);
}

GitResult<std::optional<std::vector<std::string>>> collect_request_paths(git_repository* repo, const fs::path& root,
                                                                         const GitProviderRequest& request) {
  std::vector<std::string> out;
  // A list that is present decides alone, even when empty or all blank: the result is then an
  // empty list, not none, and `relativePath` and `path` are not looked at.
  if (request.paths) {
    for (const auto& entry : *request.paths) {
      if (trim(entry).empty()) continue;
      auto confined = repo_relative_path(repo, root, entry);
      // One bad entry fails the whole request, so no operation runs on part of the list. Order and
      // duplicates are kept.
      if (!confined) return git_fail(std::move(confined.error()));
      out.push_back(std::move(*confined));
    }
    return out;
  }
  const auto& one = single_path_field(request);
  if (is_blank(one)) return std::optional<std::vector<std::string>>();
  auto confined = repo_relative_path(repo, root, *one);
  if (!confined) return git_fail(std::move(confined.error()));
  out.push_back(std::move(*confined));
  return out;
}

GitResult<std::string> request_single_path(git_repository* repo, const fs::path& root,
                                           const GitProviderRequest& request) {
  const auto& one = single_path_field(request);
  if (is_blank(one)) return git_fail(GitErrorKind::MissingPath);
  return repo_relative_path(repo, root, *one);
}

HeadBranchState head_branch_state(git_repository* repo) {
  git_reference* raw = nullptr;
  // This succeeds only when HEAD leads to a commit; a branch without commits falls through to the
  // symbolic lookup below.
  if (git_repository_head(&raw, repo) == 0) {
    ReferenceHandle head(raw);
    if (git_reference_is_branch(head.get())) {
      const char* name = nullptr;
      if (git_branch_name(&name, head.get()) == 0 && name != nullptr && is_valid_utf8(name)) {
        return {std::string(name), false};
      }
      // A branch whose name is not UTF-8 is reported without a name, yet not as detached.
      return {std::nullopt, false};
    }
    if (const git_oid* target = git_reference_target(head.get())) {
      return {oid_hex(*target).substr(0, 7), true};
    }
  }
  git_reference* symbolic = nullptr;
  // Reads HEAD without following it, which still names the branch of a repository that has no
  // commit yet.
  if (git_reference_lookup(&symbolic, repo, "HEAD") == 0) {
    ReferenceHandle head(symbolic);
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
      std::string_view target = git_reference_symbolic_target(head.get());
      if (!is_valid_utf8(target)) return {std::nullopt, false};
      // "refs/heads/" has 11 characters, so "refs/heads/main" becomes "main"; a target outside
      // that folder is kept whole.
      if (target.size() > 10 && target.starts_with("refs/heads/")) target.remove_prefix(11);
      return {std::string(target), false};
    }
  }
  return {std::nullopt, false};
}

std::optional<GitHeadRef> read_head_peel(git_repository* repo) {
  git_reference* raw = nullptr;
  // None for a HEAD that leads to no commit, as in a new repository.
  if (git_repository_head(&raw, repo) != 0) return std::nullopt;
  ReferenceHandle head(raw);
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return std::nullopt;
  GitHeadRef out;
  out.full = oid_hex(*target);
  // A plain cut to 7 digits, not checked for being unique in the repository.
  out.short_id = out.full.substr(0, 7);
  return out;
}

GitMutationResult mutation_result(git_repository* repo, const fs::path& root, std::string operation,
                                  std::vector<std::string> changed_paths) {
  GitMutationResult out;
  // The reply names the working directory, even when the request named a folder below it.
  out.root = repository_root_text(repo, root);
  out.operation = std::move(operation);
  out.changed_paths = std::move(changed_paths);
  return out;
}

GitResult<std::string> check_git_request_root(const GitProviderRequest& request, bool clone) {
  if (!clone) {
    if (is_blank(request.root)) return git_fail(GitErrorKind::MissingRoot);
    return *request.root;
  }
  // The first field present wins, even when blank, so a blank `destination` fails and does not
  // fall back to `path`.
  const auto& chosen = request.destination ? request.destination : request.path ? request.path : request.root;
  if (is_blank(chosen)) return git_fail(GitErrorKind::MissingDestination);
  return *chosen;
}

// Blank texts are returned too, since nothing is validated here.
std::string git_request_root_label(const GitProviderRequest& request) {
  if (request.root) return *request.root;
  if (request.destination) return *request.destination;
  if (request.path) return *request.path;
  return "<missing-root>";
}

std::string git_repository_key(std::string_view label) {
  // A text with a NUL byte is its own key as well, because no folder can be looked up for it.
  if (trim(label).empty() || has_nul(label)) return std::string(label);
  const auto resolved = resolve_git_root(label);
  std::error_code error;
  // Resolves links even when the last part does not exist, as for a clone's destination: with
  // "/link" leading to "/data", "/link/new" becomes "/data/new", where fs::canonical would have
  // failed.
  const auto canonical = fs::weakly_canonical(resolved, error);
  return path_to_lossy_string(error ? resolved : canonical);
}

// The pointers are taken only after the texts have reached their final place, since short strings
// keep their characters inside the string object. `array_` points into `pointers_`, so a
// git_strarray from get() or value() is valid only while this object lives.
PathspecArray::PathspecArray(std::vector<std::string> paths) : paths_(std::move(paths)) {
  pointers_.reserve(paths_.size());
  for (auto& path : paths_) pointers_.push_back(path.data());
  array_.strings = pointers_.data();
  array_.count = pointers_.size();
}

}  // namespace zov::server::git
