#pragma once
// How the primitives park their waiters. A coroutine is resumed by posting its stored handler
// to the handler's own executor; a plain thread sleeps on its own condition variable.

#include <condition_variable>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "zov/async/asio.hpp"

namespace zov::async::detail {

// The completion handler of a suspended coroutine. It keeps the coroutine's executor busy
// while parked, as any pending Asio operation does. Completing only posts, so it is safe
// under the owner's lock and never runs the coroutine on the completing thread.
template <class... Args>
class Completion {
 public:
  template <class Handler>
  explicit Completion(Handler handler) : resume_(bind(std::move(handler))) {}

  void operator()(Args... args) && {
    auto resume = std::move(resume_);
    resume(std::move(args)...);
  }

 private:
  template <class Handler>
  static auto bind(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    return [work = std::move(work), handler = std::move(handler)](Args... args) mutable {
      asio::post(work, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
      });
    };
  }

  std::move_only_function<void(Args...)> resume_;
};

// Suspends the calling coroutine and hands its completion to `park`, which runs under no lock
// of ours and must either store the completion or complete it at once.
// Inside a coroutine, name a `park` that captures anything with a destructor before passing it:
// g++ 12 destroys a lambda temporary twice when it shares a full-expression with co_await.
template <class... Args, class Park>
auto suspend(Park park) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Args...)>(
      [park = std::move(park)](auto handler) mutable { park(Completion<Args...>(std::move(handler))); },
      asio::use_awaitable);
}

// A plain thread blocked on its owner's mutex until a result is handed to it.
template <class R>
struct Parked {
  std::condition_variable ready;
  std::optional<R> result;
};

// One entry of a wait queue: a suspended coroutine or a parked thread.
template <class R>
class Waiter {
 public:
  explicit Waiter(Completion<R> completion) : who_(std::move(completion)) {}
  explicit Waiter(Parked<R>& parked) : who_(&parked) {}

  bool is(const Parked<R>& parked) const {
    auto* p = std::get_if<Parked<R>*>(&who_);
    return p != nullptr && *p == &parked;
  }

  // Called under the owner's lock, which a parked thread needs before it can look.
  void complete(R result) && {
    if (auto* completion = std::get_if<Completion<R>>(&who_)) {
      std::move(*completion)(std::move(result));
      return;
    }
    auto* parked = std::get<Parked<R>*>(who_);
    parked->result.emplace(std::move(result));
    parked->ready.notify_one();
  }

 private:
  std::variant<Completion<R>, Parked<R>*> who_;
};

}  // namespace zov::async::detail
