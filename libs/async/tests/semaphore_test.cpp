/*
 * Exercises Semaphore and the Permit that stands for one unit of it: the order of service, the
 * limit on holders, release from plain threads, and what waiters get when the semaphore is closed
 * or destroyed. A permit goes back when it is destroyed or assigned over, so scopes and reset()
 * calls decide when the next waiter is served. Tests that need a known queue first poll waiting()
 * through until_waiting().
 */
#include "zov/async/semaphore.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

// Yields until `semaphore` has `count` acquires queued.
asio::awaitable<void> until_waiting(const Semaphore& semaphore, std::size_t count) {
  while (semaphore.waiting() < count) co_await test::yield();
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  Runtime rt(4);
  Semaphore semaphore(1);
  std::mutex mu;
  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    // Destroyed after `lock`, so the id is recorded before the permit passes on. That makes
    // `order` the order of service even on four threads.
    auto permit = co_await semaphore.acquire();
    EXPECT_TRUE(permit);
    std::lock_guard lock(mu);
    order.push_back(id);
  };
  auto main = [&]() -> asio::awaitable<void> {
    // Takes the only permit, so that all the waiters have to queue.
    auto held = semaphore.try_acquire();
    test::TaskGroup group(co_await asio::this_coro::executor);
    for (int id = 0; id < 20; ++id) {
      group.spawn(waiter(id));
      // With four threads the order of spawning does not settle the order of arrival, so each
      // waiter must be seen in the queue before the next starts: after id 3, four are waiting.
      co_await until_waiting(semaphore, id + 1);
    }
    held.reset();
    co_await group.join();
  };
  ASSERT_TRUE(rt.block_on(main()));
  std::vector<int> expected;
  for (int id = 0; id < 20; ++id) expected.push_back(id);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(SemaphoreTest, AReleasedPermitGoesToTheQueueNotToABarger) {
  Runtime rt(4);
  Semaphore semaphore(1);
  Event let_go;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto permit = co_await semaphore.acquire();
    EXPECT_TRUE(permit);
    co_await let_go.wait();
  };
  auto main = [&]() -> asio::awaitable<void> {
    auto held = semaphore.try_acquire();
    test::TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(waiter());
    co_await until_waiting(semaphore, 1);
    held.reset();
    // Holds whether or not the waiter has resumed yet: the released permit is already promised to
    // it, and it keeps the permit until `let_go` is set.
    EXPECT_FALSE(semaphore.try_acquire());
    EXPECT_EQ(semaphore.available(), 0u);
    let_go.set();
    co_await group.join();
  };
  ASSERT_TRUE(rt.block_on(main()));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(SemaphoreTest, NeverMoreHoldersThanPermits) {
  struct Case {
    std::size_t permits;
    int tasks;
  };
  for (const Case c : {Case{1, 100}, Case{3, 300}, Case{16, 300}}) {
    SCOPED_TRACE(c.permits);
    Runtime rt(8);
    Semaphore semaphore(c.permits);
    std::atomic<std::size_t> holders = 0;
    std::atomic<std::size_t> most = 0;
    auto task = [&]() -> asio::awaitable<void> {
      for (int round = 0; round < 5; ++round) {
        auto permit = co_await semaphore.acquire();
        EXPECT_TRUE(permit);
        const std::size_t now = ++holders;
        std::size_t seen = most;
        // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`,
        // so with `now` at 2 and another task having stored 3 the loop ends without writing.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives up the thread while holding the permit, so that other tasks get a chance to
        // overlap with this one.
        co_await test::yield();
        // Must come before the permit is released at the end of the round; otherwise the next
        // holder could be counted alongside this one and push `most` past the limit.
        --holders;
      }
    };
    auto main = [&]() -> asio::awaitable<std::size_t> {
      test::TaskGroup group(co_await asio::this_coro::executor);
      for (int i = 0; i < c.tasks; ++i) group.spawn(task());
      co_await group.join();
      co_return group.finished();
    };
    EXPECT_EQ(rt.block_on(main()), static_cast<std::size_t>(c.tasks));
    EXPECT_LE(most, c.permits);
    EXPECT_EQ(semaphore.available(), c.permits);
    EXPECT_EQ(semaphore.waiting(), 0u);
  }
}

TEST(SemaphoreTest, PermitsDroppedOnPlainThreadsWakeCoroutines) {
  Runtime rt(4);
  Semaphore semaphore(4);
  auto main = [&]() -> asio::awaitable<int> {
    int acquired = 0;
    for (int round = 0; round < 50; ++round) {
      std::vector<Permit> held;
      // All four permits are free again at the start of a round, because those taken in the loop
      // below are temporaries that end with the if condition.
      for (int i = 0; i < 4; ++i) held.push_back(*co_await semaphore.acquire());
      // The permits move into the thread and are released there, while main is in acquire() or
      // about to call it.
      std::jthread dropper([held = std::move(held)]() mutable { held.clear(); });
      for (int i = 0; i < 4; ++i) {
        if (co_await semaphore.acquire()) ++acquired;
      }
    }
    co_return acquired;
  };
  // 50 rounds of four acquires each.
  EXPECT_EQ(rt.block_on(main()), 200);
}

TEST(SemaphoreTest, ClosingOrDestroyingAnswersWaitersWithNothing) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    Runtime rt(4);
    // With no permits at all, every acquire has to queue and can end only by the close or the
    // destruction.
    auto semaphore = std::make_unique<Semaphore>(0);
    std::atomic<int> refused = 0;
    auto waiter = [&](Semaphore& s) -> asio::awaitable<void> {
      if (!co_await s.acquire()) ++refused;
    };
    auto main = [&]() -> asio::awaitable<void> {
      test::TaskGroup group(co_await asio::this_coro::executor);
      for (int i = 0; i < 10; ++i) group.spawn(waiter(*semaphore));
      co_await until_waiting(*semaphore, 10);
      std::jthread([&] {
        if (destroy) {
          semaphore.reset();
        } else {
          semaphore->close();
        }
      }).join();
      co_await group.join();
      // A closed semaphore still answers, and must refuse newcomers without queueing them; after
      // destruction the pointer is null and there is nothing to ask.
      if (!destroy) {
        EXPECT_FALSE(co_await semaphore->acquire());
        EXPECT_FALSE(semaphore->try_acquire());
      }
    };
    ASSERT_TRUE(rt.block_on(main()));
    EXPECT_EQ(refused, 10);
  }
}

TEST(SemaphoreTest, APermitMayOutliveItsSemaphore) {
  auto semaphore = std::make_unique<Semaphore>(2);
  auto permit = semaphore->try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_EQ(semaphore->available(), 1u);
  semaphore.reset();
  // Releases into a semaphore that is already gone; the test passes by getting through this.
  permit.reset();
}

TEST(SemaphoreTest, MovingAPermitKeepsOneRelease) {
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire());
  Permit moved = std::move(*first);
  // The optional still holds the Permit that was moved from; destroying it must give nothing back,
  // so the count stays at 0.
  first.reset();
  EXPECT_EQ(semaphore.available(), 0u);
  moved = std::move(*second);  // gives back the permit `moved` held
  EXPECT_EQ(semaphore.available(), 1u);
  // Emptied by the move above, so the count stays at 1; only the end of `gone` brings it to 2.
  second.reset();
  EXPECT_EQ(semaphore.available(), 1u);
  { Permit gone = std::move(moved); }
  EXPECT_EQ(semaphore.available(), 2u);
}

}  // namespace
}  // namespace zov::async
