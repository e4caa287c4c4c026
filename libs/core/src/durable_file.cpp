#include "zov/core/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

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

// Fills and flushes the new file; returns 0 or the errno of the failing step.
int fill_temporary(Fd& fd, std::string_view bytes, mode_t mode) {
  // The umask may have narrowed the mode given to open; the caller's mode is the one wanted.
  if (::fchmod(fd.get(), mode) != 0) return errno;
  if (const int err = write_all(fd.get(), bytes)) return err;
  if (::fsync(fd.get()) != 0) return errno;
  if (fd.close() != 0) return errno;
  return 0;
}

// Quoted as paths are in messages: quotes and backslashes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path_to_lossy_string(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

Error at_path(const Error& cause, const fs::path& path) { return Error(cause.message() + " at path " + quoted(path)); }

// Six letters and digits, each of the 62 equally likely.
Result<std::string> random_alphanumerics() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  std::array<std::uint8_t, 16> bytes{};
  while (out.size() < 6) {
    if (auto filled = fill_random(bytes); !filled) return fail(filled.error());
    for (auto byte : bytes)
      if (byte < 248 && out.size() < 6) out += alphabet[byte % alphabet.size()];  // 248 = 4 * 62
  }
  return out;
}

Result<std::string> temporary_name(const fs::path& target, const std::string& prefix) {
  if (!prefix.empty()) {
    auto random = random_alphanumerics();
    if (!random) return fail(random.error());
    return prefix + *random + ".tmp";
  }
  auto suffix = random_hex(8);
  if (!suffix) return fail(suffix.error());
  // Named after the target so that a leftover from a crash is recognisable; cut to stay within NAME_MAX.
  return fmt::format(".{}.{}.tmp", target.filename().native().substr(0, 200), *suffix);
}

constexpr int kMaxNameAttempts = 65536;

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  auto failed = [&](const Error& cause) { return fail("failed to write " + path_to_lossy_string(target), cause); };
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::path absolute_dir = fs::absolute(dir, ec);
  if (ec) absolute_dir = dir;

  fs::path temp;
  int created = -1;
  for (int attempt = 0; created < 0; ++attempt) {
    if (attempt == kMaxNameAttempts) return failed(Error("too many temporary files exist at path " + quoted(absolute_dir)));
    auto name = temporary_name(target, options.temp_prefix);
    if (!name) return failed(name.error());
    temp = absolute_dir / *name;
    created = ::open(temp.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_WRONLY, options.mode);
    if (created < 0 && errno != EEXIST) return failed(at_path(os_error(errno), temp));
  }
  Fd fd(created);
  if (const int err = fill_temporary(fd, bytes, options.mode)) {
    ::unlink(temp.c_str());
    return failed(at_path(os_error(err), temp));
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
