#include "zov/core/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zov {
namespace {

namespace fs = std::filesystem;

// Deeper than any tree the programs keep (node packages included); a descriptor is open per level.
constexpr int kMaxDepth = 128;

mode_t owner_only(mode_t mode) { return mode & 07777 & ~mode_t{077}; }

bool open_to_others(const struct stat& info) { return info.st_uid == ::geteuid() && (info.st_mode & 077) != 0; }

// The entry `name` of the folder open as `dir_fd`; with AT_SYMLINK_NOFOLLOW a link that took the
// name meanwhile is refused, never followed.
bool narrow_at(int dir_fd, const char* name, const struct stat& info) {
  return open_to_others(info) && ::fchmodat(dir_fd, name, owner_only(info.st_mode), AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder open as `fd` and what it holds; closes `fd`. A folder already closed to others hides
// what it holds and is not walked.
std::size_t narrow_folder(int fd, int depth) {
  std::size_t changed = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !open_to_others(info)) {
    ::close(fd);
    return 0;
  }
  if (::fchmod(fd, owner_only(info.st_mode)) == 0) ++changed;
  DIR* listing = depth < kMaxDepth ? ::fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    ::close(fd);
    return changed;
  }
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode)) continue;
    if (!S_ISDIR(info.st_mode)) {
      changed += narrow_at(dir_fd, entry->d_name, info) ? 1 : 0;
      continue;
    }
    const int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) changed += narrow_folder(child, depth + 1);
  }
  ::closedir(listing);
  return changed;
}

}  // namespace

int create_private_directories(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), kPrivateDirMode) == 0 || errno == EEXIST) continue;
    return errno;
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool narrow_to_owner(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && narrow_at(AT_FDCWD, path.c_str(), info);
}

std::size_t narrow_tree_to_owner(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? 0 : narrow_folder(fd, 0);
}

}  // namespace zov
