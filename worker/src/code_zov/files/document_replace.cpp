#include "code_zov/files/document_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "code_zov/files/write_all.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/fd.hpp"

namespace zov::worker {
namespace {

// The parts of a file's status that any rewrite changes.
using Identity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

std::int64_t nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::unexpected<FileFailure> failure(int errnum, const std::string& name) {
  return std::unexpected(FileFailure{errnum, true, name});  // the name is the target of the error
}

struct Hashed {
  std::optional<std::string> sha256;  // none: no regular file there
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<Identity> identity;  // the status it was hashed under
};

// The regular file `name` hashed whole; no file when nothing is there.
FileResult<Hashed> hash_at(int dir_fd, const std::string& name) {
  Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    if (errno == ENOENT) return Hashed{};
    return failure(errno, name);
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return failure(errno, name);
  if (!S_ISREG(opened.st_mode)) return failure(EINVAL, name);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno, name);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // The descriptor's own status: the name may lead to another file by now.
  struct stat now {};
  if (::fstat(file.get(), &now) != 0) return failure(errno, name);
  return Hashed{sha256_hex(bytes), bytes.size(), nanoseconds(now.st_mtim), identity_of(opened)};
}

// Whether the file is (still) the base version; `hashed` is the status it last matched under.
FileResult<std::optional<ReplaceOutcome>> check_base(int dir_fd, const std::string& name, const std::string& base,
                                                     std::optional<Identity>& hashed) {
  if (hashed) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(st) == *hashed)
      return std::nullopt;
  }
  auto now = hash_at(dir_fd, name);
  if (!now) return std::unexpected(now.error());
  if (now->sha256 && *now->sha256 != base)
    return ReplaceOutcome{.kind = ReplaceKind::base_mismatch, .sha256 = now->sha256, .size = now->size, .mtime_ns = now->mtime_ns};
  hashed = now->identity;
  return std::nullopt;
}

}  // namespace

FileResult<ReplaceOutcome> replace_in_folder(int dir_fd, const std::string& name, const std::string& temp_name,
                                             std::string_view data, const std::optional<std::string>& base_sha256,
                                             std::optional<mode_t> new_mode) {
  struct stat existing {};
  const bool exists = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return failure(errno, name);
  std::optional<mode_t> mode = new_mode;
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return ReplaceOutcome{.kind = ReplaceKind::not_regular};
    if (::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return ReplaceOutcome{.kind = ReplaceKind::not_writable};
    // Not set-user-id, set-group-id or sticky: a program changed by a save does not go on running as
    // its owner or group.
    mode = existing.st_mode & 0777;
  }
  std::optional<Identity> hashed;
  if (base_sha256) {
    auto checked = check_base(dir_fd, name, *base_sha256, hashed);
    if (!checked) return std::unexpected(checked.error());
    if (*checked) return **checked;
  }

  // Owner-only until the mode is given it; with none to give, what every new file of the user's gets.
  Fd file(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666));
  if (file.get() < 0) return failure(errno, temp_name);
  bool placed = false;
  // The temporary file goes unless it was renamed; a failure to remove it is not the one reported.
  struct Remover {
    int dir_fd;
    const std::string& name;
    const bool& placed;
    ~Remover() {
      if (!placed) ::unlinkat(dir_fd, name.c_str(), 0);
    }
  } remover{dir_fd, temp_name, placed};

  if (exists) {
    struct stat made {};
    if (::fstat(file.get(), &made) != 0) return failure(errno, temp_name);
    const uid_t uid = made.st_uid == existing.st_uid ? static_cast<uid_t>(-1) : existing.st_uid;
    const gid_t gid = made.st_gid == existing.st_gid ? static_cast<gid_t>(-1) : existing.st_gid;
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(file.get(), uid, gid) != 0) {
      // EINVAL: an id this user namespace does not map.
      if (errno == EPERM || errno == EINVAL) return ReplaceOutcome{.kind = ReplaceKind::in_place};
      return failure(errno, temp_name);
    }
  }
  if (const int written = write_all(file.get(), data); written != 0) return failure(written < 0 ? EIO : written, temp_name);
  if (::fsync(file.get()) != 0) return failure(errno, temp_name);
  ReplaceOutcome outcome{.kind = ReplaceKind::written};
  if (mode && ::fchmod(file.get(), *mode) != 0) outcome.chmod_errno = errno;
  struct stat done {};
  if (::fstat(file.get(), &done) != 0) return failure(errno, temp_name);
  outcome.mtime_ns = nanoseconds(done.st_mtim);
  if (const int closed = file.close(); closed != 0) return failure(closed, temp_name);

  if (base_sha256) {
    auto checked = check_base(dir_fd, name, *base_sha256, hashed);
    if (!checked) return std::unexpected(checked.error());
    if (*checked) return **checked;
  }
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) return failure(errno, name);
  placed = true;
  if (::fsync(dir_fd) != 0) return failure(errno, name);
  return outcome;
}

}  // namespace zov::worker
