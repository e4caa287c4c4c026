#pragma once
// A directory walker that honours ignore files (see ignore.hpp), never follows symbolic links and
// reads each directory once: its listing in reused buffers (types from the listing), subdirectories
// opened from their parent's descriptor without following links, and ignore files and `.git` noticed
// in the listing itself. The start path comes first, then the tree depth-first, a directory before
// its contents, siblings in the order the file system lists them. The parallel form hands
// directories to several threads with work stealing; its order is unspecified.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zov::walk {

enum class FileType : unsigned char { file, dir, symlink, other };

struct WalkEntry {
  std::string_view path;  // the start path joined with the names below it, "/"-separated
  std::string_view name;  // the last component (the whole path for the start)
  FileType type;          // the entry's own type: a link to a directory is a symlink
  int dir_fd;             // the open directory holding the entry, for openat (-1 for the start)
  std::size_t depth;      // 0 for the start path
};

struct WalkError {
  std::string_view path;
  int error;  // errno
};

enum class WalkState {
  go_on,  // and descend into a directory
  skip,   // do not descend into this directory
  quit,   // stop the whole walk
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkState visit(const WalkEntry& entry) = 0;
  // An unreadable directory or a vanished entry; the walk goes on unless this says quit.
  virtual WalkState error(const WalkError&) { return WalkState::go_on; }
};

struct WalkOptions {
  bool hidden = false;        // also names beginning with "."
  bool ignore_files = true;   // `.ignore`, `.gitignore`, `info/exclude` and the global excludes,
                              // here and in the start path's parent directories
  std::optional<std::string> global_excludes;  // the file git's core.excludesFile names
};

// On the calling thread.
void walk(const std::string& start, const WalkOptions& options, WalkVisitor& visitor);

// On `threads` threads (at least 1), each with its own visitor from `make_visitor` (called once
// per thread); returns when every thread has ended.
void walk_parallel(const std::string& start, const WalkOptions& options, std::size_t threads,
                   const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor);

class IgnoreLevel;

// The ignore rules that decide for entries directly inside `dir` (absolute): the files of `dir` and
// of every directory above it, as a walk would have gathered them on its way down. None without
// `options.ignore_files`.
std::shared_ptr<const IgnoreLevel> ignore_level(const std::string& dir, const WalkOptions& options);
// The same for a directory whose parent's level is known: only `dir`'s own files are read.
std::shared_ptr<const IgnoreLevel> ignore_level(std::shared_ptr<const IgnoreLevel> parent, const std::string& dir,
                                                const WalkOptions& options);

// The default of git's core.excludesFile: $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore.
std::optional<std::string> default_global_excludes();

}  // namespace zov::walk
