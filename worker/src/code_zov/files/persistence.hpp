#pragma once
// The app's own state files: whole reads, and writes that replace a file in one move (a temporary
// file, flushed, renamed over the target, the directory flushed), so that a reader or a crash sees
// the old content or the new, never a mix or nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zov::worker {

// How a file failure reaches the app: OSError(errno, "<text> (os error N)", target path), whose
// subclass the interpreter picks, or the subclass of `errnum`'s kind with `text` as its one argument.
struct FileFailure {
  int errnum;
  bool with_target;  // the three-argument form
  std::string text;  // the one-argument form's text
};

template <class T>
using FileResult = std::expected<T, FileFailure>;

FileResult<std::string> persistence_read(const std::string& path);

// The target ends up owner-only (0600). With `temporary_path` the temporary file is that path, made
// or truncated and set to 0600; otherwise it is a new 0600 file in the target's directory named by
// `temporary_prefix` (the target's name and a dot when absent or empty), six random letters or
// digits and `temporary_suffix`.
FileResult<void> persistence_write(const std::string& path, std::string_view payload,
                                   const std::optional<std::string>& temporary_path,
                                   const std::optional<std::string>& temporary_prefix,
                                   const std::string& temporary_suffix);

}  // namespace zov::worker
