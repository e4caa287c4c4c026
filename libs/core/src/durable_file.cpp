#include "zov/core/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

 private:
  int fd_;
};

constexpr int kNameAttempts = 16;

std::string staged_name(const std::uint8_t (&random)[6]) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (const std::uint8_t byte : random) name += alphabet[byte % 62];
  return name;
}

}  // namespace

Result<StagedFile> StagedFile::create(int dir_fd, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::uint8_t random[6];
    if (auto filled = fill_random(random); !filled) return fail(filled.error());
    std::string name = staged_name(random);
    const int fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return StagedFile(dir_fd, fd, std::move(name));
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), placed_(other.placed_) {
  other.placed_ = true;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

Result<void> StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> StagedFile::set_mode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return fail(os_error(errno));
  return {};
}

Result<void> StagedFile::sync() {
  if (::fsync(fd_) != 0) return fail(os_error(errno));
  // Closed now so that a failing close (a late write error on some file systems) is seen.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(os_error(errno));
  return {};
}

Result<void> StagedFile::replace(const std::string& name) {
  if (::renameat(dir_fd_, name_.c_str(), dir_fd_, name.c_str()) != 0) return fail(os_error(errno));
  placed_ = true;
  return {};
}

Result<bool> StagedFile::exchange(const std::string& name) {
  if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
    return fail(os_error(errno));
  }
  return true;
}

Result<void> sync_directory(int dir_fd) {
  if (::fsync(dir_fd) != 0) return fail(os_error(errno));
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto failed = [&](const Error& cause) { return fail("failed to write " + path_to_lossy_string(target), cause); };
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return failed(os_error(errno));
  auto staged = StagedFile::create(dir_fd.get(), mode);
  if (!staged) return failed(staged.error());
  Result<void> step = staged->write(bytes);
  // The umask may have narrowed the mode given to open; the caller's mode is the one wanted.
  if (step) step = staged->set_mode(mode);
  if (step) step = staged->sync();
  if (step) step = staged->replace(target.filename().native());
  if (!step) return failed(step.error());
  // Without this the rename itself may be lost in a crash.
  if (auto synced = sync_directory(dir_fd.get()); !synced) return failed(synced.error());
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
