#pragma once
// The process's async runtime: one io_context run by N threads, plus the blocking pool.

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "zov/async/asio.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/async/detail/exception.hpp"
#include "zov/core/error.hpp"

namespace zov::async {

// Anything a task may still be waiting on (an Event, a queue...) must go before the Runtime:
// its waiters post to the Runtime's io_context.
class Runtime {
 public:
  // io_threads 0: one per processor. The blocking pool becomes the process default.
  explicit Runtime(unsigned io_threads = 0, std::size_t max_blocking_threads = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  unsigned io_threads() const { return io_threads_; }

  // Runs `main` on the io_context with io_threads threads, the caller being one of them, until
  // it completes; then stops the context, which ends every other task, and returns main's value.
  // An exception escaping main comes back as Error("task failed: <what>").
  template <class T>
  Result<T> block_on(asio::awaitable<T> main) {
    std::optional<Result<T>> out;
    asio::co_spawn(context_, finish(std::move(main), out), asio::detached);
    run();
    if (!out) return fail("task failed: the runtime stopped before it completed");
    return std::move(*out);
  }

 private:
  template <class T>
  asio::awaitable<void> finish(asio::awaitable<T> main, std::optional<Result<T>>& out) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(main);
        out.emplace();
      } else {
        out.emplace(co_await std::move(main));
      }
    } catch (...) {
      out.emplace(fail("task failed: " + detail::exception_message(std::current_exception())));
    }
    context_.stop();
  }

  // Runs the context on io_threads threads until it stops or runs out of work.
  void run();

  const unsigned io_threads_;
  asio::io_context context_;
  // Declared after the context: its remaining jobs may still post completions there.
  BlockingPool blocking_;
  BlockingPool* previous_pool_;
};

}  // namespace zov::async
