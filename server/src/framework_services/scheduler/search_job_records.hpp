#pragma once
// The records of search jobs: the start reply, the payloads of the four `search.job.`
// notifications and the cancel reply. Each is written as a JSON object, members in name order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework_services/scheduler/search_control.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server::framework {

enum class SearchJobKind { files, content, changes };

// "files", "content", "changes": the `kind` of every job record.
std::string_view search_job_kind_name(SearchJobKind kind);

// The members every job record starts with.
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
  Json result;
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
  std::optional<std::string> cancellation_reason;  // left out when absent
  bool truncated = false;
  std::optional<std::string> truncated_reason;  // left out when absent
  std::optional<std::uint64_t> match_limit;     // left out when absent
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

}  // namespace zov::server::framework
