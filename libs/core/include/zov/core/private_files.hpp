#pragma once
// The programs' own files and folders under the cache, config, data and runtime roots are the user's
// alone: folders 0700, files 0600, whatever the umask.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace zov {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Makes `dir` and every missing folder above it with mode 0700; folders already there stay as they
// are. 0, or the error number of the first failure (ENOTDIR when `dir` is there but no folder).
int create_private_directories(const std::filesystem::path& dir);

// Takes the group and other permission bits off `path` when this user owns it; a link is left as it
// is, never followed. Whether the entry changed.
bool narrow_to_owner(const std::filesystem::path& path);

// The same for a folder and everything below it. A folder already closed to others hides what it
// holds and is not walked, so only the first start after an earlier version walks a whole tree; what
// cannot be opened or changed is passed over. How many entries changed. Blocks: not for I/O threads.
std::size_t narrow_tree_to_owner(const std::filesystem::path& root);

}  // namespace zov
