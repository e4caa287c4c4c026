#pragma once
// The life of one search job around the search it runs: registration under its ids, the queued
// progress, the wait for a search lane, the search on the blocking pool, and the end: the final
// events in order, then the job's ids leave the table.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/job_event_queue.hpp"
#include "framework_services/scheduler/search_job_notifications.hpp"
#include "framework_services/search/search_config.hpp"
#include "pipe/envelope.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

// A job just registered: its entry is in the search job table under the sink's pipe, by jobId
// ("search-content-2"), searchId ("search-result-2") and opId; the start reply to send.
struct RegisteredSearchJob {
  std::shared_ptr<SearchJobEntry> entry;
  SearchJobContext context;
  search::SearchJobStarted started;
};

RegisteredSearchJob register_search_job(const FrameworkScheduler& scheduler, search::SearchJobKind kind, std::string root,
                                        std::optional<std::uint64_t> project_generation,
                                        std::optional<std::string> correlation_id, pipe::PipeEnvelope request,
                                        PipeEventSink sink);

inline constexpr std::string_view kSearchCancelledCode = "search.cancelled";

// How a job's search ended: its result written as JSON, or its failure as the code and message
// of its pipe error ("search.cancelled" for a cancelled search).
using SearchJobOutcome = std::expected<Json, pipe::PipeError>;

// The search a job runs, on the blocking pool. A files or content search reads the control (its
// cancel flag, its progress callback and, for content, the result-page callback); the changes
// listing sends its entries through `events` and reads its cancel flag.
using SearchJobSearch =
    std::function<SearchJobOutcome(const search::SearchControl& control, const RequiredEventCallback& events)>;

// The job body, started as a task of its own once the job is registered; its drain runs beside
// it. Returns after the final events are queued and the ids are gone from the table.
asio::awaitable<void> run_search_job(SearchJobContext context, FrameworkScheduler scheduler,
                                     std::shared_ptr<SearchJobEntry> entry, SearchJobSearch search);

// The counts a search result reports: files from `totalFileCount`, `count` or `fileCount`
// (none without), matches from `totalMatchCount` or `matchCount` (else files), scanned from
// `filesScanned` (else files); only non-negative integers count.
std::optional<search::SearchProgressCounts> search_counts_from_result(const Json& result);

}  // namespace zov::server::framework
