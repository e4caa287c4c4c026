#pragma once
// The replies of the search methods and the payloads of the search job notifications. Each record
// writes itself as a JSON object (members in name order on the wire); optional members are left
// out or written as null as each record says. Top-level records carry `dto` and `version` 1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/reply.hpp"
#include "zov/core/json.hpp"

namespace zov::server::search {

using records::SearchFileKind;

struct SearchFileItem {
  std::string path;
  std::string relative_path;
  SearchFileKind kind = SearchFileKind::file;
  std::string name;
  Result<Json> to_reply() const;
};

struct SearchFilesResult {
  std::string root;
  std::optional<std::uint64_t> project_generation;  // left out when absent
  std::string query;
  std::vector<SearchFileItem> items;
  bool truncated = false;
  Result<Json> to_reply() const;  // `count` is the number of items
};

struct SearchTextRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Result<Json> to_reply() const;
  friend bool operator==(const SearchTextRange&, const SearchTextRange&) = default;
};

struct ContentEditTarget {
  std::string source_sha256;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  Result<Json> to_reply() const;
  friend bool operator==(const ContentEditTarget&, const ContentEditTarget&) = default;
};

struct SearchContentMatch {
  std::optional<ContentEditTarget> edit_target;  // left out when absent
  std::uint64_t line_number = 0;
  std::uint64_t column_number = 0;
  std::shared_ptr<const std::string> line_text;  // shared by the matches of one line
  std::string snippet;
  std::string match_text;
  std::vector<SearchTextRange> line_ranges;
  std::vector<SearchTextRange> snippet_ranges;
  // The match's bytes in the file searched, for edit targets only (never written).
  std::uint64_t file_start = 0;
  std::uint64_t file_end = 0;
  Result<Json> to_reply() const;
};

struct SearchContentFile {
  std::string path;
  std::string relative_path;
  std::optional<std::uint64_t> file_match_count;  // these four left out when absent
  std::optional<std::uint64_t> matches_returned;
  std::optional<bool> file_truncated;
  std::optional<std::string> next_match_cursor;
  std::vector<SearchContentMatch> matches;
  Result<Json> to_reply() const;
};

// The files a content search passed over because it could not open them (refused, vanished, swapped
// for something else since it was listed): counted, and the first few named, so that a result never
// reads as whole when it is not. Written only when there are some.
struct UnreadableFiles {
  static constexpr std::size_t kNamedAtMost = 20;
  std::uint64_t count = 0;
  std::vector<std::string> paths;  // relative to the root, the first kNamedAtMost
  void add(std::string relative_path);
};

// The frame a reply travels in; a result beyond it cannot be sent.
inline constexpr std::uint64_t kReplyFrameBytes = 32ull << 20;

struct SearchContentResult {
  std::string root;
  std::optional<std::uint64_t> project_generation;  // these left out when absent
  std::string query;
  std::optional<std::string> search_id;
  std::optional<std::string> job_id;
  std::optional<bool> complete;
  std::optional<std::uint64_t> total_file_count;
  std::optional<std::uint64_t> total_match_count;
  std::optional<std::uint64_t> files_scanned;
  std::optional<std::string> next_global_cursor;
  std::optional<std::string> truncated_reason;
  std::optional<std::uint64_t> match_limit;
  UnreadableFiles unreadable;
  std::vector<SearchContentFile> files;
  std::uint64_t file_count = 0;
  std::uint64_t match_count = 0;
  bool truncated = false;
  // The files kept grew past the reply frame: the search stopped and the result cannot be written.
  bool exceeds_frame = false;
  Result<Json> to_reply() const;
};

struct SearchThreadConfig {
  std::optional<std::uint64_t> available_parallelism;  // null when unknown
  std::uint64_t calculated_search_threads = 0;
  std::uint64_t default_search_threads = 0;
  std::uint64_t min_search_threads = 1;
  std::uint64_t max_search_threads = 64;
  std::string tarnik_env_var = "ZOV_TARNIK_SEARCH_THREADS";
  std::optional<std::uint64_t> tarnik_env_search_threads;  // left out when absent
  std::string source;
  Result<Json> to_reply() const;
};

struct SearchBenchmarkTarnikMetrics {
  std::uint64_t search_threads = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> first_result_ms;  // these three null when absent
  std::uint64_t files_scanned = 0;
  std::uint64_t files_matched = 0;
  std::uint64_t matches_found = 0;
  std::uint64_t result_batches = 0;
  bool cancelled = false;
  std::optional<std::string> cancellation_reason;
  std::optional<std::string> truncated_reason;
  std::uint64_t dropped_optional_events = 0;
  std::uint64_t required_event_failures = 0;
  Result<Json> to_reply() const;
};

struct SearchBenchmarkCaseResult {
  std::string case_id;
  std::string lane;
  std::string query;
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  SearchBenchmarkTarnikMetrics tarnik;
  std::string status;
  std::optional<std::string> error;  // left out when absent
  Result<Json> to_reply() const;
};

struct SearchBenchmarkSuiteResult {
  std::string suite_id;
  std::string mode;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  std::string status;
  std::vector<SearchBenchmarkCaseResult> cases;
  Result<Json> to_reply() const;
};

// What a running search reports as it goes.
struct SearchProgressCounts {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_matched = 0;
  std::uint64_t matches_found = 0;
  friend bool operator==(const SearchProgressCounts&, const SearchProgressCounts&) = default;
};

enum class SearchJobKind { files, content, changes };

// "files", "content", "changes": the `kind` of every job record.
std::string_view search_job_kind_name(SearchJobKind kind);

// The identity every job notification payload begins with.
struct SearchJobIdentity {
  std::string job_id;
  std::string search_id;
  std::string op_id;
  SearchJobKind kind = SearchJobKind::files;
  std::string root;
  std::optional<std::uint64_t> project_generation;  // left out when absent
  std::optional<std::string> correlation_id;        // left out when absent
};

struct SearchJobStarted {
  SearchJobIdentity identity;
  std::string status;
  std::string message;
  Result<Json> to_reply() const;
};

struct SearchJobProgress {
  SearchJobIdentity identity;
  std::string status;
  std::string message;
  SearchProgressCounts counts;
  std::uint64_t sequence = 0;
  Result<Json> to_reply() const;
};

struct SearchJobResult {
  SearchJobIdentity identity;
  Json result;  // the job's result record, already written
  std::uint64_t sequence = 0;
  Result<Json> to_reply() const;
};

struct SearchJobError {
  SearchJobIdentity identity;
  std::string status;
  std::string code;
  std::string message;
  std::uint64_t sequence = 0;
  Result<Json> to_reply() const;
};

struct SearchJobDone {
  SearchJobIdentity identity;
  std::string status;
  SearchProgressCounts counts;
  bool cancelled = false;
  std::optional<std::string> cancellation_reason;  // these three left out when absent
  bool truncated = false;
  std::optional<std::string> truncated_reason;
  std::optional<std::uint64_t> match_limit;
  UnreadableFiles unreadable;
  std::uint64_t optional_events_dropped = 0;
  std::uint64_t required_event_backpressure_count = 0;
  std::uint64_t required_event_backpressure_ms = 0;
  std::uint64_t required_event_failures = 0;
  std::uint64_t sequence = 0;
  Result<Json> to_reply() const;
};

struct SearchJobCancelResult {
  std::string job_id;
  std::string search_id;
  std::string op_id;
  bool ok = false;
  std::string status;
  std::optional<std::string> reason;  // left out when absent
  Result<Json> to_reply() const;
};

}  // namespace zov::server::search
