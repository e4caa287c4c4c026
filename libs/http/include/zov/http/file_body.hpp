#pragma once
// An open file as a response body. It is a body stream, so every writer can pull it in pieces
// (HTTP/2, compression); HTTP/1.1 recognises it and hands the file to the kernel with sendfile.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zov/http/message.hpp"

namespace zov::http {

// What fstat said of the file when it was opened: enough to tell a changed file from the one a
// derived form (a compressed copy) was made of. The change time moves on every write and rename,
// and cannot be set back by a user.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of an open descriptor; none when fstat fails.
std::optional<FileStamp> stamp_of(int fd);

// The file's first `stamp.size` bytes. Pulled as a stream, small files are read at once and larger
// ones a piece at a time on the blocking pool; a file that shrank fails the stream, one that grew
// is cut at its size.
class FileBody final : public BodyStream {
 public:
  // The open file, shared with a read on the blocking pool, which may outlive an abandoned answer.
  struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
  };

  // Takes the descriptor. `path` (canonical, may be empty) names the file for caches of derived forms.
  FileBody(int fd, FileStamp stamp, std::string path);

  asio::awaitable<std::optional<std::string>> next() override;
  bool immediate() const override;

  int fd() const { return fd_->fd; }
  std::uint64_t size() const { return stamp_.size; }
  const FileStamp& stamp() const { return stamp_; }
  const std::string& path() const { return path_; }
  // Whether next() was never called: the whole file is still to be sent.
  bool untouched() const { return offset_ == 0; }

 private:
  std::shared_ptr<const Descriptor> fd_;
  FileStamp stamp_;
  std::string path_;
  std::uint64_t offset_ = 0;
};

// How a file for a body is opened. O_NONBLOCK: opening a FIFO must not wait for a writer (it is
// refused after); regular files ignore it.
inline constexpr int kFileBodyOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// A regular file of at most `max_size` bytes opened for a body, with `path` as its name; none for
// anything else or on failure. A FIFO or device is refused without waiting on it.
std::shared_ptr<FileBody> open_file_body(const std::string& path, std::uint64_t max_size);

// The same for a descriptor opened with kFileBodyOpenFlags, which it takes (closed when refused).
std::shared_ptr<FileBody> file_body_of(int fd, std::string path, std::uint64_t max_size);

// Makes the file the response's body, with its size as Content-Length.
void set_file_body(Response& response, std::shared_ptr<FileBody> file);

// The response's body when it is a whole file not yet read from, with a Content-Length of its size.
FileBody* whole_file_body(const Response& response);

}  // namespace zov::http
