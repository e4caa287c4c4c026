#pragma once
// How a search job speaks to the worker that started it: one drain per job takes the job's events
// off its queue in order and sends each as a `search.job.` notification, numbered from 1.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework_services/scheduler/job_event_queue.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

inline constexpr std::uint32_t kSearchServiceNid = 2300;
inline constexpr std::string_view kSearchServiceName = "service.search";

// One per job. Copies share the sink, the flag, the sequence and the counters.
struct SearchJobContext {
  pipe::PipeEnvelope request;  // the start request; notifications are addressed from it
  search::SearchJobIdentity identity;
  PipeEventSink sink;
  CancelFlag cancelled;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<JobEventCounters> counters = std::make_shared<JobEventCounters>();

  // The next notification number; every notification built takes one, sent or not.
  std::uint64_t take_sequence() const { return sequence->fetch_add(1); }
};

// Runs as a task of its own until every sender of the queue is gone and what they queued is
// sent. Waiting costs no thread. Progress is sent only when the worker's writer queue has room;
// results wait for room until the job is cancelled, done and error until the worker is gone. A
// result that finds no room within kPipeResultWait ends the job: it is cancelled with the reason
// "eventDeliveryFailed", and only its done still goes to the worker.
asio::awaitable<void> drain_search_job_events(SearchJobContext context, JobEventReceiver events);

// The notification envelope of one job payload: from the node the start request addressed
// (2300 "service.search" when it named none) to the request's origin.
pipe::PipeEnvelope search_job_notification(const SearchJobContext& context, std::string method,
                                           std::uint64_t sequence, std::optional<Json> params);

}  // namespace zov::server::framework
