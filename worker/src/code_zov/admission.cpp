#include "code_zov/admission.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "code_zov/python/errors.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "zov/async/blocking_pool.hpp"

namespace zov::worker {

// A submitted call: where its answer goes, and its future until the answer is in, for a cancel
// after a time-out. Touched only with the interpreter lock held.
struct PendingDomainCall {
  async::OneshotSender<Result<ServiceValue>> answer;
  PyRef future;
};

namespace {

constexpr const char* kPendingCallName = "zov.worker.pending_domain_call";

using PendingHandle = std::shared_ptr<PendingDomainCall>;

void free_pending_call(PyObject* capsule) {
  delete static_cast<PendingHandle*>(PyCapsule_GetPointer(capsule, kPendingCallName));
}

// The future's done callback, where the future completes (the domain loop, or a thread that
// cancels it), with the interpreter lock held: the answer goes to the waiting call as a value.
PyObject* deliver_answer(PyObject* capsule, PyObject* future) {
  auto* handle = static_cast<PendingHandle*>(PyCapsule_GetPointer(capsule, kPendingCallName));
  if (handle == nullptr) return nullptr;
  PendingDomainCall& pending = **handle;
  // The future holds this callback: letting go of it here breaks the cycle.
  pending.future = PyRef();
  PyRef answer = PyRef::steal(PyObject_CallMethod(future, "result", nullptr));
  Result<ServiceValue> outcome = fail(Error("no answer"));
  if (!answer) {
    outcome = fail(take_python_error());
  } else if (answer.get() == Py_NotImplemented) {
    outcome = fail(std::string(kUnhandledAnswer));
  } else if (auto converted = object_to_service_value(answer.get())) {
    outcome = std::move(*converted);
  } else {
    outcome = fail(take_python_error());
  }
  (void)pending.answer.send(std::move(outcome));
  Py_RETURN_NONE;
}

PyMethodDef kDeliverAnswer{"deliver_domain_answer", deliver_answer, METH_O, nullptr};

void cancel_domain_call(const std::weak_ptr<PendingDomainCall>& call) {
  GilGuard gil;
  auto pending = call.lock();
  if (!pending || !pending.get()->future) return;
  PyRef future = PyRef::borrow(pending->future.get());
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future.get(), "cancel", nullptr));
  if (!cancelled) PyErr_Clear();
  future = PyRef();
  pending.reset();  // the last owner may be this one: given up with the lock held
}

}  // namespace

bool is_unhandled_answer(const Error& error) { return error.chain().size() == 1 && error.message() == kUnhandledAnswer; }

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
  // Given back when the call ends, answered or not.
  const async::Permit held = std::move(permit);
  // Pool threads race for the interpreter lock, so the turn is taken here, in admission order, and
  // handed on by the job once its submit has returned.
  std::optional<async::KeyedLocks::Guard> turn;
  if (order) {
    auto taking = submit_turns_.lock(std::move(*order));
    auto taken = co_await std::move(taking);
    turn.emplace(std::move(taken));
  }
  auto [sender, receiver] = async::oneshot<Result<ServiceValue>>();
  auto job = async::spawn_blocking(submit_domain_call, native_worker_, std::move(payload), std::move(turn),
                                   std::move(sender));
  auto submitted = co_await std::move(job);
  if (!submitted) co_return fail(std::move(submitted.error()));
  // No thread waits for the app: its done callback hands the answer over.
  auto waiting = receiver.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_));
  auto answer = co_await std::move(waiting);
  if (auto* value = std::get_if<0>(&answer)) co_return std::move(*value);
  if (std::holds_alternative<async::TimedOut>(answer)) {
    auto cancelling = async::spawn_blocking(cancel_domain_call, std::move(*submitted));
    (void)co_await std::move(cancelling);
    co_return fail("TimeoutError: ");
  }
  co_return fail("the app dropped the call unanswered");
}

Result<std::weak_ptr<PendingDomainCall>> submit_domain_call(NativeWorkerModule native_worker, ServiceValue payload,
                                                            std::optional<async::KeyedLocks::Guard> turn,
                                                            async::OneshotSender<Result<ServiceValue>> answer) {
  GilGuard gil;
  PyRef future;
  {
    const std::optional<async::KeyedLocks::Guard> submitting = std::move(turn);
    PyRef value = PyRef::steal(service_value_to_object(payload));
    if (!value) return fail(take_python_error());
    future = PyRef::steal(PyObject_CallMethod(native_worker.module, "submit", "O", value.get()));
    if (!future) return fail(take_python_error());
  }
  auto pending = std::make_shared<PendingDomainCall>(std::move(answer), PyRef::borrow(future.get()));
  std::weak_ptr<PendingDomainCall> watched = pending;
  PyRef capsule = PyRef::steal(PyCapsule_New(new PendingHandle(pending), kPendingCallName, free_pending_call));
  if (!capsule) return fail(take_python_error());
  pending.reset();  // the capsule owns it now, and frees it with the interpreter lock held
  PyRef callback = PyRef::steal(PyCFunction_New(&kDeliverAnswer, capsule.get()));
  if (!callback) return fail(take_python_error());
  // A future already done calls back at once, here.
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return fail(take_python_error());
  return watched;
}

}  // namespace zov::worker
