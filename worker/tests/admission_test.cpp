// Domain admission and the value conversions, with the interpreter embedded in the test.

#include "code_zov/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "code_zov/python/errors.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "zov/async/runtime.hpp"

namespace zov::worker {
namespace {

using namespace std::chrono_literals;

// A stand-in for the app's entry module: a domain loop on its own thread, submit and deliver.
constexpr const char* kFakeApp = R"(
import asyncio, threading
loop = asyncio.new_event_loop()
gate = None
cancelled = 0
started = []
def _run():
    global gate
    asyncio.set_event_loop(loop)
    gate = asyncio.Event()
    loop.run_forever()
threading.Thread(target=_run, daemon=True).start()
while gate is None:
    pass
async def deliver(value):
    global cancelled
    kind = value.get('kind')
    if kind == 'wait':
        try:
            await gate.wait()
        except asyncio.CancelledError:
            cancelled += 1
            raise
        return {'waited': True}
    if kind == 'record':
        # A task's first step runs in the order of the submits.
        started.append((value['order'], value['n']))
        return value['n']
    if kind == 'wide':
        return list(range(1_000_000))
    if kind == 'raise':
        raise ValueError('handler refused')
    return {'echo': value}
def submit(value):
    if not loop.is_running():
        raise RuntimeError('native domain loop unavailable')
    return asyncio.run_coroutine_threadsafe(deliver(value), loop)
def open_gate():
    loop.call_soon_threadsafe(gate.set)
def close_gate():
    loop.call_soon_threadsafe(gate.clear)
def stop_loop():
    loop.call_soon_threadsafe(loop.stop)
)";

// Runs the fake app once in an embedded interpreter that the tests of this program share. Its
// gate, its cancelled count and its started list therefore live on from one test to the next, and
// a test that changes them puts them back or compares against an earlier reading.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // Zero leaves Python's signal handlers out, so the process keeps its own.
    Py_InitializeEx(0);
    PyObject* module = PyModule_New("fake_native_worker");
    PyObject* globals = PyModule_GetDict(module);
    // The script runs in the globals of a bare module, which get the builtins it uses, such as
    // range and RuntimeError, from here.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // Returns only once the script's thread has made the gate, since the script spins until then.
    // No call can find the gate missing.
    PyObject* ran = PyRun_String(kFakeApp, Py_file_input, globals, globals);
    if (ran == nullptr) PyErr_Print();
    Py_XDECREF(ran);
    fake_app = NativeWorkerModule{module};
    // Running the script leaves this thread holding the GIL. It is released here, or the app's
    // loop thread and each GilGuard on another thread would block.
    PyEval_SaveThread();
  }
  static inline NativeWorkerModule fake_app;
};

// Registered while statics are initialised, so SetUp runs before the first test. GoogleTest owns
// the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Calls one of the app's functions that take no arguments. The gate and stop functions only
// schedule their change on the loop's thread, so it may take effect after this returns. The ASSERT
// leaves this helper alone; the calling test goes on.
void call(const char* function) {
  GilGuard gil;
  PyRef result = PyRef::steal(PyObject_CallMethod(Interpreter::fake_app.module, function, nullptr));
  ASSERT_TRUE(result) << take_python_error().message();
}

// A running total that is never reset: take a reading before and after, and compare the
// difference.
long cancelled_count() {
  GilGuard gil;
  PyRef count = PyRef::steal(PyObject_GetAttrString(Interpreter::fake_app.module, "cancelled"));
  return PyLong_AsLong(count.get());
}

// The kind picks the branch in the app's deliver. One it does not know, such as "echo", is
// answered at once with the payload itself.
ServiceValue query(const char* kind) { return ServiceValue(ValueMap{{"kind", kind}}); }

// Starts `count` admitted calls; their results arrive in `results` as they end.
struct Calls {
  // In the order the calls ended, not the order they were started, and refusals are among them. No
  // lock guards this struct, so its writers and wait_for must not run at the same time.
  std::vector<Result<ServiceValue>> results;
  std::size_t done = 0;
};

// Keeps admission and calls by reference while it runs detached, so a test has to wait for its
// calls before those locals go out of scope.
asio::awaitable<void> admit_into(DomainAdmission& admission, ServiceValue payload, DomainLane lane, Calls& calls,
                                 std::optional<std::string> order = std::nullopt) {
  auto call = admission.admit(std::move(payload), lane, std::move(order));
  auto result = co_await std::move(call);
  calls.results.push_back(std::move(result));
  ++calls.done;
}

// Looks at the counter every 5 ms until `count` calls have ended. After 60 seconds it gives up
// without an error, so that a hang becomes a failed check: the caller must test `done` or the
// results itself.
asio::awaitable<void> wait_for(const Calls& calls, std::size_t count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (calls.done < count && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Lets the calls spawned so far start and take their permits.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The gate stays closed while both lanes are filled, so the calls in them keep their permits until
// open_gate: 64 in the event lane, then 16 in the lifecycle lane.
asio::awaitable<void> full_lanes_refuse_at_once() {
  auto executor = co_await asio::this_coro::executor;
  DomainAdmission admission(Interpreter::fake_app);
  Calls events;
  for (int i = 0; i < 64; ++i)
    asio::co_spawn(executor, admit_into(admission, query("wait"), DomainLane::event, events), asio::detached);
  auto started = pause(300ms);
  co_await std::move(started);
  // The 65th event: refused at once, without reaching the app.
  auto refused = admission.admit(query("wait"), DomainLane::event);
  auto outcome = co_await std::move(refused);
  // EXPECT and not ASSERT in these coroutines: ASSERT expands to a plain return statement, which a
  // coroutine cannot contain.
  EXPECT_FALSE(outcome);
  EXPECT_EQ(outcome ? "" : outcome.error().message(), "native domain admission full");
  // A connect still has its own lane.
  auto connect = admission.admit(query("echo"), DomainLane::lifecycle);
  auto connected = co_await std::move(connect);
  EXPECT_TRUE(connected) << (connected ? "" : connected.error().message());

  // Sixteen waiting calls fill the lifecycle lane while the 64 events still hold theirs.
  Calls lifecycle;
  for (int i = 0; i < 16; ++i)
    asio::co_spawn(executor, admit_into(admission, query("wait"), DomainLane::lifecycle, lifecycle), asio::detached);
  auto lifecycle_started = pause(300ms);
  co_await std::move(lifecycle_started);
  // The app has no "loop" kind and would echo it, so an admitted call would give an empty text
  // below and fail the comparison.
  auto seventeenth = admission.admit(query("loop"), DomainLane::lifecycle);
  auto seventeenth_outcome = co_await std::move(seventeenth);
  EXPECT_EQ(seventeenth_outcome ? "" : seventeenth_outcome.error().message(), "native domain admission full");

  call("open_gate");
  auto all_events = wait_for(events, 64);
  co_await std::move(all_events);
  auto all_lifecycle = wait_for(lifecycle, 16);
  co_await std::move(all_lifecycle);
  EXPECT_EQ(events.done, 64u);
  EXPECT_EQ(lifecycle.done, 16u);
  for (const auto& result : events.results) EXPECT_TRUE(result);
  // The gate is shared: left open, the "wait" calls of later tests would be answered at once.
  call("close_gate");
}

TEST(DomainAdmission, AFullLaneRefusesAtOnceWhileTheOtherServes) {
  async::Runtime runtime(1, 80);
  ASSERT_TRUE(runtime.block_on(full_lanes_refuse_at_once()));
}

// The gate is never opened here, so each call can end only by the 200 ms limit given to the
// admission.
asio::awaitable<void> time_out_cancels() {
  auto executor = co_await asio::this_coro::executor;
  DomainAdmission admission(Interpreter::fake_app, 200ms);
  const long before = cancelled_count();
  Calls calls;
  for (int round = 0; round < 2; ++round) {
    // Every permit is back after a time-out: a second full round is admitted again.
    for (int i = 0; i < 64; ++i)
      asio::co_spawn(executor, admit_into(admission, query("wait"), DomainLane::event, calls), asio::detached);
    // The target is cumulative because both rounds share one Calls: 64 after the first round, 128
    // after the second.
    auto all = wait_for(calls, 64 * (round + 1));
    co_await std::move(all);
  }
  EXPECT_EQ(calls.results.size(), 128u);
  // If the first round had kept its permits, the second would show up here with the refusal text
  // of a full lane.
  for (const auto& result : calls.results)
    EXPECT_EQ(result ? "<answered>" : result.error().message(), "TimeoutError: ");
  // The app counts a cancellation on its own loop thread, which can come after the caller has its
  // time-out, so the count is given time to settle.
  auto settled = pause(300ms);
  co_await std::move(settled);
  EXPECT_EQ(cancelled_count() - before, 128);
}

TEST(DomainAdmission, ATimeOutCancelsTheAppCoroutineAndReturnsThePermit) {
  async::Runtime runtime(1, 80);
  ASSERT_TRUE(runtime.block_on(time_out_cancels()));
}

// Takes three calls with the loop running, then stops the loop for good and takes a fourth.
// Whatever goes wrong in the app must come back as an error value with the exception's type and
// text, not as a C++ exception.
asio::awaitable<void> failures_are_values() {
  DomainAdmission admission(Interpreter::fake_app);
  auto wide = admission.admit(query("wide"), DomainLane::event);
  auto too_wide = co_await std::move(wide);
  // The app returns a list of 1,000,000 numbers. The list counts as a node too, which makes
  // 1,000,001 and is one more than the conversion accepts.
  EXPECT_EQ(too_wide ? "" : too_wide.error().message(), "ValueError: native value budget exceeded");
  auto raising = admission.admit(query("raise"), DomainLane::event);
  auto raised = co_await std::move(raising);
  EXPECT_EQ(raised ? "" : raised.error().message(), "ValueError: handler refused");
  auto echo = admission.admit(ServiceValue(ValueMap{{"k", ServiceValue(ValueArray{1, "x"})}}), DomainLane::event);
  auto echoed = co_await std::move(echo);
  EXPECT_TRUE(echoed);
  call("stop_loop");
  // stop_loop only schedules the stop. Without the pause, submit could still find the loop running
  // and the call would not be refused.
  auto stopping = pause(200ms);
  co_await std::move(stopping);
  auto stopped = admission.admit(query("echo"), DomainLane::lifecycle);
  auto unavailable = co_await std::move(stopped);
  EXPECT_EQ(unavailable ? "" : unavailable.error().message(), "RuntimeError: native domain loop unavailable");
}

// The (order, n) pairs in the order the app started them, forgotten after reading.
std::vector<std::pair<std::string, long>> started_calls() {
  // Held to the end, because the items read below are borrowed from the app's list.
  GilGuard gil;
  PyRef started = PyRef::steal(PyObject_GetAttrString(Interpreter::fake_app.module, "started"));
  std::vector<std::pair<std::string, long>> out;
  for (Py_ssize_t i = 0; i < PyList_Size(started.get()); ++i) {
    // These getters lend their references, so nothing is released here. The text is copied into a
    // std::string before the list is emptied, since its pointer belongs to the Python object.
    PyObject* pair = PyList_GetItem(started.get(), i);
    out.emplace_back(PyUnicode_AsUTF8(PyTuple_GetItem(pair, 0)), PyLong_AsLong(PyTuple_GetItem(pair, 1)));
  }
  // A null replacement deletes the slice, which empties the app's own list in place.
  PyList_SetSlice(started.get(), 0, PyList_Size(started.get()), nullptr);
  return out;
}

// The order in the payload is only what the app records. The order that admission goes by is a
// separate argument of admit, and a caller has to pass the same text to both.
ServiceValue numbered(const std::string& order, long n) {
  return ServiceValue(ValueMap{{"kind", "record"}, {"order", order}, {"n", n}});
}

// Sends 25 rounds of 30 calls for each of two orders, 1500 in total, and then checks for each
// order that the app started its 750 calls as 0, 1, 2 and so on. How the two orders mix is left
// open.
asio::awaitable<void> one_order_reaches_the_app_as_admitted() {
  auto executor = co_await asio::this_coro::executor;
  DomainAdmission admission(Interpreter::fake_app);
  constexpr long kRounds = 25;
  constexpr long kPerOrder = 30;  // two orders fill 60 of the 64 event permits
  const std::vector<std::string> orders{"/terminal\na", "/terminal\nb"};
  Calls calls;
  for (long round = 0; round < kRounds; ++round) {
    for (long i = 0; i < kPerOrder; ++i) {
      // The number continues across rounds: round 2 with i = 5 sends 65 to both orders.
      for (const auto& order : orders)
        asio::co_spawn(executor,
                       admit_into(admission, numbered(order, round * kPerOrder + i), DomainLane::event, calls, order),
                       asio::detached);
    }
    // The next round starts only when this one has ended. Two rounds at once would want 120 of the
    // 64 permits, and refused calls would leave gaps in the numbers.
    auto all = wait_for(calls, static_cast<std::size_t>((round + 1) * kPerOrder * 2));
    co_await std::move(all);
  }
  EXPECT_EQ(calls.results.size(), static_cast<std::size_t>(kRounds * kPerOrder * 2));
  for (const auto& result : calls.results) EXPECT_TRUE(result);
  const auto started = started_calls();
  for (const auto& order : orders) {
    std::vector<long> seen;
    for (const auto& [of, n] : started)
      if (of == order) seen.push_back(n);
    std::vector<long> admitted(kRounds * kPerOrder);
    for (long n = 0; n < kRounds * kPerOrder; ++n) admitted[n] = n;
    EXPECT_EQ(seen, admitted) << order;
  }
}

TEST(DomainAdmission, CallsOfOneOrderReachTheAppInAdmissionOrder) {
  async::Runtime runtime(1, 80);
  ASSERT_TRUE(runtime.block_on(one_order_reaches_the_app_as_admitted()));
}

// The gate opens only after both later calls are answered. If a call waited for the answer of the
// one before it, and not just for its submit, the second call could not be answered while the
// first waits.
asio::awaitable<void> answers_of_one_order_are_awaited_side_by_side() {
  auto executor = co_await asio::this_coro::executor;
  DomainAdmission admission(Interpreter::fake_app);
  Calls waiting;
  asio::co_spawn(executor, admit_into(admission, query("wait"), DomainLane::event, waiting, "/terminal\na"),
                 asio::detached);
  // The next call of the same order is answered while the first still waits in the app; so is one of
  // another order.
  auto same = admission.admit(numbered("/terminal\na", 1), DomainLane::event, "/terminal\na");
  auto same_answer = co_await std::move(same);
  auto other = admission.admit(numbered("/terminal\nb", 2), DomainLane::event, "/terminal\nb");
  auto other_answer = co_await std::move(other);
  EXPECT_TRUE(same_answer && other_answer);
  // Proves that the first call was really still waiting while the other two were answered.
  EXPECT_EQ(waiting.done, 0u);
  call("open_gate");
  auto first = wait_for(waiting, 1);
  co_await std::move(first);
  EXPECT_EQ(waiting.done, 1u);
  // Puts the shared state back: the gate closed, and the two recorded calls forgotten.
  call("close_gate");
  (void)started_calls();
}

TEST(DomainAdmission, OnlyTheSubmitWaitsForTheCallBefore) {
  async::Runtime runtime(1, 80);
  ASSERT_TRUE(runtime.block_on(answers_of_one_order_are_awaited_side_by_side()));
}

asio::awaitable<void> calls_waiting_in_the_app_hold_no_thread() {
  auto executor = co_await asio::this_coro::executor;
  DomainAdmission admission(Interpreter::fake_app);
  Calls waiting;
  // Eight times the pool's threads wait in the app; a call after them is still answered at once.
  for (int i = 0; i < 32; ++i)
    asio::co_spawn(executor, admit_into(admission, query("wait"), DomainLane::event, waiting), asio::detached);
  auto started = pause(300ms);
  co_await std::move(started);
  // Counted apart from the waiting calls. With this one, 33 of the lane's 64 permits are in use,
  // so a full lane cannot be what ends it.
  Calls echo;
  asio::co_spawn(executor, admit_into(admission, query("echo"), DomainLane::event, echo), asio::detached);
  auto echoed = wait_for(echo, 1);
  co_await std::move(echoed);
  EXPECT_EQ(echo.done, 1u);
  EXPECT_EQ(waiting.done, 0u);
  call("open_gate");
  auto all = wait_for(waiting, 32);
  co_await std::move(all);
  EXPECT_EQ(waiting.done, 32u);
  for (const auto& result : waiting.results) EXPECT_TRUE(result) << (result ? "" : result.error().message());
  call("close_gate");
}

TEST(DomainAdmission, CallsWaitingInTheAppHoldNoThread) {
  // The small pool is the point of the test: with a thread held per waiting call, four of the 32
  // would use it up.
  async::Runtime runtime(1, 4);
  ASSERT_TRUE(runtime.block_on(calls_waiting_in_the_app_hold_no_thread()));
}

// Last: it stops the fake app's loop.
TEST(DomainAdmission, ZzFailuresOfTheAppBecomeErrorTexts) {
  async::Runtime runtime(1, 80);
  ASSERT_TRUE(runtime.block_on(failures_are_values()));
}

// Returns a new reference to lists nested `levels` deep, the innermost one empty: 1 gives [], 3
// gives [[[]]]. The caller must hold the GIL.
PyObject* nested_lists(int levels) {
  PyObject* value = PyList_New(0);
  for (int i = 1; i < levels; ++i) {
    PyObject* outer = PyList_New(1);
    // Steals the reference to the inner list, so releasing the outermost list frees the whole
    // chain.
    PyList_SET_ITEM(outer, 0, value);
    value = outer;
  }
  return value;
}

// The text of the Python error that the conversion left set, or a marker when it succeeded, so
// that both outcomes can be compared as strings. The caller must hold the GIL.
std::string conversion_error(const ServiceValue& value) {
  PyRef object = PyRef::steal(service_value_to_object(value));
  if (object) return "<converted>";
  return take_python_error().message();
}

TEST(ValueConversion, BothDirectionsAndTheirRefusals) {
  GilGuard gil;
  // 65 levels is the deepest nesting accepted and 66 is refused. Both directions are held to the
  // same limit, so what was read from Python can be written back.
  PyRef deep = PyRef::steal(nested_lists(65));
  auto converted = object_to_service_value(deep.get());
  ASSERT_TRUE(converted);
  PyRef back = PyRef::steal(service_value_to_object(*converted));
  ASSERT_TRUE(back);
  // Compares with 1 because a failed comparison returns -1, which would pass as true.
  EXPECT_EQ(PyObject_RichCompareBool(back.get(), deep.get(), Py_EQ), 1);
  PyRef deeper = PyRef::steal(nested_lists(66));
  EXPECT_FALSE(object_to_service_value(deeper.get()));
  EXPECT_EQ(take_python_error().message(), "ValueError: native value budget exceeded");
  ServiceValue sixty_six{ValueArray{}};
  // Starts at one level and wraps it 65 times, which makes 66.
  for (int i = 1; i < 66; ++i) sixty_six = ServiceValue(ValueArray{std::move(sixty_six)});
  EXPECT_EQ(conversion_error(sixty_six), "ValueError: native value budget exceeded");

  EXPECT_EQ(conversion_error(ServiceValue(InvalidText{"\xff"})), "ValueError: invalid UTF-8");
  EXPECT_EQ(conversion_error(ServiceValue(Extension{1, "x"})), "TypeError: MessagePack extension values unsupported");
  EXPECT_EQ(conversion_error(ServiceValue(ValueMap{{"a", 1}, {"a", 2}})), "ValueError: duplicate map key");
  EXPECT_EQ(conversion_error(ServiceValue(ValueMap{{"\xff", 1}})), "TypeError: map keys must be strings");
  // 999,999 nils and the array around them are 1,000,000 nodes, which still fits; the one added
  // below goes over.
  ValueArray wide(999'999, ServiceValue());
  EXPECT_EQ(conversion_error(ServiceValue(wide)), "<converted>");
  wide.emplace_back();
  EXPECT_EQ(conversion_error(ServiceValue(wide)), "ValueError: native value budget exceeded");

  PyRef f = PyRef::steal(service_value_to_object(ServiceValue(0.1f)));
  EXPECT_EQ(PyFloat_AsDouble(f.get()), static_cast<double>(0.1f));  // widened exactly
  // The largest unsigned 64-bit value lies above the signed range, so it would not survive a
  // detour through a signed integer.
  PyRef big = PyRef::steal(service_value_to_object(ServiceValue(~std::uint64_t{0})));
  EXPECT_EQ(PyLong_AsUnsignedLongLong(big.get()), ~0ull);
}

TEST(ValueConversion, AnExceptionWhoseStrFailsStillBecomesAText) {
  GilGuard gil;
  // str() of this exception raises in turn. The second error must not replace the first: the text
  // keeps the type name and puts a fixed phrase where the message would be.
  PyRun_SimpleString("class Odd(Exception):\n    def __str__(self):\n        raise ValueError('no')\n");
  // PyImport_AddModule lends its reference, so it is borrowed, while the attribute lookup below
  // returns a new one to own.
  PyRef main = PyRef::borrow(PyImport_AddModule("__main__"));
  PyRef odd = PyRef::steal(PyObject_GetAttrString(main.get(), "Odd"));
  PyErr_SetNone(odd.get());
  EXPECT_EQ(take_python_error().message(), "Odd: <exception str() failed>");
}

}  // namespace
}  // namespace zov::worker
