/*
 * Exercises the blocking pool both through a Runtime, where coroutines await results, and as a
 * bare BlockingPool fed with post(). The awaited tests check how return values, errors and
 * exceptions come back and which threads the work runs on. The bare-pool tests force a known
 * overlap with a Gate or a condition variable, then check growth, retirement, idleness and
 * shutdown. Waits on other threads mostly carry a deadline, so a broken pool fails an expectation
 * rather than hanging.
 */
#include "zov/async/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

using namespace std::chrono_literals;

// run() flattens: a function that already returns a Result keeps that type, and a returned
// reference is stored as a value. run_task() adds its own Result layer on top, which is why the
// last line nests two.
static_assert(std::is_same_v<BlockingResult<int (*)()>, Result<int>>);
static_assert(std::is_same_v<BlockingResult<void (*)()>, Result<void>>);
static_assert(std::is_same_v<BlockingResult<Result<int> (*)()>, Result<int>>);
static_assert(std::is_same_v<BlockingResult<const std::string& (*)()>, Result<std::string>>);
static_assert(std::is_same_v<TaskResult<int (*)()>, Result<int>>);
static_assert(std::is_same_v<TaskResult<void (*)()>, Result<void>>);
static_assert(std::is_same_v<TaskResult<Result<int> (*)()>, Result<Result<int>>>);

// Blocks until `count` arrivals, or gives up after a generous while.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    // The count may drop below zero if more callers arrive than expected, so the test is <= 0.
    // With a count of 4, the first three arrivals sleep and the fourth wakes them all.
    if (--left_ <= 0) all_.notify_all();
    // The predicate is checked before sleeping, so the last arrival returns true without needing a
    // notification. False means the time ran out with someone still missing.
    return all_.wait_for(lock, 10s, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int left_;
};

// Not derived from std::exception, so it has no message to report and must come back as "unknown
// exception".
struct Boom {};

TEST(BlockingPoolTest, RunGivesTheResultOrTheFailure) {
  Runtime rt(2);
  auto main = [&]() -> asio::awaitable<void> {
    auto& pool = rt.blocking();
    EXPECT_EQ(co_await pool.run([] { return 42; }), 42);
    EXPECT_TRUE(co_await pool.run([] {}));
    EXPECT_EQ(co_await pool.run([]() -> Result<int> { return 7; }), 7);
    EXPECT_EQ(co_await pool.run([]() -> Result<int> { return fail("no file"); }), fail("no file"));
    EXPECT_EQ(co_await pool.run([]() -> int { throw std::runtime_error("boom"); }),
              fail("blocking task failed: boom"));
    EXPECT_EQ(co_await pool.run([] { throw Boom{}; }), fail("blocking task failed: unknown exception"));
    auto owned = std::make_unique<std::string>("move-only");
    // The argument can only be moved, so this fails to compile if the pool copies arguments on the
    // way to the function.
    EXPECT_EQ(co_await pool.run([](std::unique_ptr<std::string> text) { return *text; }, std::move(owned)),
              "move-only");
    EXPECT_EQ(co_await pool.run(std::plus<>(), 40, 2), 42);
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(BlockingPoolTest, RunTaskKeepsTheFunctionsErrorApartFromTheTasks) {
  Runtime rt(2);
  auto main = [&]() -> asio::awaitable<void> {
    auto& pool = rt.blocking();
    auto found = co_await pool.run_task([]() -> Result<int> { return 7; });
    EXPECT_TRUE(found && *found == 7);
    auto missing = co_await pool.run_task([]() -> Result<int> { return fail("no file"); });
    EXPECT_TRUE(missing);  // the task ran: the error is the function's
    // The outer Result holds a value here, so value_or yields the function's own error; had the
    // task itself failed, the fallback 0 would show up and the comparison would fail.
    EXPECT_EQ(missing.value_or(Result<int>(0)), fail("no file"));
    auto threw = co_await pool.run_task([]() -> Result<int> { throw std::runtime_error("boom"); });
    EXPECT_EQ(threw, fail("blocking task failed: boom"));
    EXPECT_EQ(co_await pool.run_task([] { return 42; }), 42);
    EXPECT_TRUE(co_await pool.run_task([] {}));
    auto closed = co_await spawn_blocking_task([]() -> Result<void> { return fail("closed"); });
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed.value_or(Result<void>()), fail("closed"));
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(BlockingPoolTest, WorkRunsOffTheIoThreadsAndTheCallerResumesOnThem) {
  Runtime rt(4);
  auto main = [&]() -> asio::awaitable<void> {
    auto io = rt.context().get_executor();
    for (int i = 0; i < 50; ++i) {
      // The lambda runs on a pool thread and asks the I/O executor whether that thread is one of
      // its own. The check after the await asks the same of the resumed coroutine.
      const bool on_io = (co_await spawn_blocking([&] { return io.running_in_this_thread(); })).value();
      EXPECT_FALSE(on_io);
      EXPECT_TRUE(io.running_in_this_thread());
    }
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(BlockingPoolTest, GrowsOnDemandUpToItsLimit) {
  struct Case {
    std::size_t max_threads;
    int jobs;
  };
  // The cases cover jobs queueing behind a single thread, more jobs than threads, and exactly one
  // job per thread.
  for (const Case c : {Case{1, 4}, Case{4, 16}, Case{8, 8}}) {
    SCOPED_TRACE(c.max_threads);
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<int> done = 0;
    // Declared outside the pool's scope, like the counters, because the jobs use them by reference
    // until the pool's destructor has finished.
    Gate all_limit(static_cast<int>(c.max_threads));
    {
      BlockingPool pool(c.max_threads);
      for (int i = 0; i < c.jobs; ++i) {
        pool.post([&, i] {
          const int now = ++running;
          int seen = most;
          // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
          // either when this job's number is stored or when another job has stored one at least as
          // large.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // The first max_threads jobs only finish together, so the pool must run that many at once.
          if (i < static_cast<int>(c.max_threads)) {
            EXPECT_TRUE(all_limit.arrive_and_wait());
          }
          --running;
          ++done;
        });
      }
      EXPECT_LE(pool.thread_count(), c.max_threads);
    }
    EXPECT_EQ(done, c.jobs);
    // The gate proves the limit was reached, and equality proves it was not passed: for {4, 16},
    // four jobs must overlap and a fifth never may.
    EXPECT_EQ(most, static_cast<int>(c.max_threads));
  }
}

TEST(BlockingPoolTest, DestructionFinishesEveryPostedJob) {
  std::atomic<int> done = 0;
  {
    BlockingPool pool(2);
    // Twenty jobs of 5 ms on two threads leave most of them still queued when the scope ends, so
    // the destructor has to run the queue down and not just finish the jobs in progress.
    for (int i = 0; i < 20; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 20);
}

TEST(BlockingPoolTest, IdleThreadsRetire) {
  BlockingPool pool(4, 50ms);
  Gate together(4);
  // No job can return until the fourth arrives, so one thread cannot serve two of them and the
  // pool has to start four.
  for (int i = 0; i < 4; ++i) pool.post([&] { together.arrive_and_wait(); });
  EXPECT_EQ(pool.thread_count(), 4u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // And it comes back to work.
  std::atomic<bool> ran = false;
  pool.post([&] { ran = true; });
  const auto again = std::chrono::steady_clock::now() + 5s;
  while (!ran && std::chrono::steady_clock::now() < again) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(BlockingPoolTest, WaitIdleEndsWhenTheLastJobDoesOrAtItsLimit) {
  BlockingPool pool(2);
  // An idle pool succeeds even with no time to wait.
  EXPECT_TRUE(pool.wait_idle(0ms));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Three jobs on two threads: two block and the third stays queued, so wait_idle has to account
  // for queued work as well as running work.
  for (int i = 0; i < 3; ++i) {
    pool.post([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  EXPECT_FALSE(pool.wait_idle(50ms));
  {
    // The flag changes under the mutex so that a job cannot test it, miss the notification and
    // then sleep for good.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.wait_idle(10s));
}

TEST(BlockingPoolTest, AThrowingPostedJobDoesNotStopThePool) {
  // With a single thread, the second job has to get past the failure of the first.
  BlockingPool pool(1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran = false;
  pool.post([&] { ran = true; });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(BlockingPoolTest, SpawnBlockingUsesTheRuntimesPool) {
  {
    Runtime rt(2, 3);
    EXPECT_EQ(&default_blocking_pool(), &rt.blocking());
    {
      // Runtimes nest like a stack: the inner one takes over the default pool, and its destructor
      // hands it back to the outer one.
      Runtime inner(1, 1);
      EXPECT_EQ(&default_blocking_pool(), &inner.blocking());
    }
    EXPECT_EQ(&default_blocking_pool(), &rt.blocking());
  }
  // Without a Runtime there is still a pool to use.
  asio::io_context context;
  // Empty until the coroutine finishes, so a task that never completed would not compare equal to
  // 5.
  std::optional<Result<int>> out;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { out = co_await spawn_blocking([] { return 5; }); }, asio::detached);
  context.run();
  EXPECT_EQ(out, 5);
  // Tells the fallback pool apart from the Runtime pools above, which were limited to 3 and 1.
  EXPECT_EQ(default_blocking_pool().max_threads(), 512u);
}

}  // namespace
}  // namespace zov::async
