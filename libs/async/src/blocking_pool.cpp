/*
 * Runs posted jobs on threads that are started on demand, up to a limit, and end after sitting
 * idle for the timeout. Posting queues a job and wakes or starts a worker; one mutex guards the
 * queue, the idle count and both thread lists. An ending worker moves its own handle to the
 * retired list, which the next post or the destructor joins.
 */
#include "zov/async/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "zov/core/log.hpp"

namespace zov::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  exited_.wait(lock, [&] { return threads_.empty(); });
  auto done = std::move(retired_);
  lock.unlock();
  for (auto& thread : done) thread.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // A notified worker counts as idle until it reacquires the lock, so the backlog is compared
    // too: with one idle worker, a second quick post sees 1 < 2 and starts a thread.
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
    } else if (threads_.size() < max_threads_) {
      // The new thread needs the lock before it can touch its own entry.
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread([this, self] { work(self); });
      } catch (const std::system_error& e) {
        threads_.erase(self);
        log::error("async", "cannot start a blocking thread", {{"error", e.what()}, {"threads", threads_.size()}});
      }
    }
    done.swap(retired_);
  }
  for (auto& thread : done) thread.join();
}

bool BlockingPool::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  // A finishing worker notifies before raising idle_, but holds the lock until it waits again, so
  // this check sees the updated count.
  return settled_.wait_for(lock, limit, [&] { return jobs_.empty() && idle_ == threads_.size(); });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      // Checked only with the queue empty, so jobs queued before shutdown still run.
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      log::warn("async", "blocking job failed", {{"error", detail::exception_message(std::current_exception())}});
    }
    job = nullptr;  // its captures may post again: drop them outside the lock
    lock.lock();
    settled_.notify_all();
  }
  // Splicing keeps `self` valid; a thread cannot join itself.
  retired_.splice(retired_.end(), threads_, self);
  exited_.notify_all();
}

namespace {
std::atomic<BlockingPool*> current_pool{nullptr};
}

namespace detail {
BlockingPool* install_default_blocking_pool(BlockingPool* pool) { return current_pool.exchange(pool); }

void uninstall_default_blocking_pool(BlockingPool* pool, BlockingPool* previous) {
  // Does nothing if another pool was installed since, so out-of-order removal leaves the newer one
  // current.
  current_pool.compare_exchange_strong(pool, previous);
}
}  // namespace detail

BlockingPool& default_blocking_pool() {
  if (auto* pool = current_pool.load()) return *pool;
  static BlockingPool fallback(512);
  return fallback;
}

}  // namespace zov::async
