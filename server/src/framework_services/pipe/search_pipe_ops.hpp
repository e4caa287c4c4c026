#pragma once
// The job methods of the search pipe handler: the start of a search job once its request is
// decoded and its root resolved, and `search.job.cancel`. Each always answers with one reply.

#include <cstdint>
#include <optional>
#include <string>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "framework_services/scheduler/search_jobs.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

// Registers the job under the worker's pipe, starts its body with `search` as a task of its own
// and answers `SearchJobStarted` at once; without a sink nothing is registered.
asio::awaitable<pipe::PipeEnvelope> start_search_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                     const FrameworkScheduler& scheduler, PipeEventSink sink,
                                                     search::SearchJobKind kind, std::string root,
                                                     std::optional<std::uint64_t> project_generation,
                                                     std::optional<std::string> correlation_id, SearchJobSearch search);

// Raises the cancel flag of the worker's job named by `jobId`, else `searchId`, else `opId`.
pipe::PipeEnvelope cancel_search_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                     const FrameworkScheduler& scheduler, const PipeEventSink& sink);

}  // namespace zov::server::framework
