#pragma once
// Threads of their own for HTTP connections: one single-threaded io_context each, so that a
// connection's reads, writes and timers never wait for a lock another thread holds, and no strand
// is needed to keep a connection's work in order.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"

namespace zov::http {

// One per execution context that serve() runs on. The threads run while at least one serve() uses
// them; after the last one returns they stop, and what the contexts still hold (connections taken
// over by another protocol) waits there until the owning context is destroyed, which destroys it.
class ConnectionThreads : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ConnectionThreads(asio::execution_context& owner);
  ~ConnectionThreads() override;

  // Counts a user and starts the threads if they are not running; `threads` is used the first time.
  void acquire(unsigned threads);
  // The last user stops the threads and waits for them.
  void release();
  // A connection's place on its thread, counted while it is held.
  class Seat {
   public:
    Seat() = default;
    explicit Seat(std::shared_ptr<std::atomic<unsigned>> count) : count_(std::move(count)) {
      count_->fetch_add(1, std::memory_order_relaxed);
    }
    Seat(Seat&&) noexcept = default;
    Seat& operator=(Seat&& other) noexcept {
      std::swap(count_, other.count_);
      return *this;
    }
    ~Seat() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<std::atomic<unsigned>> count_;
  };
  // Where the next listener is accepted on, and a stream dealt out by executor_for_stream, round robin.
  asio::any_io_executor next();
  // Where a new connection runs: the first thread holding fewer than a few connections, else the one
  // holding fewest. Dealt out round robin, every thread held one or two connections and slept and
  // was woken for almost every request; a thread holding several is woken once for the requests
  // that came while it slept.
  std::pair<asio::any_io_executor, Seat> place();

 private:
  struct Context;
  void shutdown() override;
  void stop_threads();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  unsigned users_ = 0;
};

}  // namespace zov::http
