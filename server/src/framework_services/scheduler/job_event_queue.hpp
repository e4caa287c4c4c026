#pragma once
// The bounded event queue of one search job: the job's producers (the job task, the search's
// callbacks, the changes listing and its render pool) put events on it, one drain takes them off
// in order and turns each into a notification. Under pressure progress is dropped and counted,
// while results wait for room, so a fast search is slowed to the pace of the worker's reading.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/search/search_results.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/json.hpp"

namespace zov::server::framework {

inline constexpr std::size_t kJobEventQueueEvents = 256;

// Becomes `search.job.progress`.
struct SearchJobProgressEvent {
  std::string status;
  std::string message;
  search::SearchProgressCounts counts;
};

// A content page, written as JSON when it is sent: `search.job.result`, or `search.job.error`
// when it cannot be written.
struct SearchJobPageEvent {
  search::SearchContentResult page;
};

// A value already written as JSON: `search.job.result`.
struct SearchJobResultEvent {
  Json value;
};

// `search.job.done`; without counts the last progress counts are reported.
struct SearchJobDoneEvent {
  std::optional<search::SearchProgressCounts> counts;
  std::optional<std::uint64_t> match_limit;
  std::optional<std::string> cancellation_reason;
  std::optional<std::string> truncated_reason;
  search::UnreadableFiles unreadable;
  bool cancelled = false;
  bool truncated = false;
};

// `search.job.error`.
struct SearchJobErrorEvent {
  std::string code;
  std::string message;
};

using SearchJobEvent =
    std::variant<SearchJobProgressEvent, SearchJobPageEvent, SearchJobResultEvent, SearchJobDoneEvent, SearchJobErrorEvent>;

// Reported by `search.job.done`; shared by every sender of a job and by its drain.
struct JobEventCounters {
  std::atomic<std::uint64_t> optional_events_dropped{0};
  std::atomic<std::uint64_t> required_backpressure_count{0};
  std::atomic<std::uint64_t> required_backpressure_nanos{0};
  std::atomic<std::uint64_t> required_event_failures{0};

  // The back-pressure time in whole milliseconds, rounded down.
  std::uint64_t required_backpressure_ms() const { return required_backpressure_nanos.load() / 1'000'000; }
};

namespace detail {
struct JobEventChannel;
}

class JobEventReceiver;

// A sending side; copies are further senders. The queue closes for receiving when the last one
// is gone: the drain then gets what is queued and after it the end.
class JobEventSender {
 public:
  JobEventSender(const JobEventSender& other);
  JobEventSender(JobEventSender&& other) noexcept = default;
  JobEventSender& operator=(JobEventSender other) noexcept;
  ~JobEventSender();

 private:
  friend class JobEventReceiver;
  friend std::pair<JobEventSender, JobEventReceiver> job_event_queue(std::size_t capacity);
  friend bool send_job_event(const JobEventSender&, SearchJobEvent, const CancelFlag&, JobEventCounters&);
  friend bool send_optional_job_event(const JobEventSender&, SearchJobEvent, const CancelFlag&, JobEventCounters&);
  friend asio::awaitable<bool> send_search_event_async(const JobEventSender&, SearchJobEvent, CancelFlag);
  explicit JobEventSender(std::shared_ptr<detail::JobEventChannel> channel);

  std::shared_ptr<detail::JobEventChannel> channel_;
};

// The one receiving side. When it is gone the queue is closed for sending: every later send
// fails and cancels its job.
class JobEventReceiver {
 public:
  JobEventReceiver(JobEventReceiver&&) noexcept = default;
  JobEventReceiver& operator=(JobEventReceiver&&) noexcept = default;
  ~JobEventReceiver();

  // The next event; nullopt once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<SearchJobEvent>> next();

 private:
  friend std::pair<JobEventSender, JobEventReceiver> job_event_queue(std::size_t capacity);
  explicit JobEventReceiver(std::shared_ptr<detail::JobEventChannel> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<detail::JobEventChannel> channel_;
};

std::pair<JobEventSender, JobEventReceiver> job_event_queue(std::size_t capacity = kJobEventQueueEvents);

// The waiting send of required events (content pages, change entries), for blocking threads
// only: blocks while the queue is full, counting the wait. Drops the event and answers false at
// once when the job is cancelled; a closed queue cancels the job. True when the producer may go on.
bool send_job_event(const JobEventSender& sender, SearchJobEvent event, const CancelFlag& cancelled,
                    JobEventCounters& counters);

// The non-waiting send of progress: a full queue drops the event and counts it.
bool send_optional_job_event(const JobEventSender& sender, SearchJobEvent event, const CancelFlag& cancelled,
                             JobEventCounters& counters);

// The job task's send of its final events: waits for room without a thread; nothing is counted.
asio::awaitable<bool> send_search_event_async(const JobEventSender& sender, SearchJobEvent event, CancelFlag cancelled);

// The required send bound to one job: a sender, the job's cancel flag and its counters. The
// content search gets one as its result-page callback; the changes listing and its render pool
// send their entries through copies of it.
struct RequiredEventCallback {
  JobEventSender sender;
  CancelFlag cancelled;
  std::shared_ptr<JobEventCounters> counters;

  bool operator()(SearchJobEvent event) const { return send_job_event(sender, std::move(event), cancelled, *counters); }
};

}  // namespace zov::server::framework
