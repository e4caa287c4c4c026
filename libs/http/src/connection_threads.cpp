#include "connection_threads.hpp"

#include <algorithm>
#include <exception>
#include <future>

#include "server_state.hpp"
#include "single_thread_loop.hpp"
#include "zov/async/detail/exception.hpp"
#include "zov/core/log.hpp"
#include "zov/http/takeover.hpp"

namespace zov::http {

asio::execution_context::id ConnectionThreads::id;

namespace {

// Marks a connection thread's context with the threads it is one of.
class OwningThreads final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit OwningThreads(asio::execution_context& context) : service(context) {}
  ConnectionThreads* threads = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

// io_context keeps shutting down (destroying what is queued) and destroying its services to
// itself; both are needed apart, so that every context drops its handlers before any is destroyed.
struct ConnectionThreads::Context : asio::io_context {
  explicit Context(ConnectionThreads& threads) : asio::io_context(1) {
    mark_single_thread_loop(*this);
    asio::use_service<OwningThreads>(*this).threads = &threads;
  }
  using asio::io_context::destroy;
  using asio::io_context::shutdown;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<std::atomic<unsigned>> connections = std::make_shared<std::atomic<unsigned>>(0);
};

ConnectionThreads::ConnectionThreads(asio::execution_context& owner) : asio::execution_context::service(owner) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::acquire(unsigned threads) {
  std::lock_guard lock(mutex_);
  if (users_++ > 0) return;
  if (contexts_.empty()) {
    const unsigned count = threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>(*this));
  }
  for (auto& context : contexts_) {
    context->restart();
    context->work.emplace(context->get_executor());
    threads_.emplace_back([&io = *context] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A handler's exception must not end the thread: log it and go on.
          log::error(kLogTarget, "connection thread task failed",
                     {{"error", async::detail::exception_message(std::current_exception())}});
        }
      }
    });
  }
}

void ConnectionThreads::release() {
  std::lock_guard lock(mutex_);
  if (users_ == 0 || --users_ > 0) return;
  stop_threads();
}

asio::any_io_executor ConnectionThreads::next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

std::pair<asio::any_io_executor, ConnectionThreads::Seat> ConnectionThreads::place() {
  // Under wrk, 4 halved the context switches per request at 32 connections; with 8, all of 8
  // connections shared one thread, which could not keep up with them.
  static constexpr unsigned kGathered = 4;
  Context* fewest = nullptr;
  for (auto& context : contexts_) {
    const unsigned held = context->connections->load(std::memory_order_relaxed);
    if (held < kGathered) return {context->get_executor(), Seat(context->connections)};
    if (!fewest || held < fewest->connections->load(std::memory_order_relaxed)) fewest = context.get();
  }
  return {fewest->get_executor(), Seat(fewest->connections)};
}

asio::any_io_executor executor_for_stream(const asio::any_io_executor& current) {
  auto& context = asio::query(current, asio::execution::context);
  if (!asio::has_service<OwningThreads>(context)) return current;
  return asio::use_service<OwningThreads>(context).threads->next();
}

void ConnectionThreads::stop_threads() {
  // What was posted before now (an abort's closing of its connections) runs before the threads stop.
  std::vector<std::future<void>> drained;
  for (auto& context : contexts_) {
    auto done = std::make_shared<std::promise<void>>();
    drained.push_back(done->get_future());
    asio::post(*context, [done] { done->set_value(); });
  }
  for (auto& future : drained) future.wait();
  for (auto& context : contexts_) {
    context->work.reset();
    context->stop();
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void ConnectionThreads::shutdown() {
  std::lock_guard lock(mutex_);
  if (!threads_.empty()) stop_threads();
  users_ = 0;
  for (auto& context : contexts_) context->shutdown();
  for (auto& context : contexts_) context->destroy();
  contexts_.clear();
}

}  // namespace zov::http
