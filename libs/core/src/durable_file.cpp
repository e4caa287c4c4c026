#include "zov/core/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zov/core/crypto.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"

namespace zov {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a late write error on some file systems) is seen.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Returns 0, or the errno of the failing write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Creates, fills and flushes `temp`; returns 0 or the errno of the failing step.
int write_temporary(const fs::path& temp, std::string_view bytes, mode_t mode) {
  Fd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_WRONLY, mode));
  if (fd.get() < 0) return errno;
  // The umask may have narrowed the mode given to open; the caller's mode is the one wanted.
  if (::fchmod(fd.get(), mode) != 0) return errno;
  if (const int err = write_all(fd.get(), bytes)) return err;
  if (::fsync(fd.get()) != 0) return errno;
  if (fd.close() != 0) return errno;
  return 0;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto failed = [&](const Error& cause) { return fail("failed to write " + path_to_lossy_string(target), cause); };
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto suffix = random_hex(8);
  if (!suffix) return failed(suffix.error());
  // Named after the target so that a leftover from a crash is recognisable; cut to stay within NAME_MAX.
  const std::string base = target.filename().native().substr(0, 200);
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", base, *suffix);

  if (const int err = write_temporary(temp, bytes, mode)) {
    ::unlink(temp.c_str());
    return failed(os_error(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(os_error(err));
  }
  // Without this the rename itself may be lost in a crash.
  if (const int err = fsync_directory(dir)) return failed(os_error(err));
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto failed = [&](const Error& cause) { return fail("failed to read " + path_to_lossy_string(path), cause); };
  const auto too_large = [&] { return failed(Error(fmt::format("file is larger than {} bytes", max_bytes))); };

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(os_error(errno));
  std::string out;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  // The size from fstat is only a hint: the file may grow, and /proc files report 0.
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error(errno));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace zov
