/*
 * Reads a state file whole and replaces one by way of a temporary file. A write takes one of two
 * paths, to a temporary file named by the caller or to a generated one. Both then go the same way:
 * fill, fsync and close the file, rename it over the target, flush the directory, and pass the
 * outcome through remove_temporary. The order matters, as the rename may only publish bytes that
 * are already on disk. No state is shared between calls.
 */
#include "code_zov/files/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "code_zov/debug_text.hpp"
#include "code_zov/files/write_all.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/fd.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/private_files.hpp"
#include "zov/core/utf8.hpp"

namespace zov::worker {
namespace {

namespace fs = std::filesystem;

// 62 characters, picked by remainder: byte 200 gives 200 % 62 = 14, the letter O.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxAttempts = 65'536;

// An error in the three-argument form: the text stays empty, as it is made from the number and the
// target path.
std::unexpected<FileFailure> at_target(int errnum) { return std::unexpected(FileFailure{errnum, true, {}}); }

// An error of the generated temporary file, which names that file.
std::unexpected<FileFailure> at_temporary(int errnum, std::string_view text, const std::string& file) {
  return std::unexpected(FileFailure{errnum, false, std::string(text) + " at path " + debug_quoted(file)});
}

// Writes, flushes to disk and closes; the error number, 0, or -1 for a write without progress.
int fill_file(Fd& file, std::string_view payload) {
  if (const int written = write_all(file.get(), payload); written != 0) return written;
  if (::fsync(file.get()) != 0) return errno;
  // Closed before the caller renames, so that an error reported only at close still keeps the old
  // target in place.
  return file.close();
}

// Makes the rename itself durable, since the new name lives in the directory and not in the file.
// Best effort: the target is already replaced by then, so a failure here is not reported.
void flush_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A bare name such as "state.json" has an empty parent, which open would refuse; it becomes ".".
fs::path directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The removal rule of both forms: a temporary file already gone is fine; any other failure wins.
FileResult<void> remove_temporary(const std::string& temporary, FileResult<void> outcome) {
  // After a successful rename the temporary name is gone, so ENOENT is the normal case and the
  // outcome passes through unchanged.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return at_target(errno);
  return outcome;
}

FileResult<void> write_through(const std::string& path, std::string_view payload, const std::string& temporary) {
  FileResult<void> outcome;
  // Owner-only like every state file, also when an earlier temporary file is there with its own mode.
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  // The mode given to open counts only for a file it creates; fchmod also covers one that was
  // there. When open fails, fchmod is not called, so errno is still open's.
  if (file.get() < 0 || ::fchmod(file.get(), kPrivateFileMode) != 0) {
    outcome = at_target(errno);
  } else if (const int filled = fill_file(file, payload); filled != 0) {
    outcome = filled < 0 ? std::unexpected(FileFailure{EIO, false, "failed to write whole buffer"}) : at_target(filled);
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    outcome = at_target(errno);
  } else {
    flush_directory(directory_of(path));
  }
  return remove_temporary(temporary, std::move(outcome));
}

FileResult<void> write_generated(const std::string& path, std::string_view payload,
                                 const std::optional<std::string>& temporary_prefix, const std::string& suffix) {
  const fs::path directory = directory_of(path);
  std::string prefix;
  // An empty prefix counts as absent: the target "state.json" then gives "state.json.", and a path
  // that ends in a slash, with no file name, gives ".".
  if (temporary_prefix && !temporary_prefix->empty()) {
    prefix = *temporary_prefix;
  } else {
    const fs::path name = fs::path(path).filename();
    prefix = name.empty() ? "." : utf8_lossy(name.native()) + ".";
  }
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxAttempts && fd < 0; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (auto filled = fill_random(random); !filled)
      return std::unexpected(FileFailure{EIO, false, filled.error().message()});
    std::string name = prefix;
    for (auto byte : random) name.push_back(kAlphabet[byte % kAlphabet.size()]);
    name += suffix;
    temporary = (directory / name).native();
    // O_EXCL makes open fail on a name that exists, even a link, so another writer's file is never
    // truncated. Only EEXIST leads to a new name; other errors would come back with the next name
    // too and end the call.
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0 && errno != EEXIST) return at_temporary(errno, os_error(errno).message(), temporary);
  }
  if (fd < 0) return at_temporary(EEXIST, "too many temporary files exist", directory.native());
  // From here on the file exists, so both success and failure leave through remove_temporary; the
  // returns above have nothing to remove.
  Fd file(fd);
  FileResult<void> outcome;
  if (const int filled = fill_file(file, payload); filled != 0) {
    outcome = filled < 0 ? at_temporary(EIO, "failed to write whole buffer", temporary)
                         : at_temporary(filled, os_error(filled).message(), temporary);
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    outcome = at_target(errno);
  } else {
    flush_directory(directory);
  }
  return remove_temporary(temporary, std::move(outcome));
}

}  // namespace

FileResult<std::string> persistence_read(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return at_target(errno);
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop reads until read gives 0, so a file that grows,
  // shrinks or reports size 0 is still read to its real end.
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return at_target(errno);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

FileResult<void> persistence_write(const std::string& path, std::string_view payload,
                                   const std::optional<std::string>& temporary_path,
                                   const std::optional<std::string>& temporary_prefix,
                                   const std::string& temporary_suffix) {
  // Being present is what counts here: even an empty path selects this form, and the prefix and
  // suffix are then ignored.
  if (temporary_path) return write_through(path, payload, *temporary_path);
  return write_generated(path, payload, temporary_prefix, temporary_suffix);
}

}  // namespace zov::worker
