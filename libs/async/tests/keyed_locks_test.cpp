/*
 * Checks that KeyedLocks gives a key to one holder at a time in order of arrival, lets other keys
 * go ahead, and forgets a key with its last user. Coroutines take a guard from lock() and give the
 * key back when the guard is destroyed, while size() and users() show the table from outside.
 */
#include "zov/async/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support.hpp"
#include "zov/async/event.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

TEST(KeyedLocksTest, OneKeyOneHolderInArrivalOrderOtherKeysAlongside) {
  Runtime rt(1);  // one thread: each spawned task parks before the next is spawned
  KeyedLocks locks;
  std::mutex mu;
  std::vector<std::string> order;
  Event release_a;
  // The strings are taken by value because the coroutine still needs them after the temporaries
  // made for the call are gone.
  auto holder = [&](std::string key, std::string name, Event* until) -> asio::awaitable<void> {
    auto guard = co_await locks.lock(key);
    {
      std::lock_guard lock(mu);
      order.push_back(name);
    }
    // The guard lives to the end of the coroutine, so the key stays locked across this wait; with
    // a null `until` it is given back at once.
    if (until) co_await until->wait();
  };
  auto main = [&]() -> asio::awaitable<void> {
    test::TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(holder("a", "a1", &release_a));
    co_await test::yield();
    for (int i = 2; i <= 5; ++i) {
      group.spawn(holder("a", "a" + std::to_string(i), nullptr));
      co_await test::yield();
    }
    // Another key goes ahead while "a" is held.
    group.spawn(holder("b", "b1", nullptr));
    while (group.finished() < 1) co_await test::yield();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
    }
    EXPECT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks.users("a"), 5u);  // its holder and four waiters
    EXPECT_EQ(locks.users("b"), 0u);
    release_a.set();
    co_await group.join();
  };
  ASSERT_TRUE(rt.block_on(main()));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3", "a4", "a5"}));
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocksTest, EveryKeyLeavesTheTableWithItsLastUser) {
  Runtime rt(4);
  KeyedLocks locks;
  auto main = [&]() -> asio::awaitable<void> {
    test::TaskGroup group(co_await asio::this_coro::executor);
    // The remainder gives every key two users: 7 and 50'007 both make "key-7". The second may
    // share the first one's entry or come after it has been removed.
    for (int i = 0; i < 100'000; ++i) {
      auto use = [&locks](std::string key) -> asio::awaitable<void> { auto guard = co_await locks.lock(key); };
      group.spawn(use("key-" + std::to_string(i % 50'000)));
    }
    co_await group.join();
  };
  ASSERT_TRUE(rt.block_on(main()));
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocksTest, AGuardMayOutliveItsTableAndMovesItsLock) {
  Runtime rt(2);
  auto main = [&]() -> asio::awaitable<void> {
    // Declared outside the inner block, so the guard is still held when `locks` is destroyed and
    // is released only by the reset() after it.
    std::optional<KeyedLocks::Guard> kept;
    {
      KeyedLocks locks;
      auto first = co_await locks.lock("k");
      auto moved = std::move(first);
      // `first` is still in scope but moved from; the move neither adds an entry nor releases the
      // lock.
      EXPECT_EQ(locks.size(), 1u);
      kept.emplace(std::move(moved));
    }
    kept.reset();
  };
  ASSERT_TRUE(rt.block_on(main()));
}

}  // namespace
}  // namespace zov::async
