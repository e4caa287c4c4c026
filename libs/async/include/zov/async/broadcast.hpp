#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, unless it
// falls more than `capacity` values behind; then it is told how many it missed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/async/detail/waiter.hpp"
#include "zov/async/outcome.hpp"

namespace zov::async {

// The receiver fell behind: `skipped` values were overwritten before it read them.
template <class T>
struct Lagged {
  std::uint64_t skipped;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

template <class T>
using Received = std::variant<T, Lagged<T>, Closed>;

template <class T>
class Receiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  // What a receiver whose next value is number `next` gets now, if anything.
  std::optional<Received<T>> poll_locked(std::uint64_t& next) {
    const std::uint64_t oldest = sent - std::min<std::uint64_t>(sent, ring.size());
    if (next < oldest) {
      const std::uint64_t skipped = oldest - next;
      next = oldest;
      return Received<T>(Lagged<T>{skipped});
    }
    if (next < sent) return Received<T>(std::in_place_index<0>, *ring[next++ % ring.size()]);
    if (closed) return Received<T>(Closed{});
    return std::nullopt;
  }

  struct Pending {
    std::uint64_t* next;  // the waiting receiver's cursor, guarded by mu
    Completion<Received<T>> done;
  };

  std::mutex mu;
  std::vector<std::optional<T>> ring;  // value number n lives at n % size
  std::uint64_t sent = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<Pending> waiting;  // all of them are at `sent`
};

// Shared by every copy of one Broadcast; the channel closes when the last copy goes.
template <class T>
struct BroadcastSenders {
  explicit BroadcastSenders(std::size_t capacity) : state(std::make_shared<BroadcastState<T>>(capacity)) {}
  ~BroadcastSenders() {
    std::lock_guard lock(state->mu);
    state->closed = true;
    for (auto& pending : state->waiting) std::move(pending.done)(Closed{});
    state->waiting.clear();
  }
  BroadcastSenders(const BroadcastSenders&) = delete;
  BroadcastSenders& operator=(const BroadcastSenders&) = delete;

  std::shared_ptr<BroadcastState<T>> state;
};

}  // namespace detail

// Copies share one channel.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : senders_(std::make_shared<detail::BroadcastSenders<T>>(capacity)) {}

  // How many receivers will see the value; with none it is dropped.
  std::size_t send(T value) {
    auto& state = *senders_->state;
    std::lock_guard lock(state.mu);
    if (state.receivers == 0) return 0;
    auto& slot = state.ring[state.sent % state.ring.size()];
    slot.emplace(std::move(value));
    ++state.sent;
    for (auto& pending : state.waiting) {
      *pending.next = state.sent;
      std::move(pending.done)(Received<T>(std::in_place_index<0>, *slot));
    }
    state.waiting.clear();
    return state.receivers;
  }

  // Sees only values sent from now on.
  Receiver<T> subscribe() { return Receiver<T>(senders_->state); }

  std::size_t receiver_count() const {
    std::lock_guard lock(senders_->state->mu);
    return senders_->state->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastSenders<T>> senders_;
};

// Dropping it unsubscribes. One recv at a time.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~Receiver() { unsubscribe(); }

  // Closed once every Broadcast copy is gone and everything retained has been read.
  asio::awaitable<Received<T>> recv() {
    if (auto ready = try_recv()) co_return std::move(*ready);
    co_return co_await detail::suspend<Received<T>>([this](auto done) {
      std::lock_guard lock(state_->mu);
      if (auto ready = state_->poll_locked(next_)) {
        std::move(done)(std::move(*ready));
      } else {
        state_->waiting.push_back({&next_, std::move(done)});
      }
    });
  }

  // Nothing when no value is there yet.
  std::optional<Received<T>> try_recv() {
    std::lock_guard lock(state_->mu);
    return state_->poll_locked(next_);
  }

 private:
  friend class Broadcast<T>;
  using State = detail::BroadcastState<T>;

  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    next_ = state_->sent;
  }

  void unsubscribe() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;  // number of the next value to read; guarded by state_->mu
};

}  // namespace zov::async
