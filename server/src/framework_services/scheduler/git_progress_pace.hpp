#pragma once
// The pace of one git job's progress notifications. A later progress replaces an earlier one, so
// a job sends at most one every `interval`; the newest held back goes out with the next one due,
// or before the job's final notification. A push of a long history reports thousands of objects a
// second, more than the worker's writer queue holds.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "framework_services/git_provider/remote/git_progress.hpp"

namespace zov::server::framework {

class GitProgressPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(250);

  explicit GitProgressPace(Clock::duration interval = kInterval) : interval_(interval) {}

  // The event to send now: `event` when the interval since the last one sent has passed (or
  // nothing was sent yet); otherwise none, and `event` is held in place of any held before.
  std::optional<git::GitProgressEvent> offer(git::GitProgressEvent event, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_sent_ && now - *last_sent_ < interval_) {
      held_ = std::move(event);
      return std::nullopt;
    }
    last_sent_ = now;
    held_.reset();
    return event;
  }

  // An event that could not be sent: held for the next one due, unless a newer one is held.
  void keep(git::GitProgressEvent event) {
    std::lock_guard lock(mutex_);
    if (!held_) held_ = std::move(event);
  }

  // The event held back, if any; it is no longer held.
  std::optional<git::GitProgressEvent> take_held() {
    std::lock_guard lock(mutex_);
    auto held = std::move(held_);
    held_.reset();
    return held;
  }

  // True the first time only: a job logs one lost progress, not thousands.
  bool first_loss() { return !loss_logged_.exchange(true); }

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_sent_;
  std::optional<git::GitProgressEvent> held_;
  std::atomic<bool> loss_logged_{false};
};

}  // namespace zov::server::framework
