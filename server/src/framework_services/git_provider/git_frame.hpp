#pragma once
// The frame every git operation follows: resolve the request's root, open the repository that
// holds it, confine the paths it names, resolve a base revision, read HEAD.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/git_provider/git_error.hpp"
#include "framework_services/git_provider/git_handles.hpp"
#include "framework_services/git_provider/git_replies.hpp"
#include "request_types/git_records.hpp"
#include "zov/core/paths.hpp"

namespace zov::server::git {

using records::GitProviderRequest;
namespace fs = std::filesystem;

// Trimmed, expanded against HOME (a relative text too), cleaned, then canonical when it exists.
fs::path resolve_git_root(std::string_view text);

// The repository holding `path`, searching upwards across file systems; none when there is no
// repository. A path holding a NUL byte is refused as a failure.
GitResult<std::optional<RepositoryHandle>> discover_repository(const fs::path& path);

struct OpenedRepository {
  RepositoryHandle repo;
  fs::path root;  // the resolved request root
};

// MissingRoot, Git (discovery failed) or NotRepository.
GitResult<OpenedRepository> open_request_repository(const GitProviderRequest& request);

// The working directory (the resolved root for a bare repository), as the `root` of a reply.
fs::path repository_root_path(git_repository* repo, const fs::path& root);
std::string repository_root_text(git_repository* repo, const fs::path& root);

// The revision's tree; an unresolvable revision falls back to HEAD; NoHead without HEAD.
GitResult<TreeHandle> resolve_base_tree(git_repository* repo, std::string_view revision);

// "." dropped; "..", a root or a NUL byte refused.
std::optional<fs::path> clean_relative_path(const fs::path& path);

// The path text as a repository-relative "/"-separated text, or InvalidPath with the trimmed text.
GitResult<std::string> repo_relative_path(git_repository* repo, const fs::path& root, std::string_view text);
// The same for a root that lies in no repository: absolute texts must lie below `root`.
GitResult<std::string> root_relative_path(const fs::path& root, std::string_view text);

// `paths` (blank entries skipped), else `relativePath`, else `path`; none when nothing was given.
GitResult<std::optional<std::vector<std::string>>> collect_request_paths(git_repository* repo, const fs::path& root,
                                                                         const GitProviderRequest& request);
// `relativePath`, else `path`, confined; MissingPath when absent or blank.
GitResult<std::string> request_single_path(git_repository* repo, const fs::path& root,
                                           const GitProviderRequest& request);

struct HeadBranchState {
  std::optional<std::string> branch;  // short name, or the 7-digit commit prefix when detached
  bool detached = false;
};
HeadBranchState head_branch_state(git_repository* repo);

std::optional<GitHeadRef> read_head_peel(git_repository* repo);

GitMutationResult mutation_result(git_repository* repo, const fs::path& root, std::string operation,
                                  std::vector<std::string> changed_paths);

// The text a job's request is about: `root` for pull and push, the destination for clone. Untrimmed.
GitResult<std::string> check_git_request_root(const GitProviderRequest& request, bool clone);
// `root`, else `destination`, else `path`, else "<missing-root>".
std::string git_request_root_label(const GitProviderRequest& request);
// The key of the repository lock of a root label: the folder the operations open
// (`resolve_git_root`) with the links of its existing part resolved, so that every spelling of one
// repository ("/repo/", a link to it, "~/repo") is one key, the one fs.textEdits.apply takes for
// that folder. A blank label names no folder and is its own key. Reads the file system.
std::string git_repository_key(std::string_view label);

// Texts that reach libgit2 as C strings: a NUL byte would cut them, so they are refused.
bool has_nul(std::string_view text);
// Git("<what> contains a NUL byte") when it does.
GitResult<void> refuse_nul(std::string_view text, std::string_view what);

// Whether a text is blank after trimming Unicode white space.
bool is_blank(const std::optional<std::string>& text);

// A libgit2 status code turned into Git with the library's message.
inline GitServiceError git_failure() { return GitServiceError::git(last_git_error_text()); }

// A git_strarray over its own copies of the texts.
class PathspecArray {
 public:
  explicit PathspecArray(std::vector<std::string> paths);
  PathspecArray(const PathspecArray&) = delete;
  PathspecArray& operator=(const PathspecArray&) = delete;
  const git_strarray* get() const { return &array_; }
  git_strarray value() const { return array_; }

 private:
  std::vector<std::string> paths_;
  std::vector<char*> pointers_;
  git_strarray array_{};
};

}  // namespace zov::server::git
