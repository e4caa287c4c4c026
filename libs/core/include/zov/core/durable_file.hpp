#pragma once
// Whole-file writes that survive crashes, and bounded whole-file reads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov {

// How a staged file is named: `prefix`, six random letters and digits, `suffix`.
struct StagedName {
  std::string prefix = ".tmp";
  std::string suffix;
};

// A new file staged beside the one it is to replace: created exclusively (never an existing name,
// never through a link) in a directory, and removed again unless it took the place of its target.
class StagedFile {
 public:
  // In the directory open as `dir_fd` (which must stay open while the file is staged); `dir` names
  // it in messages. A taken name is drawn again, up to 65536 times in all; then the error is "too
  // many temporary files exist at path <dir>"; any other failure is "<cause> at path <new file>"
  // (paths double-quoted, quotes and backslashes escaped).
  static Result<StagedFile> create(int dir_fd, const std::filesystem::path& dir, mode_t mode,
                                   const StagedName& naming = {});
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // The failures of write, set_mode and sync name the staged file as create's do.
  Result<void> write(std::string_view bytes);
  // Exactly `mode`, whatever the umask.
  Result<void> set_mode(mode_t mode);
  // Gives the staged file `owner` and `group` where they differ from what it was given. False,
  // with nothing done, when this process may not (only a privileged one gives a file away, and a
  // group only to its members). Before set_mode: a change of owner clears set-id bits.
  Result<bool> set_owner(uid_t owner, gid_t group);
  // Data and metadata on disk; the file is closed, nothing more can be written.
  Result<void> sync();
  // Moves the staged file over `name` in the same directory.
  Result<void> replace(const std::string& name);
  // Swaps the staged file and `name` in one step: `name` then holds the staged content and the
  // staged name what `name` held, still removed when this object goes. False, with nothing done,
  // when the file system cannot swap.
  Result<bool> exchange(const std::string& name);

  const std::string& name() const { return name_; }

 private:
  StagedFile(int dir_fd, int fd, std::string name, std::filesystem::path path)
      : dir_fd_(dir_fd), fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  Error at_path(const Error& cause) const;

  int dir_fd_;
  int fd_;
  std::string name_;
  std::filesystem::path path_;  // for messages
  bool placed_ = false;
};

// Flushes a directory's entries (after a rename in it).
Result<void> sync_directory(int dir_fd);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  StagedName naming;
};

// Replaces `target` with `bytes`: a staged file in the same directory, created with `mode`
// (whatever the umask), flushed, renamed over the target, and the directory flushed. Readers see
// the old or the new content, never a mix. On failure the target is untouched and the new file
// removed (except when only the final directory flush fails). Errors are "failed to write
// <target>" caused by the staged file's errors or the rename's.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options);
inline Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644) {
  return write_file_atomic(target, bytes, AtomicWriteOptions{.mode = mode, .naming = {}});
}

// Removes from `dir` what writes cut short (a process killed midway) left there: regular files whose
// name `is_temporary` accepts, owned by this user and last changed before `started` (this process's
// start: the file of a write still going on is younger). Links, folders, other names and what cannot
// be listed or removed stay. Looks at `dir` itself only, never below. The number removed. Blocking.
std::size_t remove_write_leftovers(const std::filesystem::path& dir,
                                   const std::function<bool(std::string_view)>& is_temporary,
                                   std::chrono::system_clock::time_point started);

// When this process started, by the wall clock (taken while its static objects are made, before main).
std::chrono::system_clock::time_point process_start_time();

// The whole file, refused when it holds more than `max_bytes`. Blocks: not for I/O threads.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zov
