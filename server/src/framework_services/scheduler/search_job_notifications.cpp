#include "framework_services/scheduler/search_job_notifications.hpp"

#include <chrono>
#include <string>
#include <variant>

#include "core/log_targets.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "zov/core/log.hpp"

namespace zov::server::framework {
namespace {


// How hard a notification tries to reach the worker.
enum class Delivery {
  droppable,  // progress: lost when the writer queue is full
  result,     // waits for room until the job is cancelled, at most kPipeResultWait
  last,       // done and error: wait for room until the worker is gone
};

// The worker has not read the job's results for so long that the job ends: it counts as a failed
// delivery (its done says "eventDeliveryFailed") and its search stops, giving back its permit.
// Counted before the flag is raised, so whoever sees the flag sees the reason.
void give_up_on_worker(const SearchJobContext& context) {
  context.counters->required_event_failures.fetch_add(1);
  raise(context.cancelled);
}

// Only the drain counts failures while it lives (the job's queue closes only when it is gone).
bool results_undelivered(const SearchJobContext& context) {
  return context.counters->required_event_failures.load() != 0;
}

bool ends_job(const SearchJobEvent& event) {
  return std::holds_alternative<SearchJobDoneEvent>(event) || std::holds_alternative<SearchJobErrorEvent>(event);
}

// Arguments are named values: g++ 12 destroys temporaries of a co_await expression twice.
template <class Payload>
asio::awaitable<void> emit(const SearchJobContext& context, std::string_view method, const Payload& payload,
                           Delivery delivery) {
  auto params = payload.to_reply();
  auto envelope = search_job_notification(context, std::string(method), payload.sequence,
                                          params ? std::optional<Json>(std::move(*params)) : std::nullopt);
  Result<void> sent = fail("no pipe event sink");
  if (context.sink && delivery == Delivery::droppable) {
    sent = emit_pipe_event(*context.sink, envelope);
  } else if (context.sink && delivery == Delivery::result) {
    const std::chrono::steady_clock::duration limit = kPipeResultWait;
    auto waited = co_await emit_pipe_event_within(*context.sink, envelope, context.cancelled, limit);
    if (!waited) {
      sent = fail(waited.error());
    } else if (*waited) {
      sent = {};
    } else {
      give_up_on_worker(context);
      sent = fail("app-worker pipe writer queue stayed full for " + std::to_string(kPipeResultWait.count()) + " s");
    }
  } else if (context.sink) {
    auto waited = co_await emit_pipe_event_waiting(*context.sink, envelope);
    sent = std::move(waited);
  }
  if (!sent) {
    log::warn(kServerLog, "failed to emit search job notification",
              {{"error", sent.error().message()}, {"job_id", context.identity.job_id}});
    // Nobody is left to read the job's results: it stops, and its drain only empties the queue.
    if (!context.sink || pipe_writer_gone(*context.sink)) raise(context.cancelled);
  }
}

search::SearchJobError error_payload(const SearchJobContext& context, std::string code, std::string message) {
  return {context.identity, "error", std::move(code), std::move(message), context.take_sequence()};
}

search::SearchJobDone done_payload(const SearchJobContext& context, const SearchJobDoneEvent& done,
                                   const search::SearchProgressCounts& last_progress) {
  search::SearchJobDone payload;
  payload.identity = context.identity;
  payload.status = "done";
  payload.counts = done.counts.value_or(last_progress);
  // Results the worker did not take end the job, even when its search finished before that.
  payload.cancelled = done.cancelled || results_undelivered(context);
  payload.cancellation_reason = results_undelivered(context) ? "eventDeliveryFailed" : done.cancellation_reason;
  payload.truncated = done.truncated;
  payload.truncated_reason = done.truncated_reason;
  payload.match_limit = done.match_limit;
  payload.unreadable = done.unreadable;
  // Read now: every other event of the job was queued before its done event.
  const auto& counters = *context.counters;
  payload.optional_events_dropped = counters.optional_events_dropped.load();
  payload.required_event_backpressure_count = counters.required_backpressure_count.load();
  payload.required_event_backpressure_ms = counters.required_backpressure_ms();
  payload.required_event_failures = counters.required_event_failures.load();
  payload.sequence = context.take_sequence();
  return payload;
}

asio::awaitable<void> emit_event(const SearchJobContext& context, SearchJobEvent event,
                                 search::SearchProgressCounts& last) {
  if (auto* progress = std::get_if<SearchJobProgressEvent>(&event)) {
    last = progress->counts;
    search::SearchJobProgress payload{context.identity, std::move(progress->status), std::move(progress->message),
                              progress->counts, context.take_sequence()};
    co_await emit(context, "search.job.progress", payload, Delivery::droppable);
    co_return;
  }
  std::optional<Json> result;
  if (auto* page = std::get_if<SearchJobPageEvent>(&event)) {
    auto written = page->page.to_reply();
    if (!written) {
      auto payload = error_payload(context, "protocol.encodeFailed", written.error().message());
      co_await emit(context, "search.job.error", payload, Delivery::result);
      co_return;
    }
    result = std::move(*written);
  } else if (auto* value = std::get_if<SearchJobResultEvent>(&event)) {
    result = std::move(value->value);
  }
  if (result) {
    search::SearchJobResult payload{context.identity, std::move(*result), context.take_sequence()};
    co_await emit(context, "search.job.result", payload, Delivery::result);
  } else if (auto* done = std::get_if<SearchJobDoneEvent>(&event)) {
    auto payload = done_payload(context, *done, last);
    co_await emit(context, "search.job.done", payload, Delivery::last);
  } else if (auto* error = std::get_if<SearchJobErrorEvent>(&event)) {
    auto payload = error_payload(context, std::move(error->code), std::move(error->message));
    co_await emit(context, "search.job.error", payload, Delivery::last);
  }
}

}  // namespace

pipe::PipeEnvelope search_job_notification(const SearchJobContext& context, std::string method, std::uint64_t sequence,
                                           std::optional<Json> params) {
  const auto& request = context.request;
  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::notification;
  envelope.method = std::move(method);
  envelope.origin_nid = request.target_nid.value_or(kSearchServiceNid);
  envelope.origin_name = request.target_name.value_or(std::string(kSearchServiceName));
  envelope.target_nid = request.origin_nid;
  envelope.target_name = request.origin_name;
  envelope.project_generation = context.identity.project_generation;
  envelope.workspace_root = request.workspace_root;
  envelope.correlation_id = context.identity.correlation_id;
  envelope.op_id = context.identity.op_id;
  envelope.sequence = sequence;
  envelope.params = std::move(params);
  return envelope;
}

asio::awaitable<void> drain_search_job_events(SearchJobContext context, JobEventReceiver events) {
  search::SearchProgressCounts last_progress;
  bool worker_gone = false;
  for (;;) {
    auto event = co_await events.next();
    if (!event) break;
    if (worker_gone) continue;
    // Once the worker has been given up on, only the job's end still goes to it.
    if (results_undelivered(context) && !ends_job(*event)) continue;
    co_await emit_event(context, std::move(*event), last_progress);
    worker_gone = !context.sink || pipe_writer_gone(*context.sink);
  }
}

}  // namespace zov::server::framework
