/*
 * Writes files so that the target name shows either the old content or the complete new one, reads
 * files up to a size limit, and clears abandoned temporary files. write_file_atomic opens the
 * target's directory, has StagedFile create a randomly named file in it, then runs write,
 * set_mode, sync and replace in that order and syncs the directory last. The steps share one
 * directory descriptor, so the temporary and the target stay in the same directory even if its
 * path is renamed meanwhile. A step that fails just returns its error, because the StagedFile
 * destructor unlinks a file that was not placed.
 */
#include "zov/core/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "zov/core/crypto.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"

namespace zov {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value means open failed and there is nothing to
// close.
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

constexpr int kMaxNameAttempts = 65536;

// Taken during static initialization, so files this process writes later normally carry a later
// change time.
const auto kProcessStart = std::chrono::system_clock::now();

// Quoted as paths are in messages: quotes and backslashes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path_to_lossy_string(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Six letters and digits, each of the 62 equally likely.
Result<std::string> random_alphanumerics() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  std::array<std::uint8_t, 16> bytes{};
  // Bytes from 248 up are dropped, not wrapped: 250 % 62 is 2, so keeping them would make the
  // first eight letters more likely than the rest. One fill of 16 bytes usually yields the six
  // characters, otherwise the loop draws again.
  while (out.size() < 6) {
    if (auto filled = fill_random(bytes); !filled) return fail(filled.error());
    for (auto byte : bytes)
      if (byte < 248 && out.size() < 6) out += alphabet[byte % alphabet.size()];  // 248 = 4 * 62
  }
  return out;
}

}  // namespace

// The returned object keeps dir_fd without owning it, so the caller must hold that descriptor open
// until the StagedFile is gone.
Result<StagedFile> StagedFile::create(int dir_fd, const fs::path& dir, mode_t mode, const StagedName& naming) {
  std::error_code ec;
  // The absolute path serves messages only; the file itself is created relative to dir_fd. If it
  // can't be worked out, the path is used as given.
  fs::path absolute_dir = fs::absolute(dir, ec);
  if (ec) absolute_dir = dir;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto random = random_alphanumerics();
    if (!random) return fail(random.error());
    std::string name = naming.prefix + *random + naming.suffix;
    // O_EXCL makes creation fail with EEXIST when the name is taken, so an existing file or link
    // is not opened; only that error leads to another random name.
    const int fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return StagedFile(dir_fd, fd, name, absolute_dir / name);
    if (errno != EEXIST) return fail(Error(os_error(errno).message() + " at path " + quoted(absolute_dir / name)));
  }
  return fail(Error("too many temporary files exist at path " + quoted(absolute_dir)));
}

// The source is left with fd -1 and marked as placed, so its destructor neither closes the
// descriptor nor unlinks the file that now belongs to the new object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      placed_(other.placed_) {
  other.placed_ = true;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

Error StagedFile::at_path(const Error& cause) const { return Error(cause.message() + " at path " + quoted(path_)); }

// A write may take only part of the bytes, so the loop drops what was written and goes on with the
// rest. EINTR is retried.
Result<void> StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(at_path(os_error(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> StagedFile::set_mode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return fail(at_path(os_error(errno)));
  return {};
}

// Returns true when the file ends up with the wanted ids, false when the system refuses the
// change, and an error for other failures, so the caller can decide whether ownership matters.
Result<bool> StagedFile::set_owner(uid_t owner, gid_t group) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(at_path(os_error(errno)));
  // To fchown, -1 means leave this id alone. Asking only for what differs avoids a refusal over an
  // id that is already right, and with nothing to change the call is skipped.
  const uid_t new_owner = st.st_uid == owner ? static_cast<uid_t>(-1) : owner;
  const gid_t new_group = st.st_gid == group ? static_cast<gid_t>(-1) : group;
  if (new_owner == static_cast<uid_t>(-1) && new_group == static_cast<gid_t>(-1)) return true;
  if (::fchown(fd_, new_owner, new_group) == 0) return true;
  // EINVAL: an id this user namespace does not map.
  if (errno == EPERM || errno == EINVAL) return false;
  return fail(at_path(os_error(errno)));
}

// Must come after the last write, set_mode or set_owner, since the descriptor is gone afterwards.
// The exchange with -1 also keeps the destructor from closing it again.
Result<void> StagedFile::sync() {
  if (::fsync(fd_) != 0) return fail(at_path(os_error(errno)));
  // Closed now so that a failing close (a late write error on some file systems) is seen.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(at_path(os_error(errno)));
  return {};
}

// Puts the staged file under its final name, taking the place of a file already there in one step.
// After a failure placed_ stays false, so the destructor removes the temporary.
Result<void> StagedFile::replace(const std::string& name) {
  if (::renameat(dir_fd_, name_.c_str(), dir_fd_, name.c_str()) != 0) return fail(os_error(errno));
  placed_ = true;
  return {};
}

// Swaps the two names, so both must exist. placed_ is left false on purpose: name_ now refers to
// the former target, which the destructor unlinks. False means that swapping isn't supported here
// and nothing was moved.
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

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  auto failed = [&](const Error& cause) { return fail("failed to write " + path_to_lossy_string(target), cause); };
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    // Told as the failure to create the new file in that directory, which is what it amounts to.
    const int err = errno;
    const std::string name = options.naming.prefix + random_alphanumerics().value_or("XXXXXX") + options.naming.suffix;
    return failed(Error(os_error(err).message() + " at path " + quoted(fs::absolute(dir) / name)));
  }
  auto staged = StagedFile::create(dir_fd.get(), dir, options.mode, options.naming);
  if (!staged) return failed(staged.error());
  Result<void> step = staged->write(bytes);
  // The umask may have narrowed the mode given to open; the caller's mode is the one wanted.
  if (step) step = staged->set_mode(options.mode);
  if (step) step = staged->sync();
  if (step) step = staged->replace(target.filename().native());
  if (!step) return failed(step.error());
  // Without this the rename itself may be lost in a crash.
  if (auto synced = sync_directory(dir_fd.get()); !synced) return failed(synced.error());
  return {};
}

// Returns the whole content, or an error once it would exceed max_bytes; a file of exactly
// max_bytes is accepted.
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
    // out never holds more than max_bytes, so the subtraction can't wrap below zero. Checking
    // before the append keeps that true.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Deletes files whose name is_temporary accepts and returns how many went. Failures are passed
// over in silence: an unreadable directory gives 0, and a file that can't be removed just isn't
// counted.
std::size_t remove_write_leftovers(const fs::path& dir, const std::function<bool(std::string_view)>& is_temporary,
                                   std::chrono::system_clock::time_point started) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return 0;
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  std::size_t removed = 0;
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const auto& path = entries->path();
    if (!is_temporary(path.filename().native())) continue;
    struct stat st {};
    // lstat looks at a link itself, not its target, so links are skipped along with directories
    // and files of other users.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A file changed at or after the start time may belong to a write still under way, so only
    // older ones are removed.
    if (changed >= cutoff) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::chrono::system_clock::time_point process_start_time() { return kProcessStart; }

}  // namespace zov
