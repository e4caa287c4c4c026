#pragma once
// Event loops that one thread runs (the connection threads). Work on such a loop needs no strand,
// and work that belongs to another object of the same loop can run inline instead of being handed
// over to that object's executor and back.

#include "zov/async/asio.hpp"

namespace zov::http {

// Its presence in an execution context marks the context as run by one thread.
class SingleThreadLoop final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit SingleThreadLoop(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

inline void mark_single_thread_loop(asio::execution_context& context) { asio::make_service<SingleThreadLoop>(context); }

inline bool is_single_thread_loop(const asio::any_io_executor& executor) {
  return asio::has_service<SingleThreadLoop>(asio::query(executor, asio::execution::context));
}

// Whether work meant for `target` may run right here, on `current`: both are of one such loop.
inline bool runs_inline(const asio::any_io_executor& current, const asio::any_io_executor& target) {
  auto& context = asio::query(current, asio::execution::context);
  return &context == &asio::query(target, asio::execution::context) && asio::has_service<SingleThreadLoop>(context);
}

}  // namespace zov::http
