/*
 * Carries a search job's events from its producers to its drain through one bounded queue, in a
 * channel that the senders and the receiver share. The last sender to go closes the queue, and so
 * does the receiver's destructor; a send that finds it closed raises the job's cancel flag. The
 * required blocking send waits only after a plain push has failed, while the optional one drops
 * its event instead.
 */
#include "framework_services/scheduler/job_event_queue.hpp"

#include <chrono>
#include <limits>

#include "core/log_targets.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/core/log.hpp"

namespace zov::server::framework {

namespace detail {
struct JobEventChannel {
  explicit JobEventChannel(std::size_t capacity) : queue(capacity) {}

  async::BoundedQueue<SearchJobEvent> queue;
  // Counts the JobEventSender objects holding this channel; a moved-from sender holds none, so a
  // move leaves the count alone.
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

namespace {

constexpr std::string_view kClosedText = "job event queue is closed";

// The first failure of a send: the job cancels itself and says so once per failing send.
void fail_job(const CancelFlag& cancelled, JobEventCounters* counters, std::string_view message) {
  // Counted before the flag goes up, so whoever sees the flag can also see the failure.
  if (counters) counters->required_event_failures.fetch_add(1);
  raise(cancelled);
  log::warn(kServerLog, message, {{"error", kClosedText}});
}

std::uint64_t saturating_nanos(std::chrono::steady_clock::duration waited) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
  if (nanos <= 0) return 0;
  return static_cast<std::uint64_t>(nanos);
}

void add_saturating(std::atomic<std::uint64_t>& total, std::uint64_t amount) {
  auto current = total.load();
  for (;;) {
    // Compares with the room left because the unsigned sum would wrap: at 5 below the maximum,
    // adding 9 stores the maximum.
    const auto next = amount > std::numeric_limits<std::uint64_t>::max() - current
                          ? std::numeric_limits<std::uint64_t>::max()
                          : current + amount;
    // A failed exchange reloads `current`, so the sum is worked out again from the newer total.
    if (total.compare_exchange_weak(current, next)) return;
  }
}

}  // namespace

JobEventSender::JobEventSender(std::shared_ptr<detail::JobEventChannel> channel) : channel_(std::move(channel)) {
  channel_->senders.fetch_add(1);
}

JobEventSender::JobEventSender(const JobEventSender& other) : channel_(other.channel_) {
  if (channel_) channel_->senders.fetch_add(1);
}

JobEventSender& JobEventSender::operator=(JobEventSender other) noexcept {
  // `other` is already counted; after the swap its destructor gives up the old channel, closing
  // that queue if this was its last sender.
  std::swap(channel_, other.channel_);
  return *this;
}

JobEventSender::~JobEventSender() {
  // fetch_sub returns the count before the subtraction, so 1 means no sender is left.
  if (channel_ && channel_->senders.fetch_sub(1) == 1) channel_->queue.close();
}

JobEventReceiver::~JobEventReceiver() {
  if (channel_) channel_->queue.close();
}

asio::awaitable<std::optional<SearchJobEvent>> JobEventReceiver::next() {
  auto event = co_await channel_->queue.pop();
  co_return event;
}

std::pair<JobEventSender, JobEventReceiver> job_event_queue(std::size_t capacity) {
  auto channel = std::make_shared<detail::JobEventChannel>(capacity);
  return {JobEventSender(channel), JobEventReceiver(channel)};
}

bool send_job_event(const JobEventSender& sender, SearchJobEvent event, const CancelFlag& cancelled,
                    JobEventCounters& counters) {
  if (is_raised(cancelled)) return false;
  auto& queue = sender.channel_->queue;
  // False here can also mean the event was queued but the job was cancelled meanwhile.
  if (queue.try_push(event)) return !is_raised(cancelled);
  if (queue.is_closed()) {
    fail_job(cancelled, &counters, "search event queue failed; cancelling search job");
    return false;
  }
  counters.required_backpressure_count.fetch_add(1);
  const auto started = std::chrono::steady_clock::now();
  const bool queued = queue.push_blocking(std::move(event));
  add_saturating(counters.required_backpressure_nanos, saturating_nanos(std::chrono::steady_clock::now() - started));
  if (!queued) {
    fail_job(cancelled, &counters, "search event queue closed; cancelling search job");
    return false;
  }
  return !is_raised(cancelled);
}

bool send_optional_job_event(const JobEventSender& sender, SearchJobEvent event, const CancelFlag& cancelled,
                             JobEventCounters& counters) {
  auto& queue = sender.channel_->queue;
  if (!queue.try_push(event)) {
    if (queue.is_closed()) {
      fail_job(cancelled, &counters, "search event queue failed; cancelling search job");
      return false;
    }
    // A drop is no failure: the producer goes on unless the job is cancelled.
    counters.optional_events_dropped.fetch_add(1);
  }
  return !is_raised(cancelled);
}

// The flag is not checked before the push, so a cancelled job can still queue its final event.
// `sender` is a reference and must outlive the wait.
asio::awaitable<bool> send_search_event_async(const JobEventSender& sender, SearchJobEvent event, CancelFlag cancelled) {
  const bool queued = co_await sender.channel_->queue.push(std::move(event));
  if (!queued) {
    fail_job(cancelled, nullptr, "search event queue closed; cancelling search job");
    co_return false;
  }
  co_return !is_raised(cancelled);
}

}  // namespace zov::server::framework
