#pragma once
// Shell logs as numbered records: per-log indexes whose record ends live in a private temporary
// file, a generation token that changes whenever a log stops continuing what was indexed, the
// reset marker beside each log, and raw reads of log bytes by generation and offsets.

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"
#include "zov/core/fd.hpp"
#include "zov/core/json.hpp"
#include "zov/msgpack/reader.hpp"

namespace zov::velmor {

class NativeManager;

inline constexpr const char* kLogIndexLockPoisoned = "log index lock poisoned";
inline constexpr std::size_t kLogIndexMaxEntries = 32;
inline constexpr std::uint64_t kMaxRawReadLimit = 65'536;

// Line framing for text and json (a record ends after each line feed); one MessagePack value per
// record for messagepack.
enum class LogCodec : std::uint8_t { text = 0, json = 1, messagepack = 2 };

// Frames nested deeper than this cannot be observed, so no scan of a log's frames goes deeper.
inline constexpr std::size_t kLogFrameMaxDepth = 65;

std::string_view log_codec_name(LogCodec codec);

struct LogRawReference {
  std::string generation;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  friend bool operator==(const LogRawReference&, const LogRawReference&) = default;
};

struct LogIndexEntry {
  LogIndexEntry(std::filesystem::path key_path, std::filesystem::path path, LogCodec codec, Fd index_file);

  std::filesystem::path key_path;  // absolute; with codec, the entry's identity
  LogCodec codec;
  bool indexed = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::filesystem::path path;  // as given: opened, examined and marked
  std::string generation;
  // messagepack only: where the boundary scan stopped inside the incomplete frame after the last
  // complete one; it holds no more than a cut item header of that frame's bytes.
  msgpack::FrameScanner scanner;
  std::string marker;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  std::uint64_t indexed_length = 0;
  // Where the first record begins: 0, or the first kept byte of a log whose head was cut.
  std::uint64_t first_record_start = 0;
  std::uint64_t record_count = 0;
  std::uint64_t last_record_end = 0;
  Fd index_file;  // record ends, one little-endian u64 each; anonymous, gone when closed

  std::uint64_t pending_bytes() const { return indexed_length - last_record_end; }
  // The unfinished last line counts as a record; an incomplete frame does not.
  std::uint64_t total_records() const;
};

// Least recently used first.
struct LogIndexCache {
  std::list<LogIndexEntry> entries;
};

std::filesystem::path log_reset_marker_path(const std::filesystem::path& log_path);
// Empty when there is no marker.
Result<std::string> read_log_reset_marker(const std::filesystem::path& log_path);
// A new marker token; the caller has truncated the log before.
Result<void> mark_log_truncated(const std::filesystem::path& log_path);
// Every cached entry of the log must be indexed again, under a new generation.
Result<void> reset_log_index_entry(const NativeManager& manager, const std::filesystem::path& log_path);

// The following run with the log-index lock held; the entry stays valid while it is held.
Result<LogIndexEntry*> log_index_cache_entry(LogIndexCache& cache, const std::filesystem::path& log_path,
                                             LogCodec codec);
Result<void> refresh_log_index(LogIndexEntry& entry);
Result<std::string> read_log_range(const LogIndexEntry& entry, std::uint64_t offset, std::uint64_t length);
Result<void> verify_log_unchanged(const LogIndexEntry& entry);
// End offset (exclusive) of record k; the partial last record ends at indexed_length.
Result<std::uint64_t> log_record_end(const LogIndexEntry& entry, std::uint64_t k);
Result<std::string> check_raw_reference(LogIndexEntry& entry, const LogRawReference& reference, std::uint64_t offset,
                                        std::uint64_t limit);

struct ShellLog {
  std::filesystem::path path;
  LogCodec codec;
};

// The log of one stream of a shell and the codec its record asks for.
Result<ShellLog> resolve_shell_log(const NativeManager& manager, const std::string& shell_id, std::string_view stream);

// `offset` counts from reference.byte_start; at most `limit` (1..65,536) bytes come back.
Result<std::string> read_log_raw(const NativeManager& manager, const std::string& shell_id, std::string_view stream,
                                 const LogRawReference& reference, std::uint64_t offset, std::uint64_t limit);

Result<LogCodec> resolve_stream_codec(std::string_view stream, const Json& log_codecs);

}  // namespace zov::velmor
