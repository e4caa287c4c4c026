#pragma once
// A directory-usage scan: the allocated bytes of a directory and of each of its direct children,
// hard links counted once, symbolic links never followed, within limits of time, entries and rows.
// Runs on one blocking-pool thread; progress goes to the requesting worker at most every 250 ms.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/core/json.hpp"

namespace zov::server::files {

using UsageClock = std::chrono::steady_clock;

inline constexpr auto kUsageTimeLimit = std::chrono::seconds(120);
inline constexpr auto kUsageProgressInterval = std::chrono::milliseconds(250);
inline constexpr std::uint64_t kUsageEntryLimit = 1'000'000;
inline constexpr std::uint64_t kUsageRowLimit = 10'000;
inline constexpr std::size_t kUsageKeptErrors = 32;
inline constexpr std::size_t kUsageRecordBytes = 4'194'304;

struct UsageRow {
  std::filesystem::path path;  // the resolved directory joined with the child's name
  std::string type = "other";  // "other" until the child itself is visited
  std::uint64_t bytes = 0;
  bool complete = false;
};

struct DirectoryUsageScan {
  DirectoryUsageScan(std::string scan_id, std::string path, UsageClock::time_point start,
                     framework::CancelFlag cancel, std::uint64_t entry_limit, std::uint64_t row_limit)
      : scan_id(std::move(scan_id)),
        path(std::move(path)),
        start(start),
        now(start),
        last_progress(start),
        cancel(std::move(cancel)),
        entry_limit(entry_limit),
        row_limit(row_limit) {}

  std::string scan_id;
  std::string path;  // as requested; the absolute, cleaned target once resolved
  std::vector<UsageRow> rows;
  std::vector<Json> errors;  // {path, message}, the first kUsageKeptErrors
  UsageClock::time_point start;
  UsageClock::time_point now;  // read once in a number of entries, not for each
  std::uint32_t clock_countdown = 0;
  UsageClock::time_point last_progress;
  framework::CancelFlag cancel;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_inodes;  // of files with several links
  std::uint64_t entry_limit;
  std::uint64_t row_limit;
  std::uint64_t entries_visited = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t error_count = 0;
  std::optional<std::string> stop_reason;  // "cancelled", "timeLimit", "entryLimit", "rowLimit"
  bool failed = false;
};

// Where a scan's notifications go: the worker that asked, as the file service.
struct UsageNotifier {
  pipe::PipeEnvelope request;
  pipe::PipeNode local;
  framework::PipeEventSink sink;  // none: notifications are counted, not sent
  framework::CancelFlag cancel;
  std::uint64_t sequence = 0;  // shared by the progress notifications and the result
};

// The outcome is in `scan`. An absent root is the home directory.
void run_directory_usage_scan(DirectoryUsageScan& scan, const std::optional<std::string>& root,
                              UsageNotifier& notifier);

void record_usage_error(DirectoryUsageScan& scan, const std::string& path, const std::string& message);

// The usage record: "running" unless `final`; entries within about 4 MiB of JSON.
Json write_directory_usage_result(const DirectoryUsageScan& scan, bool final);

// The notification `method` with `record` as params, numbered by the notifier's next sequence.
pipe::PipeEnvelope directory_usage_notification(UsageNotifier& notifier, std::string method, Json record);

// Queues without waiting; a refusal raises the cancel flag, so the scan ends "cancelled".
void emit_directory_usage_progress(UsageNotifier& notifier, Json record);

}  // namespace zov::server::files
