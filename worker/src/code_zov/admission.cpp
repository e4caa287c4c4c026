#include "code_zov/admission.hpp"

#include "code_zov/python/errors.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "zov/async/blocking_pool.hpp"

namespace zov::worker {

DomainAdmission::DomainAdmission(NativeWorkerModule native_worker, std::chrono::duration<double> timeout)
    : native_worker_(native_worker), timeout_(timeout) {}

asio::awaitable<Result<ServiceValue>> DomainAdmission::admit(ServiceValue payload, DomainLane lane,
                                                             std::optional<std::string> order) {
  auto permit = (lane == DomainLane::event ? event_lane_ : lifecycle_lane_).try_acquire();
  if (!permit) co_return fail("native domain admission full");
  auto calling = call(std::move(payload), std::move(*permit), std::move(order));
  auto answer = co_await std::move(calling);
  co_return answer;
}

asio::awaitable<Result<ServiceValue>> DomainAdmission::admit_waiting(ServiceValue payload, DomainLane lane,
                                                                     std::optional<std::string> order) {
  auto acquiring = (lane == DomainLane::event ? event_lane_ : lifecycle_lane_).acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return fail("native domain admission closed");
  auto calling = call(std::move(payload), std::move(*permit), std::move(order));
  auto answer = co_await std::move(calling);
  co_return answer;
}

asio::awaitable<Result<ServiceValue>> DomainAdmission::call(ServiceValue payload, async::Permit permit,
                                                            std::optional<std::string> order) {
  // Pool threads race for the interpreter lock, so the turn is taken here, in admission order, and
  // handed on by the job once its submit has returned.
  std::optional<async::KeyedLocks::Guard> turn;
  if (order) {
    auto taking = submit_turns_.lock(std::move(*order));
    auto taken = co_await std::move(taking);
    turn.emplace(std::move(taken));
  }
  auto job = async::spawn_blocking(run_domain_call, native_worker_, std::move(payload), std::move(permit),
                                   std::move(turn), timeout_);
  auto answer = co_await std::move(job);
  co_return answer;
}

Result<ServiceValue> run_domain_call(NativeWorkerModule native_worker, ServiceValue payload, async::Permit permit,
                                     std::optional<async::KeyedLocks::Guard> turn,
                                     std::chrono::duration<double> timeout) {
  // Given back after the interpreter lock.
  const async::Permit held = std::move(permit);
  GilGuard gil;
  PyRef future;
  {
    const std::optional<async::KeyedLocks::Guard> submitting = std::move(turn);
    PyRef value = PyRef::steal(service_value_to_object(payload));
    if (!value) return fail(take_python_error());
    future = PyRef::steal(PyObject_CallMethod(native_worker.module, "submit", "O", value.get()));
    if (!future) return fail(take_python_error());
  }
  // Waiting in result() gives the interpreter lock up.
  PyRef answer = PyRef::steal(PyObject_CallMethod(future.get(), "result", "d", timeout.count()));
  if (!answer) {
    Error error = take_python_error();
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(future.get(), "cancel", nullptr));
    if (!cancelled) PyErr_Clear();
    return fail(std::move(error));
  }
  auto converted = object_to_service_value(answer.get());
  if (!converted) return fail(take_python_error());
  return std::move(*converted);
}

}  // namespace zov::worker
