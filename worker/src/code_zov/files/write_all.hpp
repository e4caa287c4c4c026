#pragma once
// Writing all of a buffer to a descriptor.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zov::worker {

// The error number, 0 on success, or -1 when a write made no progress.
inline int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace zov::worker
