#pragma once
// An open file as a response body. It is a body stream, so every writer can pull it in pieces
// (HTTP/2, compression); HTTP/1.1 recognises it and hands the file to the kernel with sendfile.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zov/core/error.hpp"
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

// The wall clock in nanoseconds, as file times count.
std::int64_t realtime_nanoseconds();

// Whether any later change of the file must move its stamp: file times advance by the kernel's
// coarse clock, so a write within the same tick as the last one could leave them as they were; two
// seconds after both times, it cannot. Only what was derived from a settled file may be kept.
bool stamp_settled(const FileStamp& stamp, std::int64_t now_ns);

// The file's first `stamp.size` bytes. Pulled as a stream, small files are read at once and larger
// ones a piece at a time on the blocking pool; a file that shrank fails the stream, one that grew
// is cut at its size. Or the bytes of a file read earlier and held in memory (a cache of small
// files), sent and compressed as the file itself would be.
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
  // Bytes read from the file under `stamp`; their size is the body's.
  FileBody(std::shared_ptr<const std::string> held, FileStamp stamp, std::string path);

  asio::awaitable<std::optional<std::string>> next() override;
  bool immediate() const override;

  // The open file; only a body that holds no bytes has one.
  int fd() const { return fd_->fd; }
  // The bytes held in memory, or none for an open file.
  const std::shared_ptr<const std::string>& held() const { return held_; }
  std::uint64_t size() const { return stamp_.size; }
  const FileStamp& stamp() const { return stamp_; }
  const std::string& path() const { return path_; }
  // Whether next() was never called: the whole file is still to be sent.
  bool untouched() const { return offset_ == 0; }

 private:
  std::shared_ptr<const Descriptor> fd_;
  std::shared_ptr<const std::string> held_;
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

// The whole of an open file, read on the calling thread.
Result<std::string> read_whole_file(const FileBody& file);

// Makes the file the response's body, with its size as Content-Length.
void set_file_body(Response& response, std::shared_ptr<FileBody> file);

// The response's body when it is a whole file not yet read from, with a Content-Length of its size.
FileBody* whole_file_body(const Response& response);

}  // namespace zov::http
