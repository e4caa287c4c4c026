#pragma once
// Files inside a project root as the text-edit operations reach them: by plain names below the
// root, never through a symbolic link or a `.git` directory, each directory opened from its parent
// without following links; and small UTF-8 text files read with the identity they had.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "request_types/text_edit_records.hpp"
#include "zov/core/fd.hpp"

namespace zov::server::text_edits {

using records::TextEditChecked;
using records::TextEditCode;

// A regular file inside a root: the open directory holding it and its name there.
struct ResolvedFile {
  std::filesystem::path path;  // absolute
  Fd dir;
  std::string name;
};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  off_t size = 0;
  struct timespec changed {};
  struct timespec modified {};
};

struct GuardedTextFile {
  std::string content;  // UTF-8 without NUL bytes, at most 384000 bytes
  FileIdentity identity;
};

// `path` relative to the canonical directory `root`: plain names only (no leading "/" or ".",
// no ".."; "." inside and doubled or trailing "/" are dropped), no ".git", no link on the way, and
// a regular file at the end. invalid_path otherwise.
TextEditChecked<ResolvedFile> resolve_path_inside_root(const std::filesystem::path& root, std::string_view path);

// The file `name` of the directory `dir_fd`: opened without following a link or blocking; one
// link, at most 384000 bytes, no NUL, valid UTF-8. io, invalid_path, limit_exceeded or
// unsupported_encoding otherwise.
TextEditChecked<GuardedTextFile> read_text_file_guarded(int dir_fd, const std::string& name);

// resolve_path_inside_root, then read_text_file_guarded.
TextEditChecked<GuardedTextFile> read_file_inside_root(const std::filesystem::path& root, std::string_view path);

// Device, inode, mode, change time, size and modification time all equal.
bool same_file_identity(const FileIdentity& a, const FileIdentity& b);

// The canonical form of a root that must be an existing directory; invalid_path otherwise.
TextEditChecked<std::filesystem::path> canonical_root(std::string_view root);

}  // namespace zov::server::text_edits
