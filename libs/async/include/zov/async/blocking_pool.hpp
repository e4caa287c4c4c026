#pragma once
// Threads for work that must not run on an I/O thread: libgit2, directory walks, big reads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

#include "zov/async/asio.hpp"
#include "zov/async/detail/exception.hpp"
#include "zov/async/detail/waiter.hpp"
#include "zov/core/error.hpp"

namespace zov::async {

namespace detail {
template <class U>
struct AsResult {
  using type = Result<U>;
};
template <class U>
struct AsResult<Result<U>> {
  using type = Result<U>;
};
}  // namespace detail

// What awaiting `run(f, args...)` gives: f's value as a Result, never a Result of a Result.
template <class F, class... Args>
using BlockingResult = typename detail::AsResult<std::remove_cvref_t<std::invoke_result_t<F, Args...>>>::type;

// What awaiting `run_task(f, args...)` gives: the task's own outcome around f's value as f gave it,
// so a Result of f stays one inside.
template <class F, class... Args>
using TaskResult = Result<std::remove_cvref_t<std::invoke_result_t<F, Args...>>>;

class BlockingPool {
 public:
  // A thread idle for `idle_timeout` leaves; the next busy moment starts a new one.
  explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Runs every job already posted, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f(args...) on a pool thread and resumes the caller on its own executor with the result.
  // A thrown exception becomes Error("blocking task failed: <what>").
  // Pass what the job needs as args rather than as lambda captures: g++ 12 destroys a capturing
  // lambda temporary twice when it shares a full-expression with co_await.
  template <class F, class... Args>
  asio::awaitable<BlockingResult<F, Args...>> run(F f, Args... args) {
    return submit<BlockingResult<F, Args...>, false>(std::bind_front(std::move(f), std::move(args)...));
  }

  // As run, but f's own error stays apart from the task's: the outer Result fails only when the
  // task itself failed (f threw), the value is what f returned.
  template <class F, class... Args>
  asio::awaitable<TaskResult<F, Args...>> run_task(F f, Args... args) {
    return submit<TaskResult<F, Args...>, true>(std::bind_front(std::move(f), std::move(args)...));
  }

  // Fire and forget; an exception thrown by the job is logged.
  void post(std::move_only_function<void()> job);

  // Waits until no job is queued or running, at most `limit`; whether that happened. For an exit
  // that may abandon jobs still running after a bounded wait.
  bool wait_idle(std::chrono::steady_clock::duration limit);

  std::size_t max_threads() const { return max_threads_; }
  // Threads alive now, busy or idle.
  std::size_t thread_count() const;

 private:
  template <class R, bool kept, class Job>
  asio::awaitable<R> submit(Job job) {
    return detail::suspend<R>([this, job = std::move(job)](auto done) mutable {
      post([job = std::move(job), done = std::move(done)]() mutable { std::move(done)(call<R, kept>(job)); });
    });
  }

  // `kept`: f's value is R's value as it is, a Result included.
  template <class R, bool kept, class Job>
  static R call(Job& job) noexcept {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Job>>) {
        std::move(job)();
        return {};
      } else if constexpr (kept) {
        return R(std::in_place, std::move(job)());
      } else {
        return R(std::move(job)());
      }
    } catch (...) {
      return fail("blocking task failed: " + detail::exception_message(std::current_exception()));
    }
  }

  void work(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable wake_;    // a job was queued, or the pool is stopping
  std::condition_variable exited_;  // a thread left
  std::condition_variable settled_;  // a job finished
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> retired_;  // left on idleness; joined by the next post or the destructor
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The blocking pool of the current Runtime (the most recently constructed one still alive);
// without a Runtime, a process-wide pool of 512 threads created on first use.
BlockingPool& default_blocking_pool();

// Runs f(args...) on the default blocking pool; see BlockingPool::run.
template <class F, class... Args>
asio::awaitable<BlockingResult<F, Args...>> spawn_blocking(F f, Args... args) {
  return default_blocking_pool().run(std::move(f), std::move(args)...);
}

// Runs f(args...) on the default blocking pool, its own error apart; see BlockingPool::run_task.
template <class F, class... Args>
asio::awaitable<TaskResult<F, Args...>> spawn_blocking_task(F f, Args... args) {
  return default_blocking_pool().run_task(std::move(f), std::move(args)...);
}

namespace detail {
// Runtime's constructor makes its pool the default; its destructor puts back the previous one.
BlockingPool* install_default_blocking_pool(BlockingPool* pool);
void uninstall_default_blocking_pool(BlockingPool* pool, BlockingPool* previous);
}  // namespace detail

}  // namespace zov::async
