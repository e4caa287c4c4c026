// The app-worker library's runtime-debug admission against the server's own debug calls: a Python
// worker built from app/libs, started as a velmor pipe shell behind a real pipe bridge.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "pipe/app_worker_pipe_bridge.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "scoped_env.hpp"
#include "support.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/core/crypto.hpp"
#include "checkout.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The origin name expected on every reply that comes from the app.
constexpr std::string_view kWorkerName = "code_zov.worker";
constexpr std::string_view kTimeout = "runtimeDebug.timeout: execution outcome may be unknown";

// Each worker gets a bridge on a thread of its own, while two more threads run io_ for the bridges
// and the debug calls. A test starts a worker, receives its bridge from the registry and calls
// through it.
class AppDebugPipe : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while there is nothing to do yet, so the threads
  // can start before any worker exists.
  void SetUp() override {
    state_->instance_id = *random_hex(16);
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters. Ending the shells lets the bridges finish, and the bridges hold io_'s
  // executor, so io_ is stopped only after their futures have been collected.
  void TearDown() override {
    for (const auto& shell : shells_) EXPECT_TRUE(velmor::terminate_shell(manager_, shell));
    for (auto& bridge : bridges_) {
      ASSERT_EQ(bridge.wait_for(30s), std::future_status::ready);
      auto outcome = bridge.get();
      EXPECT_TRUE(outcome) << outcome.error().message();
    }
    work_.reset();
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
  }

  // A worker whose environment holds ZOV_RUNTIME_DEBUG=`debug`, once its bridge has registered it.
  std::shared_ptr<RuntimeDebugBridge> start_worker(const std::string& app_id, const std::string& debug) {
    velmor::NativeSpawnRequest spawn;
    spawn.command = {"/usr/bin/python3", zov::testing::checkout_file("server/tests/pipe/app_debug_worker.py")};
    // The root of the checkout, so that the script can import the app's libraries from it.
    spawn.env["PYTHONPATH"] = zov::testing::checkout_file("");
    spawn.env["ZOV_RUNTIME_DEBUG"] = debug;
    auto record = velmor::spawn_pipe_shell(manager_, spawn, {});
    EXPECT_TRUE(record) << record.error().report();
    const std::string shell = record->id;
    shells_.push_back(shell);
    // run_pipe_bridge blocks until the bridge ends, hence the separate thread. The future is kept
    // because the destructor of one made by std::async would wait right here.
    bridges_.push_back(std::async(std::launch::async, run_pipe_bridge,
                                  PipeBridgeStart{io_.get_executor(), manager_, shell, app_id, state_}));
    std::shared_ptr<RuntimeDebugBridge> bridge;
    // Registration happens on another thread, so it is polled for. The lock covers just the
    // lookup, and the copied shared_ptr keeps the bridge alive afterwards. On a timeout the result
    // is null, which the tests assert against.
    EXPECT_TRUE(velmor::test::wait_until([&] {
      auto registry = runtime_debug_registry();
      if (!registry) return false;
      std::lock_guard lock(registry->mutex);
      auto found = registry->bridges.find(shell);
      if (found != registry->bridges.end()) bridge = found->second;
      return bridge != nullptr;
    }));
    return bridge;
  }

  // Runs the call on the io_ threads and blocks the test's thread until it has ended, so calls
  // made one after another never overlap on the server's side.
  Result<pipe::PipeEnvelope> call(const std::shared_ptr<RuntimeDebugBridge>& bridge, const std::string& method,
                                  std::optional<Json> params, std::chrono::seconds limit) {
    return asio::co_spawn(io_, call_runtime_debug(bridge, method, std::move(params), limit), asio::use_future).get();
  }

  static Json eval(const std::string& code) { return {{"code", code}}; }

  // The reply came back through the server's matching: it answers the call it was routed to.
  static void expect_addressed_to_the_server(const pipe::PipeEnvelope& reply) {
    // A failed ASSERT returns from this helper alone, which is enough to protect the dereferences
    // below; the calling test goes on.
    ASSERT_TRUE(reply.id && reply.correlation_id);
    EXPECT_EQ(*reply.id, *reply.correlation_id);
    EXPECT_EQ(reply.id->size(), 32u);
    EXPECT_EQ(reply.target_nid, 1u);
    EXPECT_EQ(reply.target_name, "framework.tarnik");
    EXPECT_EQ(reply.origin_nid, 300u);
    EXPECT_EQ(reply.origin_name, kWorkerName);
    EXPECT_FALSE(reply.sequence);
  }

  // Expects a refusal by the app: the call itself succeeds and carries an envelope of kind error.
  // A failed Result would instead be the server's own error, such as kTimeout.
  static void expect_error(const Result<pipe::PipeEnvelope>& reply, const std::string& code) {
    ASSERT_TRUE(reply) << reply.error().message();
    expect_addressed_to_the_server(*reply);
    EXPECT_EQ(reply->kind, pipe::PipeMessageKind::error);
    ASSERT_TRUE(reply->error);
    EXPECT_EQ(reply->error->code, code);
    EXPECT_EQ(reply->error->message, code);
    EXPECT_FALSE(reply->error->retryable);
  }

  // Declared first, so the variable is set in the server's process before the other members are
  // built. The order below matters too: manager_ is made from tmp_, and work_ from io_.
  testing::ScopedEnv env_{{"ZOV_RUNTIME_DEBUG"}, {{"ZOV_RUNTIME_DEBUG", "1"}}};
  velmor::test::TempDir tmp_;
  velmor::NativeManager manager_ = velmor::test::make_manager(tmp_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  std::vector<std::string> shells_;
  std::vector<std::future<Result<void>>> bridges_;
};

TEST_F(AppDebugPipe, StatusAndEvalAreAnsweredAndAccepted) {
  auto bridge = start_worker("code_zov", "1");
  ASSERT_TRUE(bridge);

  auto status = call(bridge, "runtime.debug.status", std::nullopt, 10s);
  ASSERT_TRUE(status) << status.error().message();
  expect_addressed_to_the_server(*status);
  EXPECT_EQ(status->kind, pipe::PipeMessageKind::response);
  ASSERT_TRUE(status->result);
  EXPECT_EQ((*status->result)["enabled"], true);
  EXPECT_EQ((*status->result)["loopRunning"], true);
  EXPECT_TRUE((*status->result)["threadId"].is_number_unsigned());

  auto evaluated = call(bridge, "runtime.debug.eval", eval("1 + 1"), 10s);
  ASSERT_TRUE(evaluated) << evaluated.error().message();
  expect_addressed_to_the_server(*evaluated);
  // The whole object is compared, so an additional member in the result would fail here.
  EXPECT_EQ(*evaluated->result, (Json{{"truncated", false}, {"value", 2}}));

  // Code that does not compile still gets a reply. Its message is the Python exception's text
  // rather than a repeat of the code, so expect_error does not fit.
  auto failed = call(bridge, "runtime.debug.eval", eval("1 +"), 10s);
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(failed->error->code, "runtimeDebug.failed");
  EXPECT_TRUE(failed->error->message.starts_with("SyntaxError: ")) << failed->error->message;
}

TEST_F(AppDebugPipe, ALateAnswerIsDiscardedAndACallMeanwhileIsRefusedBusyByTheApp) {
  auto bridge = start_worker("code_zov", "1");
  ASSERT_TRUE(bridge);
  // Only the path is formed here; the file must not exist until the first call has timed out.
  const fs::path gate = tmp_.path() / "gate";

  // The diagnostic outlives the server's time limit: it waits for the gate.
  auto slow = call(bridge, "runtime.debug.eval", eval("await backend.released(" + Json(gate.string()).dump() + ")"), 1s);
  // The server gave up after one second, so this is a failed Result without an envelope, although
  // the diagnostic still runs in the app.
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), kTimeout);

  // The server lets the next call through; the app, still running the first, refuses it.
  expect_error(call(bridge, "runtime.debug.status", std::nullopt, 10s), "runtimeDebug.busy");

  // Once released, the first diagnostic's late answer finds no pending call and is dropped: the
  // next call that the app admits gets its own answer.
  std::ofstream(gate).put('\n');
  std::optional<pipe::PipeEnvelope> answered;
  // The app may need a moment to finish the first diagnostic after the gate opens. A busy refusal
  // in that time has kind error and is not kept, so the call is repeated until a response comes.
  ASSERT_TRUE(velmor::test::wait_until([&] {
    auto reply = call(bridge, "runtime.debug.status", std::nullopt, 10s);
    if (reply && reply->kind == pipe::PipeMessageKind::response) answered = *reply;
    return answered.has_value();
  }));
  expect_addressed_to_the_server(*answered);
  EXPECT_TRUE(answered->result->contains("enabled")) << answered->result->dump();
}

// The server's own variable stays "1" through env_, so the calls do go out; the refusals carry the
// worker as origin, which shows that the app made them.
TEST_F(AppDebugPipe, AWorkerStartedWithDebuggingOffRefusesEveryDiagnostic) {
  auto bridge = start_worker("code_zov", "0");
  ASSERT_TRUE(bridge);
  expect_error(call(bridge, "runtime.debug.status", std::nullopt, 10s), "runtimeDebug.disabled");
  const fs::path created = tmp_.path() / "created";
  const std::string code = "open(" + Json(created.string()).dump() + ", 'w').close()";
  expect_error(call(bridge, "runtime.debug.eval", eval(code), 10s), "runtimeDebug.disabled");
  // The code would have created this file, so its absence shows that the code was refused before
  // it ran, not just answered with an error.
  EXPECT_FALSE(fs::exists(created));
}

}  // namespace
}  // namespace zov::server
