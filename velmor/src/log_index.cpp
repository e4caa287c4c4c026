#include "velmor/log_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "velmor/config.hpp"
#include "velmor/manager.hpp"
#include "velmor/output.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/os_error.hpp"

namespace zov::velmor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIndexChunk = 65'536;

struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
};

FileStatus status_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<Fd> open_log(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  return fd;
}

Result<FileStatus> status_by_fd(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  return status_of(st);
}

Result<FileStatus> status_by_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  return status_of(st);
}

bool same_mtime(const LogIndexEntry& entry, const FileStatus& st) {
  return entry.mtime_seconds == st.mtime_seconds && entry.mtime_nanoseconds == st.mtime_nanoseconds;
}

bool same_file(const LogIndexEntry& entry, const FileStatus& st) {
  return entry.device == st.device && entry.inode == st.inode;
}

// Reads exactly `out.size()` bytes at `offset`; fewer bytes in the file is an end-of-file error.
Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A file in the temporary directory that only this process can reach and that vanishes on close.
Result<Fd> anonymous_index_file() {
  std::string pattern = (fs::temp_directory_path() / "velmor-log-index-XXXXXX").string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  ::unlink(pattern.c_str());
  return fd;
}

// Relative paths join the current directory; "." and repeated separators go, ".." and links stay.
Result<fs::path> log_key_path(const fs::path& log_path) {
  if (log_path.empty()) return fail("invalid log path: empty");
  auto absolute = absolutize_path(log_path);
  if (!absolute) return fail(absolute.error());
  fs::path key;
  for (const auto& part : *absolute) {
    if (part.empty() || part == ".") continue;
    key /= part;
  }
  return key;
}

void put_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_le64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

Result<void> start_new_generation(LogIndexEntry& entry) {
  if (::ftruncate(entry.index_file.get(), 0) != 0) return fail(os_error(errno));
  entry.scanner.reset();
  entry.indexed_length = 0;
  entry.first_record_start = 0;
  entry.record_count = 0;
  entry.last_record_end = 0;
  auto generation = random_hex(16);
  if (!generation) return fail(generation.error());
  entry.generation = std::move(*generation);
  return {};
}

// Appends the record ends found in `chunk`, which starts at entry.indexed_length, to `ends`.
Result<void> frame_chunk(LogIndexEntry& entry, std::string_view chunk, std::string& ends) {
  if (entry.codec != LogCodec::messagepack) {
    const char* begin = chunk.data();
    const char* end = begin + chunk.size();
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr;) {
      ++p;
      entry.last_record_end = entry.indexed_length + static_cast<std::uint64_t>(p - begin);
      put_le64(ends, entry.last_record_end);
      ++entry.record_count;
    }
    return {};
  }
  // Boundaries come from a scan that keeps only its place and the open containers' counts and
  // passes over payloads by count, so a frame of any size is found and none of its bytes are held;
  // the observation budget applies when a record is shown, which reads it from the log.
  for (std::string_view rest = chunk; !rest.empty();) {
    auto found = entry.scanner.feed(rest);
    if (!found) return fail(found.error().message);
    if (!*found) break;
    rest.remove_prefix(**found);
    entry.last_record_end = entry.indexed_length + (chunk.size() - rest.size());
    put_le64(ends, entry.last_record_end);
    ++entry.record_count;
  }
  return {};
}

// Where the first kept record of a log whose head was cut to `data_start` begins. A log of frames
// is cut where a frame starts whose first byte is not 0, and a cut reads as zeros up to there.
Result<std::uint64_t> first_kept_record(int fd, LogCodec codec, std::uint64_t data_start, std::uint64_t size) {
  if (codec != LogCodec::messagepack || data_start == 0) return data_start;
  char buffer[kLogCutBlock];
  for (std::uint64_t at = data_start; at < size;) {
    const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size - at, sizeof buffer)),
                              static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("log changed during indexing");
    const char* end = buffer + n;
    const char* found = std::find_if(static_cast<const char*>(buffer), end, [](char byte) { return byte != 0; });
    if (found != end) return at + static_cast<std::uint64_t>(found - buffer);
    at += static_cast<std::uint64_t>(n);
  }
  return size;
}

Result<void> refresh_unguarded(LogIndexEntry& entry) {
  auto log = open_log(entry.path);
  if (!log) return fail(log.error());
  auto st = status_by_fd(*log);
  if (!st) return fail(st.error());
  auto marker = read_log_reset_marker(entry.path);
  if (!marker) return fail(marker.error());

  // A cut of the log's head (LogWriter) took records this generation numbers.
  const std::uint64_t data_start = std::min(log_data_start(log->get()), st->size);
  const bool reset = *marker != entry.marker || !entry.indexed || !same_file(entry, *st) ||
                     st->size < entry.indexed_length ||
                     (st->size == entry.indexed_length && !same_mtime(entry, *st)) ||
                     data_start > entry.first_record_start;
  if (reset) {
    if (auto started = start_new_generation(entry); !started) return started;
    auto first = first_kept_record(log->get(), entry.codec, data_start, st->size);
    if (!first) return fail(first.error());
    entry.first_record_start = entry.indexed_length = entry.last_record_end = *first;
  }
  entry.indexed = true;
  entry.device = st->device;
  entry.inode = st->inode;
  entry.marker = std::move(*marker);

  std::vector<char> buffer(kIndexChunk, '\0');
  std::string ends;
  while (entry.indexed_length < st->size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(st->size - entry.indexed_length, kIndexChunk));
    const ssize_t n = ::pread(log->get(), buffer.data(), want, static_cast<off_t>(entry.indexed_length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("log changed during indexing");
    ends.clear();
    const std::uint64_t ends_offset = entry.record_count * 8;
    if (auto framed = frame_chunk(entry, {buffer.data(), static_cast<std::size_t>(n)}, ends); !framed) return framed;
    if (auto wrote = write_all_at(entry.index_file.get(), ends_offset, ends); !wrote) return wrote;
    entry.indexed_length += static_cast<std::uint64_t>(n);
  }
  entry.mtime_seconds = st->mtime_seconds;
  entry.mtime_nanoseconds = st->mtime_nanoseconds;
  return verify_log_unchanged(entry);
}

}  // namespace

std::string_view log_codec_name(LogCodec codec) {
  switch (codec) {
    case LogCodec::text: return "text";
    case LogCodec::json: return "json";
    case LogCodec::messagepack: return "messagepack";
  }
  return "text";
}

LogIndexEntry::LogIndexEntry(fs::path key_path, fs::path path, LogCodec codec, Fd index_file)
    : key_path(std::move(key_path)),
      codec(codec),
      path(std::move(path)),
      scanner(kLogFrameMaxDepth),
      index_file(std::move(index_file)) {}

std::uint64_t LogIndexEntry::total_records() const {
  return record_count + (pending_bytes() > 0 && codec != LogCodec::messagepack ? 1 : 0);
}

fs::path log_reset_marker_path(const fs::path& log_path) {
  fs::path marker = log_path;
  marker += ".zez-reset";
  return marker;
}

Result<std::string> read_log_reset_marker(const fs::path& log_path) {
  const fs::path path = log_reset_marker_path(log_path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return fail(os_error(errno));
  }
  std::string content;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> mark_log_truncated(const fs::path& log_path) {
  auto token = random_hex(16);
  if (!token) return fail(token.error());
  return write_file_atomic(log_reset_marker_path(log_path), *token, 0600);
}

Result<void> reset_log_index_entry(const NativeManager& manager, const fs::path& log_path) {
  auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
  if (!cache) return fail(cache.error());
  auto key = log_key_path(log_path);
  if (!key) return fail(key.error());
  for (auto& entry : (*cache)->entries)
    if (entry.key_path == *key) entry.indexed = false;
  return {};
}

Result<LogIndexEntry*> log_index_cache_entry(LogIndexCache& cache, const fs::path& log_path, LogCodec codec) {
  auto key = log_key_path(log_path);
  if (!key) return fail(key.error());
  auto& entries = cache.entries;
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const LogIndexEntry& e) { return e.key_path == *key && e.codec == codec; });
  if (found != entries.end()) {
    entries.splice(entries.end(), entries, found);
    return &entries.back();
  }
  if (entries.size() >= kLogIndexMaxEntries) entries.pop_front();
  auto index_file = anonymous_index_file();
  if (!index_file) return fail(index_file.error());
  entries.emplace_back(std::move(*key), log_path, codec, std::move(*index_file));
  return &entries.back();
}

Result<void> refresh_log_index(LogIndexEntry& entry) {
  auto refreshed = refresh_unguarded(entry);
  // Whatever failed, the next refresh starts from nothing under a new generation.
  if (!refreshed) entry.indexed = false;
  return refreshed;
}

Result<std::string> read_log_range(const LogIndexEntry& entry, std::uint64_t offset, std::uint64_t length) {
  auto marker = read_log_reset_marker(entry.path);
  if (!marker) return fail(marker.error());
  if (*marker != entry.marker) return fail("log generation changed");
  auto log = open_log(entry.path);
  if (!log) return fail(log.error());
  auto st = status_by_fd(*log);
  if (!st) return fail(st.error());
  if (!entry.indexed || !same_file(entry, *st) || st->size < entry.indexed_length)
    return fail("log generation changed");
  if (st->size == entry.indexed_length && !same_mtime(entry, *st)) return fail("log changed during read");
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (auto read = read_exact_at(log->get(), offset, bytes); !read) return fail(read.error());
  if (auto unchanged = verify_log_unchanged(entry); !unchanged) return fail(unchanged.error());
  return bytes;
}

Result<void> verify_log_unchanged(const LogIndexEntry& entry) {
  auto st = status_by_path(entry.path);
  if (!st) return fail(st.error());
  auto marker = read_log_reset_marker(entry.path);
  if (!marker) return fail(marker.error());
  if (*marker != entry.marker || !entry.indexed || !same_file(entry, *st)) return fail("log generation changed");
  if (st->size > entry.indexed_length) return {};
  if (st->size == entry.indexed_length) {
    if (same_mtime(entry, *st)) return {};
    return fail("log changed during read");
  }
  return fail("log generation changed");
}

Result<std::uint64_t> log_record_end(const LogIndexEntry& entry, std::uint64_t k) {
  if (k >= entry.record_count) return entry.indexed_length;
  char bytes[8];
  if (auto read = read_exact_at(entry.index_file.get(), k * 8, bytes); !read) return fail(read.error());
  return get_le64(bytes);
}

Result<std::string> check_raw_reference(LogIndexEntry& entry, const LogRawReference& reference, std::uint64_t offset,
                                        std::uint64_t limit) {
  if (limit < 1 || limit > kMaxRawReadLimit) return fail("invalid raw read bounds");
  if (auto refreshed = refresh_log_index(entry); !refreshed) return fail(refreshed.error());
  if (reference.generation != entry.generation) return fail("stale generation");
  if (reference.byte_start > reference.byte_end || reference.byte_end > entry.indexed_length)
    return fail("invalid raw reference");
  const std::uint64_t from =
      offset > UINT64_MAX - reference.byte_start ? UINT64_MAX : reference.byte_start + offset;
  const std::uint64_t start = std::min(from, reference.byte_end);
  const std::uint64_t length = std::min(limit, reference.byte_end - start);
  return read_log_range(entry, start, length);
}

Result<ShellLog> resolve_shell_log(const NativeManager& manager, const std::string& shell_id,
                                   std::string_view stream) {
  auto record = get_shell_record(manager, shell_id);
  if (!record) return fail(record.error());
  if (!*record) return fail("Shell not found: " + shell_id);
  auto codec = resolve_stream_codec(stream, (*record)->log_codecs);
  if (!codec) return fail(codec.error());
  return ShellLog{stream == "stdout" ? (*record)->stdout_log : (*record)->stderr_log, *codec};
}

Result<std::string> read_log_raw(const NativeManager& manager, const std::string& shell_id, std::string_view stream,
                                 const LogRawReference& reference, std::uint64_t offset, std::uint64_t limit) {
  auto log = resolve_shell_log(manager, shell_id, stream);
  if (!log) return fail(log.error());
  auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
  if (!cache) return fail(cache.error());
  auto entry = log_index_cache_entry(**cache, log->path, log->codec);
  if (!entry) return fail(entry.error());
  return check_raw_reference(**entry, reference, offset, limit);
}

Result<LogCodec> resolve_stream_codec(std::string_view stream, const Json& log_codecs) {
  if (stream != "stdout" && stream != "stderr") return fail("stream must be stdout or stderr");
  if (!log_codecs.is_object()) return LogCodec::text;
  auto it = log_codecs.find(std::string(stream));
  if (it == log_codecs.end()) return LogCodec::text;
  if (!it->is_string()) return fail("invalid log codec");
  const auto& name = it->get_ref<const std::string&>();
  if (name == "text") return LogCodec::text;
  if (name == "json") return LogCodec::json;
  if (name == "messagepack") return LogCodec::messagepack;
  return fail("invalid log codec");
}

}  // namespace zov::velmor
