#pragma once
// What hunk edits and change views need of git: a patch between two texts and a file's version in
// a commit. The git service serves both through its libgit2 handle and installs them once at
// start-up (install_git_text_services); until then patches are unavailable and no repository is
// found.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server::text_edits {

// One line of a patch hunk as libgit2 reports it: its origin (' ' context, '+' added, '-' removed,
// '=', '>', '<' end-of-file newline markers, 'F', 'H', 'B' headers) and its bytes as given.
struct PatchLine {
  char origin;
  std::string content;
};

struct PatchHunk {
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::vector<PatchLine> lines;
};

// A hunk as the git service shows it to the change view: lines typed "add", "del" or "context".
struct DiffHunkLine {
  std::string type;
  std::string text;
  friend bool operator==(const DiffHunkLine&, const DiffHunkLine&) = default;
};

struct DiffHunk {
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::vector<DiffHunkLine> lines;
};

struct CommitFileVersion {
  enum class Kind {
    found,       // `bytes` holds the blob
    absent,      // the commit has no entry there: the file is new since
    bad_commit,  // not a commit id of the repository, or its tree unreadable
    bad_path,    // no repository, a bare one, outside its work tree, not a regular file, unreadable
  };
  Kind kind = Kind::bad_path;
  std::string bytes;
};

struct GitTextServices {
  // The patch from `old_text` to `new_text`: no file names, libgit2's default options, 3 lines of
  // context, hunks in order.
  std::function<std::expected<std::vector<PatchHunk>, std::string>(std::string_view old_text, std::string_view new_text)>
      diff_texts;
  // The version in `commit` (40 hexadecimal digits) of the file at `file` (absolute, below the
  // canonical `root`), in the repository discovered from `root` upwards.
  std::function<CommitFileVersion(const std::filesystem::path& root, const std::filesystem::path& file,
                                  std::string_view commit)>
      commit_file;
};

void install_git_text_services(GitTextServices services);
GitTextServices git_text_services();

}  // namespace zov::server::text_edits
