/*
 * Exercises a oneshot channel from both ends: a value sent before or during a wait, an end that
 * goes away, a timed wait that runs out, and a plain thread blocked until a coroutine sends. Ends
 * are moved into threads or short-lived locals to control who drops them and when. The outcome
 * shows in the bool from send(), in an empty optional from wait(), or in the index of the result
 * of wait_for().
 */
#include "zov/async/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

using namespace std::chrono_literals;

TEST(OneshotTest, ValueArrivesWhicheverSideComesFirst) {
  Runtime rt(4);
  auto main = [&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = oneshot<std::string>();
      EXPECT_TRUE(tx.send("early"));
      EXPECT_EQ(co_await rx.wait(), "early");
    }
    {
      auto [tx, rx] = oneshot<std::string>();
      std::jthread sender([tx = std::move(tx)]() mutable {
        // The sleep makes it likely that the receiver is already suspended when the value comes,
        // the opposite of the block above.
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(tx.send("late"));
      });
      EXPECT_EQ(co_await rx.wait(), "late");
    }
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(OneshotTest, EitherSideGoingAwayIsReported) {
  Runtime rt(4);
  auto main = [&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(tx); }
      // `gone` took the sender over and was destroyed at its closing brace, so wait() finds the
      // channel closed and does not hang.
      EXPECT_EQ(co_await rx.wait(), std::nullopt);
      EXPECT_FALSE(tx.send(1));  // moved from
    }
    {
      auto [tx, rx] = oneshot<int>();
      // The thread's closure owns the sender, which is therefore dropped when the thread ends,
      // after the sleep.
      std::jthread dropper([tx = std::move(tx)] { std::this_thread::sleep_for(10ms); });
      EXPECT_EQ(co_await rx.wait(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_FALSE(tx.send(1));
    }
    {
      auto [tx, rx] = oneshot<int>();
      EXPECT_TRUE(tx.send(1));
      // The channel carries one value: a second send() is refused even though the first has not
      // been read yet, and once 1 has been read a further wait() gives nothing.
      EXPECT_FALSE(tx.send(2));
      EXPECT_EQ(co_await rx.wait(), 1);
      EXPECT_EQ(co_await rx.wait(), std::nullopt);
    }
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(OneshotTest, WaitForEndsWithValueClosedOrTimeout) {
  enum class Sender { sends_early, sends_in_time, drops, stays_silent };
  struct Case {
    Sender sender;
    std::size_t outcome;  // index in OneshotResult
  };
  const Case cases[] = {
      {Sender::sends_early, 0},
      {Sender::sends_in_time, 0},
      {Sender::drops, 1},
      {Sender::stays_silent, 2},
  };
  Runtime rt(4);
  for (const Case c : cases) {
    SCOPED_TRACE(c.outcome);
    auto [tx, rx] = oneshot<int>();
    auto main = [&]() -> asio::awaitable<void> {
      // Declared outside the switch so that the thread outlives its case and is joined when main
      // ends; it stays empty in the cases that start none.
      std::jthread sender;
      switch (c.sender) {
        case Sender::sends_early:
          tx.send(5);
          break;
        case Sender::sends_in_time:
          sender = std::jthread([&] {
            std::this_thread::sleep_for(10ms);
            tx.send(5);
          });
          break;
        case Sender::drops:
          // The body is empty: the closure only owns the sender, and its destruction at the end of
          // the thread closes the channel.
          sender = std::jthread([gone = std::move(tx)] {});
          break;
        case Sender::stays_silent:
          break;
      }
      const auto start = std::chrono::steady_clock::now();
      // Only the silent case is meant to run out of time. The others get 10 s, so a value or a
      // close that fails to wake the wait breaks the 5 s bound below.
      const auto timeout = c.sender == Sender::stays_silent ? 30ms : 10s;
      auto result = co_await rx.wait_for(timeout);
      EXPECT_EQ(result.index(), c.outcome);
      if (c.outcome == 0) {
        EXPECT_EQ(std::get<0>(result), 5);
      } else if (c.outcome == 2) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    };
    EXPECT_TRUE(rt.block_on(main()));
  }
}

TEST(OneshotTest, AValueAfterTheTimeoutIsKeptForTheNextWait) {
  Runtime rt(4);
  auto [tx, rx] = oneshot<std::string>();
  auto main = [&]() -> asio::awaitable<void> {
    auto first = co_await rx.wait_for(10ms);
    EXPECT_TRUE(std::holds_alternative<TimedOut>(first));
    // The timeout must not close the channel: send() still reports success and the same receiver
    // gets the value.
    EXPECT_TRUE(tx.send("after"));
    EXPECT_EQ(co_await rx.wait(), "after");
  };
  EXPECT_TRUE(rt.block_on(main()));
}

// Sends from plain threads race the timers: every wait ends exactly once, and a value that
// loses the race is still there for the next wait.
TEST(OneshotTest, SendsRacingTimeoutsLoseNothing) {
  Runtime rt(8);
  std::atomic<int> on_time = 0;
  std::atomic<int> late = 0;
  auto round = [&](int i) -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    // The delay and the limit below step differently through 0 to 1900 microseconds, so either may
    // win. For i = 1 the send sleeps 700 against a limit of 100; for i = 3 it sleeps 100 against
    // 300.
    const auto delay = std::chrono::microseconds(i * 7 % 20 * 100);
    rt.blocking().post([tx = std::move(tx), i, delay]() mutable {
      std::this_thread::sleep_for(delay);
      EXPECT_TRUE(tx.send(i));
    });
    auto result = co_await rx.wait_for(std::chrono::microseconds(i % 20 * 100));
    if (auto* value = std::get_if<0>(&result)) {
      EXPECT_EQ(*value, i);
      ++on_time;
    } else {
      EXPECT_TRUE(std::holds_alternative<TimedOut>(result));
      // The value is either still to come or has just missed the limit; this wait has no limit and
      // must get it in both cases.
      EXPECT_EQ(co_await rx.wait(), i);
      ++late;
    }
  };
  auto main = [&]() -> asio::awaitable<void> {
    test::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 400; ++i) group.spawn(round(i));
    co_await group.join();
  };
  ASSERT_TRUE(rt.block_on(main()));
  // How the rounds split between the two counters varies from run to run; only the sum is fixed.
  EXPECT_EQ(on_time + late, 400);
}

TEST(OneshotTest, PlainThreadWaitsForACoroutine) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<std::string>();
  auto [silent_tx, silent_rx] = oneshot<std::string>();
  // wait_blocking() holds up its whole thread, so it runs on a plain one and leaves the I/O
  // threads to main. Being declared after both channels, the thread is joined before they are
  // destroyed.
  std::jthread receiver([&] {
    EXPECT_EQ(rx.wait_blocking(), "from a coroutine");
    // Ends when main moves `silent_tx` into a local that goes out of scope without sending.
    EXPECT_EQ(silent_rx.wait_blocking(), std::nullopt);
  });
  auto main = [&]() -> asio::awaitable<void> {
    co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
    EXPECT_TRUE(tx.send("from a coroutine"));
    { auto gone = std::move(silent_tx); }
  };
  EXPECT_TRUE(rt.block_on(main()));
}

}  // namespace
}  // namespace zov::async
