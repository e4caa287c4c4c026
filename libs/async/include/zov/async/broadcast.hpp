#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, unless it
// falls more than `capacity` values behind; then it is told how many it missed. A value is kept
// only until every receiver that was there when it was sent has read it or gone.

#include <algorithm>
#include <chrono>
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

// What a wait with a deadline gives.
template <class T>
using ReceivedUntil = std::variant<T, Lagged<T>, Closed, TimedOut>;

template <class T>
class Receiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity)
      : ring(std::max<std::size_t>(capacity, 1)), unread(std::max<std::size_t>(capacity, 1)) {}

  std::uint64_t oldest() const { return sent - std::min<std::uint64_t>(sent, ring.size()); }

  // Value number `n` has been read by one more of its receivers, or one of them went without it:
  // the last one lets it go.
  void done_with_locked(std::uint64_t n) {
    const std::size_t slot = n % ring.size();
    if (unread[slot] > 0 && --unread[slot] == 0) ring[slot].reset();
  }

  // What a receiver whose next value is number `next` gets now, if anything.
  std::optional<Received<T>> poll_locked(std::uint64_t& next) {
    if (next < oldest()) {
      const std::uint64_t skipped = oldest() - next;
      next = oldest();
      return Received<T>(Lagged<T>{skipped});
    }
    if (next < sent) {
      const std::size_t slot = next % ring.size();
      // The last reader takes the value itself.
      Received<T> item = unread[slot] == 1 ? Received<T>(std::in_place_index<0>, std::move(*ring[slot]))
                                           : Received<T>(std::in_place_index<0>, *ring[slot]);
      done_with_locked(next++);
      return item;
    }
    if (closed) return Received<T>(Closed{});
    return std::nullopt;
  }

  struct Pending {
    std::uint64_t* next;  // the waiting receiver's cursor, guarded by mu
    std::uint64_t ticket;
    Completion<ReceivedUntil<T>> done;
  };

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& pending : waiting) std::move(pending.done)(Closed{});
    waiting.clear();
  }

  // Completes and forgets the wait with this ticket, if it still waits.
  void time_out_locked(std::uint64_t ticket) {
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const Pending& p) { return p.ticket == ticket; });
    if (it == waiting.end()) return;
    auto done = std::move(it->done);
    waiting.erase(it);
    std::move(done)(TimedOut{});
  }

  std::mutex mu;
  std::vector<std::optional<T>> ring;  // value number n lives at n % size
  std::vector<std::size_t> unread;     // of each slot's value: the receivers yet to read it
  std::uint64_t sent = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<Pending> waiting;  // all of them are at `sent`
  std::uint64_t tickets = 0;
};

// Shared by every copy of one Broadcast; the channel closes when the last copy goes.
template <class T>
struct BroadcastSenders {
  explicit BroadcastSenders(std::size_t capacity) : state(std::make_shared<BroadcastState<T>>(capacity)) {}
  ~BroadcastSenders() { state->close(); }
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

  // How many receivers will see the value; with none, or once closed, it is dropped.
  std::size_t send(T value) const {
    auto& state = *senders_->state;
    std::lock_guard lock(state.mu);
    if (state.receivers == 0 || state.closed) return 0;
    const std::uint64_t number = state.sent;
    auto& slot = state.ring[number % state.ring.size()];
    slot.emplace(std::move(value));
    state.unread[number % state.ring.size()] = state.receivers;
    ++state.sent;
    // The waiting receivers read it now; waiting, they all stood at this value.
    auto waiting = std::move(state.waiting);
    state.waiting.clear();
    for (auto& pending : waiting) {
      *pending.next = state.sent;
      std::move(pending.done)(ReceivedUntil<T>(std::in_place_index<0>, *slot));
      state.done_with_locked(number);
    }
    return state.receivers;
  }

  // Sees only values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(senders_->state); }

  // Closes the channel for every copy now, as if the last copy were gone: receivers read what is
  // retained, then Closed; later sends are dropped.
  void close() const { senders_->state->close(); }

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
  // Not while a wait is in progress.
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), stopped_(other.stopped_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      state_ = std::move(other.state_);
      next_ = other.next_;
      stopped_ = other.stopped_;
    }
    return *this;
  }
  ~Receiver() { unsubscribe(); }

  // Closed once every Broadcast copy is gone and everything retained has been read.
  asio::awaitable<Received<T>> recv() {
    auto item = co_await wait(std::nullopt);
    if (auto* value = std::get_if<0>(&item)) co_return Received<T>(std::in_place_index<0>, std::move(*value));
    if (auto* lagged = std::get_if<Lagged<T>>(&item)) co_return Received<T>(*lagged);
    co_return Received<T>(Closed{});  // a wait without a deadline never times out
  }

  // As recv, but TimedOut when nothing came by `deadline`, or once stop() was called.
  asio::awaitable<ReceivedUntil<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait(deadline);
  }

  // From any thread: the wait of recv_until in progress and every later one give TimedOut at once.
  void stop() {
    std::lock_guard lock(state_->mu);
    stopped_ = true;
    if (waiting_ticket_) state_->time_out_locked(*waiting_ticket_);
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
    // What it has not read is one reader fewer's business.
    for (std::uint64_t n = std::max(next_, state_->oldest()); n < state_->sent; ++n) state_->done_with_locked(n);
  }

  static ReceivedUntil<T> widen(Received<T> item) {
    if (auto* value = std::get_if<0>(&item)) return ReceivedUntil<T>(std::in_place_index<0>, std::move(*value));
    if (auto* lagged = std::get_if<Lagged<T>>(&item)) return *lagged;
    return Closed{};
  }

  asio::awaitable<ReceivedUntil<T>> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      if (auto ready = state->poll_locked(next_)) co_return widen(std::move(*ready));
      if (deadline && (stopped_ || std::chrono::steady_clock::now() >= *deadline)) co_return TimedOut{};
    }
    std::optional<asio::steady_timer> timer;
    if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);
    auto park = [this, &state, &timer](auto done) {
      std::lock_guard lock(state->mu);
      if (auto ready = state->poll_locked(next_)) {
        std::move(done)(widen(std::move(*ready)));
        return;
      }
      if (timer && stopped_) {
        std::move(done)(TimedOut{});
        return;
      }
      const std::uint64_t ticket = ++state->tickets;
      state->waiting.push_back({&next_, ticket, std::move(done)});
      if (!timer) return;
      waiting_ticket_ = ticket;
      // Started under the lock, so whoever completes this wait sees the timer started.
      timer->async_wait([state, ticket](const boost::system::error_code&) {
        std::lock_guard lock(state->mu);
        state->time_out_locked(ticket);
      });
    };
    auto item = co_await detail::suspend<ReceivedUntil<T>>(std::move(park));
    if (timer) {
      timer->cancel();
      std::lock_guard lock(state->mu);
      waiting_ticket_.reset();
    }
    co_return item;
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;  // number of the next value to read; guarded by state_->mu
  bool stopped_ = false;    // guarded by state_->mu
  std::optional<std::uint64_t> waiting_ticket_;  // the wait stop() may end; guarded by state_->mu
};

}  // namespace zov::async
