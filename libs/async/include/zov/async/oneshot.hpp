#pragma once
// A single value handed from one sender to one receiver.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "zov/async/asio.hpp"
#include "zov/async/detail/waiter.hpp"
#include "zov/async/outcome.hpp"

namespace zov::async {

template <class T>
using OneshotResult = std::variant<T, Closed, TimedOut>;

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneshotState {
  // The value if it is there, Closed once the sender is gone without one, else nothing yet.
  std::optional<OneshotResult<T>> ready_locked() {
    if (value) {
      std::optional<OneshotResult<T>> out(std::in_place, std::in_place_index<0>, std::move(*value));
      value.reset();
      return out;
    }
    if (sender_done) return OneshotResult<T>(Closed{});
    return std::nullopt;
  }

  void complete_locked(OneshotResult<T> result) {
    auto pending = std::move(waiter->waiter);
    waiter.reset();
    std::move(pending).complete(std::move(result));
  }

  struct Pending {
    std::uint64_t ticket;  // lets a late timer tell its own wait from a newer one
    Waiter<OneshotResult<T>> waiter;
  };

  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  std::uint64_t waits = 0;
  std::optional<Pending> waiter;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Dropping it unsent wakes the receiver with Closed.
  ~OneshotSender() { drop(); }

  // False when the receiver is gone or a value was sent already.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mu);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    if (state->waiter) {
      state->complete_locked(OneshotResult<T>(std::in_place_index<0>, std::move(value)));
    } else {
      state->value.emplace(std::move(value));
    }
    return true;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->sender_done = true;
    if (state->waiter) state->complete_locked(Closed{});
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// One wait at a time.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> wait() { co_return value_of(co_await receive(std::nullopt)); }

  // A value that arrives after the deadline stays for a later wait.
  asio::awaitable<OneshotResult<T>> wait_for(std::chrono::steady_clock::duration timeout) {
    return receive(timeout);
  }

  // For plain threads only: blocks the caller.
  std::optional<T> wait_blocking() {
    std::unique_lock lock(state_->mu);
    auto result = state_->ready_locked();
    if (!result) {
      detail::Parked<OneshotResult<T>> parked;
      state_->waiter.emplace(++state_->waits, detail::Waiter<OneshotResult<T>>(parked));
      parked.ready.wait(lock, [&] { return parked.result.has_value(); });
      result = std::move(parked.result);
    }
    return value_of(std::move(*result));
  }

 private:
  using State = detail::OneshotState<T>;
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static std::optional<T> value_of(OneshotResult<T> result) {
    if (auto* value = std::get_if<0>(&result)) return std::move(*value);
    return std::nullopt;
  }

  asio::awaitable<OneshotResult<T>> receive(std::optional<std::chrono::steady_clock::duration> timeout) {
    auto state = state_;
    std::optional<OneshotResult<T>> ready;
    {
      std::lock_guard lock(state->mu);
      ready = state->ready_locked();
    }
    if (ready) co_return std::move(*ready);
    std::optional<asio::steady_timer> timer;
    if (timeout) timer.emplace(co_await asio::this_coro::executor, *timeout);
    auto result = co_await detail::suspend<OneshotResult<T>>([&](auto done) {
      std::lock_guard lock(state->mu);
      if (auto ready = state->ready_locked()) {
        std::move(done)(std::move(*ready));
        return;
      }
      const auto ticket = ++state->waits;
      state->waiter.emplace(ticket, detail::Waiter<OneshotResult<T>>(std::move(done)));
      // Started under the lock, so whoever completes this wait sees the timer started.
      if (timer) {
        timer->async_wait([state, ticket](const boost::system::error_code&) {
          std::lock_guard lock(state->mu);
          if (state->waiter && state->waiter->ticket == ticket) state->complete_locked(TimedOut{});
        });
      }
    });
    if (timer) timer->cancel();
    co_return result;
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->receiver_gone = true;
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace zov::async
