/*
 * Drives Event through a Runtime: coroutines park in wait(), while plain threads or the test
 * itself set the event or destroy it. The coroutine handed to block_on() sees each run through,
 * and where there are several waiters a test::TaskGroup counts those that got out of wait().
 */
#include "zov/async/event.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, SetFromPlainThreadWakesEveryWaiterOnItsExecutor) {
  Runtime rt(4);
  Event event;
  std::atomic<int> on_io_thread = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    // set() runs on the setter thread, so a waiter resumed inline there would not be counted and
    // the total would stay below 100.
    if (rt.context().get_executor().running_in_this_thread()) ++on_io_thread;
  };
  auto main = [&]() -> asio::awaitable<std::size_t> {
    test::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 100; ++i) group.spawn(waiter());
    std::jthread setter([&] {
      std::this_thread::sleep_for(20ms);
      event.set();
    });
    co_await group.join();
    co_return group.finished();
  };
  EXPECT_EQ(rt.block_on(main()), 100u);
  EXPECT_EQ(on_io_thread, 100);
  EXPECT_TRUE(event.is_set());
}

TEST(EventTest, WaitOnASetEventReturnsAtOnce) {
  Runtime rt(2);
  Event event;
  event.set();
  event.set();
  auto main = [&]() -> asio::awaitable<int> {
    co_await event.wait();
    co_await event.wait();
    co_return 7;
  };
  EXPECT_EQ(rt.block_on(main()), 7);
}

TEST(EventTest, SetRacingWaitNeverLosesAWaiter) {
  Runtime rt(4);
  auto main = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 500; ++round) {
      Event event;
      // Declared after the event, so it is joined before the event is destroyed at the end of the
      // round, even when wait() returns while set() is still running.
      std::jthread setter([&] { event.set(); });
      co_await event.wait();
      EXPECT_TRUE(event.is_set());
    }
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(EventTest, DestroyingTheEventResumesItsWaiters) {
  // One I/O thread: after a yield, every waiter spawned before it is parked in wait().
  Runtime rt(1);
  auto event = std::make_unique<Event>();
  auto waiter = [](Event& e) -> asio::awaitable<void> { co_await e.wait(); };
  auto main = [&]() -> asio::awaitable<std::size_t> {
    test::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i) group.spawn(waiter(*event));
    co_await test::yield();
    co_await test::yield();
    EXPECT_EQ(group.finished(), 0u);
    // Resets the unique_ptr, which destroys the Event on another thread. The join blocks the only
    // I/O thread meanwhile, so nothing runs on it until main suspends in group.join().
    std::jthread([&] { event.reset(); }).join();
    co_await group.join();
    co_return group.finished();
  };
  EXPECT_EQ(rt.block_on(main()), 10u);
}

}  // namespace
}  // namespace zov::async
