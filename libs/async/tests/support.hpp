/*
 * Lets tests start coroutines, count them and wait for them all. spawn() counts a task in, its
 * completion handler counts it out, and the last one out sets the event that join() waits on. The
 * counters share one mutex in a State that handlers co-own, so a handler may run after the group
 * is gone.
 */
#pragma once
// Helpers shared by the async tests.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "zov/async/asio.hpp"
#include "zov/async/detail/exception.hpp"
#include "zov/async/event.hpp"

namespace zov::async::test {

// Lets the other ready handlers run once.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Coroutines started in the background; join() returns once every one has finished.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void spawn(asio::awaitable<void> task) {
    {
      // Counted before the start, since the task may finish on another thread before co_spawn()
      // returns.
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    asio::co_spawn(executor_, std::move(task), [state = state_](std::exception_ptr error) {
      if (error) ADD_FAILURE() << "task threw: " << detail::exception_message(error);
      std::lock_guard lock(state->mu);
      ++state->finished;
      // Sets `idle` only once join() has begun. A lull between two spawns also brings `running` to
      // 0, and setting the event then would let a later join() return early.
      if (--state->running == 0 && state->joining) state->idle.set();
    });
  }

  asio::awaitable<void> join() {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      state->joining = true;
      // With nothing running, no handler is left to set the event; this also covers a group that
      // never spawned.
      if (state->running == 0) state->idle.set();
    }
    co_await state->idle.wait();
  }

  std::size_t finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

 private:
  struct State {
    std::mutex mu;
    std::size_t running = 0;
    std::size_t finished = 0;
    bool joining = false;
    Event idle;
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zov::async::test
