/*
 * Runs an io_context on a fixed number of threads and installs its own blocking pool as the
 * default, putting the previous one back on destruction. An exception from a handler is logged and
 * its thread re-enters the context.
 */
#include "zov/async/runtime.hpp"

#include <thread>
#include <vector>

#include "zov/core/log.hpp"

namespace zov::async {

namespace {

unsigned resolve_threads(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

// An exception escaping a handler must not end the thread (or the process): log it and go on.
void run_thread(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log::error("async", "task failed", {{"error", detail::exception_message(std::current_exception())}});
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned io_threads, std::size_t max_blocking_threads)
    : io_threads_(resolve_threads(io_threads)),
      context_(static_cast<int>(io_threads_)),
      blocking_(max_blocking_threads),
      previous_pool_(detail::install_default_blocking_pool(&blocking_)) {}

Runtime::~Runtime() { detail::uninstall_default_blocking_pool(&blocking_, previous_pool_); }

void Runtime::run() {
  // A context that ran out of work stays stopped, and running it again would return at once.
  context_.restart();
  std::vector<std::thread> others;
  // The count is at least 1, so this cannot wrap; 4 threads means 3 started here plus the caller.
  others.reserve(io_threads_ - 1);
  for (unsigned i = 1; i < io_threads_; ++i) others.emplace_back([this] { run_thread(context_); });
  run_thread(context_);
  for (auto& thread : others) thread.join();
}

}  // namespace zov::async
