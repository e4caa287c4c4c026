/*
 * Wakes parked coroutines when the event is set or destroyed; once set, wait() returns without
 * parking.
 */
#include "zov/async/event.hpp"

namespace zov::async {

Event::~Event() {
  std::lock_guard lock(mu_);
  wake_all_locked();
}

void Event::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  wake_all_locked();
}

bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

asio::awaitable<void> Event::wait() {
  if (is_set()) co_return;
  co_await detail::suspend<>([this](auto done) {
    std::lock_guard lock(mu_);
    // Looks again under the lock: set() may have run since is_set(), and its wake-up would have
    // missed this waiter.
    if (set_) {
      std::move(done)();
    } else {
      waiters_.push_back(std::move(done));
    }
  });
}

void Event::wake_all_locked() {
  for (auto& waiter : waiters_) std::move(waiter)();
  waiters_.clear();
}

}  // namespace zov::async
