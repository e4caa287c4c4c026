#pragma once
// A fixed window onto one opened terminal log: reads go only up to the size the file had when it
// was opened, and the file's identity tells a replaced file from a grown one. A log whose head was
// cut holds its bytes from start() on; before it, it reads as zeros.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zov::worker {

inline constexpr std::uint64_t kMaxLogRead = 65'536;

// A failure: the subclass of `errnum`'s kind carrying `text` (no errno or filename attribute).
struct LogFailure {
  int errnum;
  std::string text;
};

class TerminalLog {
 public:
  // Null when no file exists at `path`.
  static std::expected<std::unique_ptr<TerminalLog>, LogFailure> open(const std::string& path);
  ~TerminalLog();
  TerminalLog(const TerminalLog&) = delete;
  TerminalLog& operator=(const TerminalLog&) = delete;

  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t start() const { return start_; }

  // At most `limit` bytes (1 to 65,536, checked by the caller) from the position, never past size().
  std::expected<std::string, LogFailure> read(std::uint64_t limit);
  std::expected<void, LogFailure> seek(std::uint64_t offset);
  void close();

 private:
  TerminalLog(int fd, std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::uint64_t start)
      : fd_(fd), device_(device), inode_(inode), size_(size), start_(start) {}

  std::mutex mu_;
  int fd_;
  const std::uint64_t device_;
  const std::uint64_t inode_;
  const std::uint64_t size_;
  const std::uint64_t start_;
};

}  // namespace zov::worker
