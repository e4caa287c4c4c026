/*
 * Serves a file as a response stream, from an open descriptor or from bytes already in memory.
 * Opening takes a stamp of the file through fstat, and the size in it sets how much is sent. Each
 * call of next() reads one piece at the current offset, on the calling thread for small files and
 * on the blocking pool for larger ones. set_file_body attaches such a body to a response, and
 * whole_file_body finds it again if nothing has been read or altered since.
 */
#include "zov/http/file_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "field_syntax.hpp"
#include "zov/async/blocking_pool.hpp"

namespace zov::http {
namespace {

// Files up to this size are read on the calling thread: a page-cache read of this much costs less
// than the hand-off to the pool and back.
constexpr std::uint64_t kInlineBytes = 256 * 1024;
constexpr std::size_t kPieceBytes = 64 * 1024;

// `want` bytes from `offset`; an error when the file ends first.
Result<std::string> read_piece(int fd, std::uint64_t offset, std::size_t want) {
  std::string out(want, '\0');
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd, out.data() + done, want - done, static_cast<off_t>(offset + done));
    // A signal interrupted the read before any byte came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("file read failed", Error(std::string(std::strerror(errno))));
    // End of file before the expected size; going on would loop forever, since each further read
    // would also return 0.
    if (n == 0) return fail("the file shrank while it was sent");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::int64_t realtime_nanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

// True when both times lie at least two seconds back. With now at 10 s, an mtime of 7 s and a
// ctime of 8.5 s, the limit is 8 s and the file is not settled. Times in the future are not
// settled either.
bool stamp_settled(const FileStamp& stamp, std::int64_t now_ns) {
  constexpr std::int64_t kSettledNanoseconds = 2'000'000'000;
  return stamp.ctime_ns <= now_ns - kSettledNanoseconds && stamp.mtime_ns <= now_ns - kSettledNanoseconds;
}

FileBody::Descriptor::~Descriptor() { ::close(fd); }

// Takes over the descriptor, which is closed when the last holder of the shared pointer lets go.
FileBody::FileBody(int fd, FileStamp stamp, std::string path)
    : fd_(std::make_shared<const Descriptor>(fd)), stamp_(stamp), path_(std::move(path)) {}

FileBody::FileBody(std::shared_ptr<const std::string> held, FileStamp stamp, std::string path)
    : held_(std::move(held)), stamp_(stamp), path_(std::move(path)) {
  // The size follows the bytes in memory, whatever the stamp said, because next() counts what
  // remains by it. The pointer must not be null.
  stamp_.size = held_->size();
}

// On the pool the job holds the descriptor, so an answer abandoned meanwhile cannot close it under the read.
Result<std::string> read_held_piece(std::shared_ptr<const FileBody::Descriptor> fd, std::uint64_t offset,
                                    std::size_t want) {
  return read_piece(fd->fd, offset, want);
}

bool FileBody::immediate() const { return held_ || size() <= kInlineBytes; }

asio::awaitable<std::optional<std::string>> FileBody::next() {
  const std::uint64_t remaining = size() - offset_;
  if (remaining == 0) co_return std::nullopt;
  if (held_) {
    // Held bytes go out as one piece, so the next call finds nothing remaining.
    offset_ = size();
    co_return *held_;
  }
  // A file of 150,000 bytes goes out as pieces of 65,536, 65,536 and 18,928.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceBytes));
  Result<std::string> piece;
  if (immediate()) {
    piece = read_piece(fd_->fd, offset_, want);
  } else {
    auto reading = async::spawn_blocking(read_held_piece, fd_, offset_, want);
    piece = co_await std::move(reading);
  }
  // A stream reports failure by throwing; BodyPieces::next() catches it and marks the response as
  // failed. The offset has not moved at this point.
  if (!piece) throw std::runtime_error(piece.error().message());
  offset_ += piece->size();
  co_return std::move(*piece);
}

std::shared_ptr<FileBody> open_file_body(const std::string& path, std::uint64_t max_size) {
  const int fd = ::open(path.c_str(), kFileBodyOpenFlags);
  if (fd < 0) return nullptr;
  return file_body_of(fd, path, max_size);
}

// Owns the descriptor from the call on: it is closed here when the file is refused, and otherwise
// by the body. Directories, pipes and devices are refused, as is a file above max_size; one of
// exactly max_size passes.
std::shared_ptr<FileBody> file_body_of(int fd, std::string path, std::uint64_t max_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FileBody>(fd, stamp_from(st), std::move(path));
}

// Reads from position 0 by explicit offset, so the progress of next() is neither used nor changed.
Result<std::string> read_whole_file(const FileBody& file) { return read_piece(file.fd(), 0, file.size()); }

void set_file_body(Response& response, std::shared_ptr<FileBody> file) {
  response.headers.set("Content-Length", std::to_string(file->size()));
  response.body.clear();
  response.stream = std::move(file);
}

FileBody* whole_file_body(const Response& response) {
  auto* file = dynamic_cast<FileBody*>(response.stream.get());
  if (!file || !file->untouched()) return nullptr;
  auto length = response.headers.get("Content-Length");
  // A length that is absent, malformed or different from the file's size means the response is not
  // the plain whole file, so the caller gets null.
  if (!length || parse_content_length(*length) != file->size()) return nullptr;
  return file;
}

}  // namespace zov::http
