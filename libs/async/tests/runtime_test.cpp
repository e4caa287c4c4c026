/*
 * Runs coroutines through block_on() and checks what comes back: main's value, or an error made
 * from the exception it threw. Further tests count the threads that take part, leave endless tasks
 * in the background and throw from bare handlers, to show that the run lasts exactly as long as
 * main does.
 */
#include "zov/async/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/event.hpp"

namespace zov::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<void> nothing() { co_return; }
asio::awaitable<int> throws_runtime_error() {
  // Yielding first makes the exception leave a coroutine that has already been suspended and
  // resumed, not one in its first step.
  co_await test::yield();
  throw std::runtime_error("boom");
}
asio::awaitable<std::string> throws_something_else() {
  co_await test::yield();
  // An int has no what() to quote, hence the "unknown exception" text expected below.
  throw 7;
}

TEST(RuntimeTest, BlockOnGivesMainsValueOrItsFailure) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_TRUE(rt.block_on(nothing()));
  EXPECT_EQ(rt.block_on(throws_runtime_error()), fail("task failed: boom"));
  EXPECT_EQ(rt.block_on(throws_something_else()), fail("task failed: unknown exception"));
  // The runtime is reusable after a run.
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(RuntimeTest, RunsOnAsManyThreadsAsAskedIncludingTheCaller) {
  for (const unsigned threads : {1u, 3u, 6u}) {
    SCOPED_TRACE(threads);
    Runtime rt(threads);
    EXPECT_EQ(rt.io_threads(), threads);
    std::mutex mu;
    std::set<std::thread::id> seen;
    // Each task holds its thread until every I/O thread has one: only possible with `threads` of them.
    std::condition_variable all;
    auto task = [&]() -> asio::awaitable<void> {
      std::unique_lock lock(mu);
      seen.insert(std::this_thread::get_id());
      all.notify_all();
      // Blocks the thread itself instead of suspending the coroutine, so one thread cannot serve
      // two tasks. The wait releases `mu`, which lets the others add their ids; with too few
      // threads it gives up after 10 s and the test fails instead of hanging.
      EXPECT_TRUE(all.wait_for(lock, 10s, [&] { return seen.size() >= threads; }));
      co_return;
    };
    auto main = [&]() -> asio::awaitable<void> {
      test::TaskGroup group(co_await asio::this_coro::executor);
      for (unsigned i = 0; i < threads; ++i) group.spawn(task());
      co_await group.join();
    };
    ASSERT_TRUE(rt.block_on(main()));
    EXPECT_EQ(seen.size(), threads);
    // The thread that calls block_on() works as one of the I/O threads; with `threads` at 1 it is
    // the only one.
    EXPECT_TRUE(seen.contains(std::this_thread::get_id()));
  }
}

TEST(RuntimeTest, ZeroThreadsMeansOnePerProcessor) {
  Runtime rt;
  // hardware_concurrency() may return 0 when the number is not known, and at least one thread is
  // needed.
  EXPECT_EQ(rt.io_threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(RuntimeTest, BackgroundTasksEndWithMain) {
  Runtime rt(4);
  Event never;
  auto forever = [&]() -> asio::awaitable<void> { co_await never.wait(); };
  auto ticking = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto main = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, forever(), asio::detached);
    asio::co_spawn(executor, ticking(), asio::detached);
    co_await asio::steady_timer(executor, 20ms).async_wait(asio::use_awaitable);
    co_return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(main()), 1);
  // Neither background task ends by itself, so a block_on() that waited for them would not return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RuntimeTest, AnExceptionFromAHandlerDoesNotStopTheRun) {
  Runtime rt(2);
  auto main = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    // A posted function has no coroutine around it to catch the exception, so it leaves through
    // the thread that runs the handler. Four throws against two threads: if each cost a thread,
    // none would be left to fire main's timer.
    for (int i = 0; i < 4; ++i) asio::post(executor, [] { throw std::runtime_error("stray"); });
    co_await asio::steady_timer(executor, 20ms).async_wait(asio::use_awaitable);
    co_return 3;
  };
  EXPECT_EQ(rt.block_on(main()), 3);
}

}  // namespace
}  // namespace zov::async
