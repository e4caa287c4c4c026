#pragma once
// Domain admission: every call of the web server into the app takes a permit from one of two lanes
// without waiting (a full lane is refused at once), runs on the blocking pool, and waits a bounded
// time for the app's answer.

#include <chrono>

#include "code_zov/python/interpreter.hpp"
#include "code_zov/values/service_value.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/semaphore.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

inline constexpr std::size_t kEventLanePermits = 64;
inline constexpr std::size_t kLifecycleLanePermits = 16;
inline constexpr std::chrono::duration<double> kDomainCallTimeout{120.0};

enum class DomainLane {
  event,      // socket.io events; grammar, theme and icon queries
  lifecycle,  // socket.io connects and disconnects; the loop query
};

class DomainAdmission {
 public:
  explicit DomainAdmission(NativeWorkerModule native_worker,
                           std::chrono::duration<double> timeout = kDomainCallTimeout);

  // The app's answer to `payload` through native_worker.submit, or an error text.
  asio::awaitable<Result<ServiceValue>> admit(ServiceValue payload, DomainLane lane);
  // The same, waiting its turn for a permit: for what must reach the app even when many arrive at
  // once (socket disconnects).
  asio::awaitable<Result<ServiceValue>> admit_waiting(ServiceValue payload, DomainLane lane);

 private:
  NativeWorkerModule native_worker_;
  std::chrono::duration<double> timeout_;
  async::Semaphore event_lane_{kEventLanePermits};
  async::Semaphore lifecycle_lane_{kLifecycleLanePermits};
};

// The blocking job: submit, wait on the future at most `timeout`, cancel it when that fails. The
// permit goes back to its lane when the job ends.
Result<ServiceValue> run_domain_call(NativeWorkerModule native_worker, ServiceValue payload, async::Permit permit,
                                     std::chrono::duration<double> timeout);

}  // namespace zov::worker
