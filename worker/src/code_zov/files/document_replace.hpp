#pragma once
// The system calls of the app's confined document write, from its folder on: the checks of what is
// there, the base version's check, and the replacement through a temporary file, in one call, so
// that a save gives the interpreter lock up once instead of at each of about twenty calls.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "code_zov/files/persistence.hpp"

namespace zov::worker {

enum class ReplaceKind { written, base_mismatch, in_place, not_regular, not_writable };

struct ReplaceOutcome {
  ReplaceKind kind = ReplaceKind::written;
  std::optional<std::string> sha256 = std::nullopt;  // base_mismatch: the hash of what is there; none: no file
  std::uint64_t size = 0;             // base_mismatch: its size
  std::int64_t mtime_ns = 0;          // written: the new file's; base_mismatch: what is there
  int chmod_errno = 0;                // written: why the mode could not be set, or 0
};

// In the folder open as `dir_fd`, links never followed: `not_regular` when `name` is there and not a
// regular file, `not_writable` when this user may not write it; with `base_sha256`, `base_mismatch`
// when the file is not that version, checked again just before the rename. Otherwise writes `data`
// to the new file `temp_name` with the file's owner and group, syncs it, gives it the file's
// permission bits (`new_mode` for a new file; none: the mode it was made with, 0666 less the umask),
// renames it over `name` and syncs the folder. `in_place` when the owner or group cannot be given;
// nothing is written then. No
// temporary file is left but a renamed one.
FileResult<ReplaceOutcome> replace_in_folder(int dir_fd, const std::string& name, const std::string& temp_name,
                                             std::string_view data, const std::optional<std::string>& base_sha256,
                                             std::optional<mode_t> new_mode);

}  // namespace zov::worker
