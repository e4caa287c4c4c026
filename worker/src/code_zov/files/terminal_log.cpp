/*
 * Opens a log, records its identity, size and data start once, and then serves reads bounded by
 * that recorded size. The read position is the descriptor's own file offset, which seek sets and
 * read advances. One mutex covers read, seek and close, so the offset and the descriptor stay
 * consistent between threads.
 */
#include "code_zov/files/terminal_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "velmor/output.hpp"
#include "zov/core/os_error.hpp"

namespace zov::worker {
namespace {

// The text is built from the number at once; a closed log is reported apart from this, with number
// 0 and kClosed.
std::unexpected<LogFailure> failure(int errnum) {
  return std::unexpected(LogFailure{errnum, os_error(errnum).message()});
}

constexpr const char* kClosed = "terminal log closed";

}  // namespace

std::expected<std::unique_ptr<TerminalLog>, LogFailure> TerminalLog::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return failure(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(fd);
    return failure(error);
  }
  // The data start is capped at this size, so start() never exceeds size(): a start of 4096 in a
  // log of 1000 bytes becomes 1000.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<TerminalLog>(new TerminalLog(fd, static_cast<std::uint64_t>(st.st_dev),
                                                      static_cast<std::uint64_t>(st.st_ino), size,
                                                      std::min(velmor::log_data_start(fd), size)));
}

TerminalLog::~TerminalLog() { close(); }

std::expected<std::string, LogFailure> TerminalLog::read(std::uint64_t limit) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::unexpected(LogFailure{0, kClosed});
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) return failure(errno);
  const auto pos = static_cast<std::uint64_t>(position);
  // A seek may go past the window, so the subtraction is guarded: with size 100, position 90
  // leaves 10 bytes and position 150 leaves 0 instead of wrapping round.
  const std::uint64_t remaining = size_ > pos ? size_ - pos : 0;
  std::string out(static_cast<std::size_t>(std::min(remaining, limit)), '\0');
  if (out.empty()) return out;
  // One read call, as many bytes as it gives.
  ssize_t n = 0;
  do {
    n = ::read(fd_, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failure(errno);
  // The file may have become shorter since it was opened; the result is then cut to what was read,
  // down to empty.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<void, LogFailure> TerminalLog::seek(std::uint64_t offset) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::unexpected(LogFailure{0, kClosed});
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return failure(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return failure(errno);
  return {};
}

// May be called again, as the destructor does: -1 marks the descriptor as closed. The lock keeps
// it from being closed under a running read.
void TerminalLog::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zov::worker
