/*
 * Counts permits and lets coroutines queue for them. The Semaphore, its permits and its parked
 * acquires share one SemaphoreState through shared_ptr, so a permit can still be returned after
 * the Semaphore is gone. A returned permit goes to the oldest waiter, or back to the count when
 * nobody waits; close() ends the waits with nullopt and refuses later requests.
 */
#include "zov/async/semaphore.hpp"

#include <deque>
#include <mutex>

#include "zov/async/detail/waiter.hpp"

namespace zov::async {

namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  // Hands the permit straight to the first waiter, so a later try_acquire cannot jump the queue.
  // `state` outlives the lock: the waiter may drop the last other reference at once.
  static void release(std::shared_ptr<SemaphoreState> state) {
    std::lock_guard lock(state->mu);
    if (state->waiters.empty()) {
      ++state->available;
      return;
    }
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    // The count stays at 0 on this path: with one permit, A's release gives B a new Permit and
    // try_acquire never sees it as free.
    std::move(next)(Permit(state));
  }

  // Takes a permit if one is free. Waiters exist only while none is.
  static std::optional<Permit> take_locked(const std::shared_ptr<SemaphoreState>& state) {
    if (state->closed || state->available == 0) return std::nullopt;
    --state->available;
    return Permit(state);
  }

  mutable std::mutex mu;
  std::size_t available;
  bool closed = false;
  std::deque<Completion<std::optional<Permit>>> waiters;
};

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Returns the permit held so far before taking the other one. Moving from a shared_ptr leaves
    // it null, so no permit is released twice.
    if (state_) detail::SemaphoreState::release(std::move(state_));
    state_ = std::move(other.state_);
  }
  return *this;
}

Permit::~Permit() {
  if (state_) detail::SemaphoreState::release(std::move(state_));
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() { close(); }

asio::awaitable<std::optional<Permit>> Semaphore::acquire() {
  if (auto permit = try_acquire()) co_return permit;
  auto park = [state = state_](auto done) {
    std::lock_guard lock(state->mu);
    // A permit may have come back, or the semaphore closed, since try_acquire() looked; parking
    // now would miss that event. When closed, take_locked yields nullopt, so here an empty result
    // means closed, not busy.
    if (state->closed || state->available > 0) {
      std::move(done)(detail::SemaphoreState::take_locked(state));
    } else {
      state->waiters.push_back(std::move(done));
    }
  };
  co_return co_await detail::suspend<std::optional<Permit>>(std::move(park));
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  return detail::SemaphoreState::take_locked(state_);
}

void Semaphore::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (auto& waiter : state_->waiters) std::move(waiter)(std::nullopt);
  state_->waiters.clear();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace zov::async
