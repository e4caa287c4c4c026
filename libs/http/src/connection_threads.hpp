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
  // Where the next listener is accepted on, round robin.
  asio::any_io_executor next();
  // Where the next connection runs: connections are dealt out in fours, so that a thread serves
  // connections opened together. Dealt out one by one, every thread held one or two of them and
  // slept and was woken for almost every request; a thread holding several is woken once for the
  // requests that came while it slept.
  asio::any_io_executor place();

 private:
  struct Context;
  void shutdown() override;
  void stop_threads();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> placed_{0};
  unsigned users_ = 0;
};

}  // namespace zov::http
