#pragma once
// The life of one search job, around the search it runs: registration under its ids, and (with
// the search service) the job bodies and their end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/search_job_notifications.hpp"
#include "framework_services/scheduler/search_job_records.hpp"
#include "pipe/envelope.hpp"

namespace zov::server::framework {

// A job just registered: its entry is in the search job table under the sink's pipe, by jobId
// ("search-content-2"), searchId ("search-result-2") and opId; the start reply to send.
struct RegisteredSearchJob {
  std::shared_ptr<SearchJobEntry> entry;
  SearchJobContext context;
  SearchJobStarted started;
};

RegisteredSearchJob register_search_job(const FrameworkScheduler& scheduler, SearchJobKind kind, std::string root,
                                        std::optional<std::uint64_t> project_generation,
                                        std::optional<std::string> correlation_id, pipe::PipeEnvelope request,
                                        PipeEventSink sink);

}  // namespace zov::server::framework
