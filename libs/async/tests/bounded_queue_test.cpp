/*
 * Exercises a bounded queue shared by coroutines and plain threads, each side using its own form
 * of push and pop. The tests cover order and capacity, exact delivery under load, draining after
 * close, release of parked waiters and timed pops. In the load test each consumer records what it
 * took and merges that into a Tally, which is read only after producers and consumers have
 * finished.
 */
#include "zov/async/bounded_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, KeepsOrderAndRefusesBeyondCapacity) {
  struct Case {
    std::size_t capacity;
    std::size_t effective;
  };
  // A capacity of 0 is raised to 1, so the queue can still hold an item.
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{0, 1}}) {
    SCOPED_TRACE(c.capacity);
    BoundedQueue<std::string> queue(c.capacity);
    EXPECT_EQ(queue.capacity(), c.effective);
    for (std::size_t i = 0; i < c.effective; ++i) {
      std::string value = "v" + std::to_string(i);
      EXPECT_TRUE(queue.try_push(value));
    }
    std::string extra = "extra";
    EXPECT_FALSE(queue.try_push(extra));
    // try_push takes the value by reference and must leave it intact when it refuses, so the
    // caller can try again.
    EXPECT_EQ(extra, "extra");
    EXPECT_EQ(queue.size(), c.effective);
    for (std::size_t i = 0; i < c.effective; ++i) EXPECT_EQ(queue.try_pop(), "v" + std::to_string(i));
    EXPECT_EQ(queue.try_pop(), std::nullopt);
    EXPECT_EQ(queue.size(), 0u);
  }
}

constexpr int kProducers = 8;  // half coroutines, half plain threads
constexpr int kConsumers = 8;  // likewise
constexpr int kPerProducer = 10'000;

struct Item {
  int producer;
  int seq;
};

// What the consumers saw. Each consumer sees a subsequence of the queue's order, so one
// producer's items must reach it in ascending order.
class Tally {
 public:
  class Consumer {
   public:
    explicit Consumer(Tally& tally) : tally_(tally) {}
    // Merges the results once, when the consumer ends, so that take() needs no lock and adds no
    // synchronisation that could hide a race in the queue.
    ~Consumer() {
      std::lock_guard lock(tally_.mu_);
      for (const auto& item : got_) tally_.seen_[item.producer].push_back(item.seq);
      tally_.ordered_ = tally_.ordered_ && ordered_;
    }
    void take(const Item& item) {
      // Gaps are fine, since other consumers take items too, but going back is not: 4 then 6
      // passes, and a later 5 from the same producer fails. Starting from -1 lets sequence number
      // 0 pass.
      ordered_ = ordered_ && item.seq > last_[item.producer];
      last_[item.producer] = item.seq;
      got_.push_back(item);
    }

   private:
    Tally& tally_;
    std::vector<int> last_ = std::vector<int>(kProducers, -1);
    std::vector<Item> got_;
    bool ordered_ = true;
  };

  // Takes no lock, as delivered() does not either: call them only after the consumers are
  // destroyed.
  bool ordered() const { return ordered_; }
  // Each producer's sequence numbers, sorted.
  std::vector<int> delivered(int producer) {
    auto list = seen_[producer];
    std::sort(list.begin(), list.end());
    return list;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> seen_ = std::vector<std::vector<int>>(kProducers);
  bool ordered_ = true;
};

TEST(BoundedQueueTest, ManyProducersAndConsumersDeliverEachItemOnceInProducerOrder) {
  Runtime rt(8);
  // Far smaller than the 80,000 items sent, so producers can meet a full queue and have to wait.
  BoundedQueue<Item> queue(64);
  Tally tally;
  auto coroutine_consumer = [&]() -> asio::awaitable<void> {
    Tally::Consumer consumer(tally);
    while (auto item = co_await queue.pop()) consumer.take(*item);
  };
  auto thread_consumer = [&] {
    Tally::Consumer consumer(tally);
    while (auto item = queue.pop_blocking()) consumer.take(*item);
  };
  auto coroutine_producer = [&](int producer) -> asio::awaitable<void> {
    for (int seq = 0; seq < kPerProducer; ++seq) EXPECT_TRUE(co_await queue.push({producer, seq}));
  };
  auto thread_producer = [&](int producer) {
    for (int seq = 0; seq < kPerProducer; ++seq) EXPECT_TRUE(queue.push_blocking({producer, seq}));
  };

  auto main = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::jthread> threads;
    test::TaskGroup consumers(executor);
    for (int c = 0; c < kConsumers / 2; ++c) {
      threads.emplace_back(thread_consumer);
      consumers.spawn(coroutine_consumer());
    }
    test::TaskGroup producers(executor);
    std::vector<std::jthread> thread_producers;
    for (int p = 0; p < kProducers / 2; ++p) {
      producers.spawn(coroutine_producer(p));
      // Coroutines are producers 0 to 3 and threads 4 to 7, so each number has one source and its
      // order can be checked.
      thread_producers.emplace_back(thread_producer, kProducers / 2 + p);
    }
    // The order of the steps down to the end matters. Closing before both kinds of producer are
    // done would make their pushes fail, and consumers stop only once the queue is closed and
    // drained, so they are joined after close(). Clearing a jthread vector joins its threads.
    co_await producers.join();
    thread_producers.clear();
    queue.close();
    co_await consumers.join();
    threads.clear();
  };
  ASSERT_TRUE(rt.block_on(main()));
  EXPECT_TRUE(tally.ordered());
  std::vector<int> all(kPerProducer);
  std::iota(all.begin(), all.end(), 0);
  // The delivered list is sorted, so equality with 0 to 9999 rules out both a lost item and a
  // duplicate.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(tally.delivered(p), all) << "producer " << p;
}

TEST(BoundedQueueTest, CloseDrainsWhatIsQueuedThenEnds) {
  Runtime rt(4);
  BoundedQueue<int> queue(4);
  auto main = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue.push(1));
    EXPECT_TRUE(co_await queue.push(2));
    queue.close();
    EXPECT_TRUE(queue.is_closed());
    // close() refuses new items through all three kinds of push, while the two already queued
    // still come out in order, whichever kind of pop asks. Only then do pops report the end with
    // nullopt.
    EXPECT_FALSE(co_await queue.push(3));
    EXPECT_FALSE(queue.push_blocking(3));
    int late = 3;
    EXPECT_FALSE(queue.try_push(late));
    EXPECT_EQ(co_await queue.pop(), 1);
    EXPECT_EQ(queue.pop_blocking(), 2);
    EXPECT_EQ(co_await queue.pop(), std::nullopt);
    EXPECT_EQ(queue.pop_blocking(), std::nullopt);
    EXPECT_EQ(queue.pop_blocking_for(10s), std::nullopt);
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(BoundedQueueTest, ClosingOrDestroyingReleasesEveryWaiter) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    // One I/O thread: after the yields every waiter spawned before them is parked.
    Runtime rt(1);
    // Two queues: consumers wait on an empty one, producers on a full one.
    auto empty = std::make_unique<BoundedQueue<int>>(2);
    // Filled to its capacity of 2 before the producers start, so each of their pushes has to park.
    auto full = std::make_unique<BoundedQueue<int>>(2);
    std::atomic<int> released = 0;
    auto consumer = [&](BoundedQueue<int>& q) -> asio::awaitable<void> {
      // Counts only waits that end without a value; a consumer handed an item would leave the
      // total short.
      if (!co_await q.pop()) ++released;
    };
    auto producer = [&](BoundedQueue<int>& q) -> asio::awaitable<void> {
      if (!co_await q.push(9)) ++released;
    };
    auto main = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await full->push(1));
      EXPECT_TRUE(co_await full->push(2));
      test::TaskGroup group(co_await asio::this_coro::executor);
      for (int i = 0; i < 5; ++i) group.spawn(consumer(*empty));
      for (int i = 0; i < 5; ++i) group.spawn(producer(*full));
      co_await test::yield();
      co_await test::yield();
      // Proves the waiters are still parked, so what ends them is the close or destruction below
      // and not an earlier return.
      EXPECT_EQ(group.finished(), 0u);
      // Closes from a thread outside the Runtime, so the waiters have to be woken across threads.
      // The immediate join keeps the captured references valid.
      std::jthread([&] {
        if (destroy) {
          empty.reset();
          full.reset();
        } else {
          empty->close();
          full->close();
        }
      }).join();
      co_await group.join();
    };
    ASSERT_TRUE(rt.block_on(main()));
    // Five consumers and five producers, each released once.
    EXPECT_EQ(released, 10);
  }
}

TEST(BoundedQueueTest, BlockingPopWithTimeout) {
  Runtime rt(2);
  BoundedQueue<int> queue(1);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.pop_blocking_for(50ms), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms);
  // A loose upper bound: it catches a wait that ignores its timeout without failing on a slow
  // machine.
  EXPECT_LT(waited, 5s);

  // The timed-out wait leaves nothing behind: the next value is queued, not handed to it.
  int value = 1;
  EXPECT_TRUE(queue.try_push(value));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.pop_blocking_for(50ms), 1);

  // A value pushed by a coroutine reaches a thread parked with a deadline.
  std::jthread waiter([&] { EXPECT_EQ(queue.pop_blocking_for(10s), 2); });
  auto main = [&]() -> asio::awaitable<void> {
    // Gives the thread time to park first, so that the push has to wake it.
    co_await asio::steady_timer(co_await asio::this_coro::executor, 20ms).async_wait(asio::use_awaitable);
    EXPECT_TRUE(co_await queue.push(2));
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(BoundedQueueTest, ABlockedThreadProducerIsLetInByACoroutineConsumer) {
  Runtime rt(4);
  BoundedQueue<int> queue(1);
  std::atomic<int> pushed = 0;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) {
      // With room for one item, the thread keeps blocking until the coroutine pops, so each side
      // has to wake the other over and over.
      EXPECT_TRUE(queue.push_blocking(i));
      ++pushed;
    }
  });
  auto main = [&]() -> asio::awaitable<int> {
    int sum = 0;
    // A missing value subtracts 1000, so it cannot go unnoticed in the sum; 0 to 99 adds up to
    // 4950.
    for (int i = 0; i < 100; ++i) sum += (co_await queue.pop()).value_or(-1000);
    co_return sum;
  };
  EXPECT_EQ(rt.block_on(main()), 4950);
  // The last item can be popped before the producer has counted it, so pushed is final only after
  // the join.
  producer.join();
  EXPECT_EQ(pushed, 100);
}

}  // namespace
}  // namespace zov::async
