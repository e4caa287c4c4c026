#pragma once
// The failures of every git operation: fourteen kinds, each with its `git.` code and message.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/pipe_error.hpp"

namespace zov::server::git {

enum class GitErrorKind {
  MissingRoot,
  MissingPath,
  MissingPaths,
  MissingMessage,
  MissingName,
  MissingUrl,
  MissingDestination,
  InvalidPath,
  NotRepository,
  NoHead,
  LocalChangesWouldBeOverwritten,
  Unsupported,
  Git,
  Io,
};

struct GitServiceError {
  GitErrorKind kind;
  // The path of InvalidPath, or the message of Unsupported, Git and Io.
  std::string text;
  // The blocked paths of LocalChangesWouldBeOverwritten.
  std::vector<std::string> paths;

  static GitServiceError of(GitErrorKind kind) { return {kind, {}, {}}; }
  static GitServiceError invalid_path(std::string path) { return {GitErrorKind::InvalidPath, std::move(path), {}}; }
  static GitServiceError unsupported(std::string message) { return {GitErrorKind::Unsupported, std::move(message), {}}; }
  static GitServiceError git(std::string message) { return {GitErrorKind::Git, std::move(message), {}}; }
  static GitServiceError io(std::string message) { return {GitErrorKind::Io, std::move(message), {}}; }
  static GitServiceError local_changes(std::vector<std::string> paths) {
    return {GitErrorKind::LocalChangesWouldBeOverwritten, {}, std::move(paths)};
  }

  // "git.missingRoot" ... "git.io".
  std::string_view code() const;
  std::string message() const;
  // Only file-system failures are worth a retry.
  bool retryable() const { return kind == GitErrorKind::Io; }

  friend bool operator==(const GitServiceError&, const GitServiceError&) = default;
};

template <class T>
using GitResult = std::expected<T, GitServiceError>;

inline std::unexpected<GitServiceError> git_fail(GitServiceError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<GitServiceError> git_fail(GitErrorKind kind) { return std::unexpected(GitServiceError::of(kind)); }

// The pipe form: the code and message above, retryable only for git.io, no details.
records::PipeError git_error_to_pipe_error(const GitServiceError& error);

// The kind's name, with its details in parentheses where it has any, as a debugger shows it:
// Git("comparison cancelled"), LocalChangesWouldBeOverwritten(["a.txt", "b"]), NoHead.
std::string git_error_debug_text(const GitServiceError& error);

}  // namespace zov::server::git
