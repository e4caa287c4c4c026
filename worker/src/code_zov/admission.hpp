#pragma once
// Domain admission: every call of the web server into the app takes a permit from one of two lanes
// (events and queries without waiting: a full lane is refused at once; socket connects and
// disconnects wait their turn, holding no thread), is submitted from the blocking pool, and waits a
// bounded time for the app's answer, which the future's done callback hands back: no thread waits
// for it. Calls that name one order (a socket's events) reach the app in the order they were
// admitted.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code_zov/python/interpreter.hpp"
#include "code_zov/values/service_value.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/keyed_locks.hpp"
#include "zov/async/oneshot.hpp"
#include "zov/async/semaphore.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

inline constexpr std::size_t kEventLanePermits = 64;
inline constexpr std::size_t kLifecycleLanePermits = 16;
inline constexpr std::chrono::duration<double> kDomainCallTimeout{120.0};

// What a call fails with when the app answers NotImplemented: it has no handler for the event.
inline constexpr std::string_view kUnhandledAnswer = "the app has no handler for it";
bool is_unhandled_answer(const Error& error);

enum class DomainLane {
  event,      // socket.io events; grammar, theme and icon queries
  lifecycle,  // socket.io connects and disconnects; the loop query
};

class DomainAdmission {
 public:
  explicit DomainAdmission(NativeWorkerModule native_worker,
                           std::chrono::duration<double> timeout = kDomainCallTimeout);

  // The app's answer to `payload` through native_worker.submit, or an error text. Calls naming the
  // same `order` are submitted one after another in the order admit was called; only the
  // submission waits for the one before, not the answer.
  asio::awaitable<Result<ServiceValue>> admit(ServiceValue payload, DomainLane lane,
                                              std::optional<std::string> order = std::nullopt);
  // The same, waiting its turn for a permit: for what must reach the app even when many arrive at
  // once (socket connects and disconnects).
  asio::awaitable<Result<ServiceValue>> admit_waiting(ServiceValue payload, DomainLane lane,
                                                      std::optional<std::string> order = std::nullopt);

 private:
  asio::awaitable<Result<ServiceValue>> call(ServiceValue payload, async::Permit permit,
                                             std::optional<std::string> order);

  NativeWorkerModule native_worker_;
  std::chrono::duration<double> timeout_;
  async::Semaphore event_lane_{kEventLanePermits};
  async::Semaphore lifecycle_lane_{kLifecycleLanePermits};
  async::KeyedLocks submit_turns_;
};

struct PendingDomainCall;

// The blocking job: submit, hand the turn on, and have the future's done callback send the answer
// (or the app's error) to `answer`. Gives the call to cancel after a time-out.
Result<std::weak_ptr<PendingDomainCall>> submit_domain_call(NativeWorkerModule native_worker, ServiceValue payload,
                                                            std::optional<async::KeyedLocks::Guard> turn,
                                                            async::OneshotSender<Result<ServiceValue>> answer);

}  // namespace zov::worker
