// The bridge, dispatcher and app intents against real worker processes: a Python script speaking
// the pipe with python3-msgpack, started as a velmor pipe shell.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app_intent_pipe.hpp"
#include "app_worker_pipe_bridge.hpp"
#include "support.hpp"
#include "velmor/spawn.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json envelope(std::string_view kind, Json fields = Json::object()) {
  Json e = {{"jsonrpc", "2.0"}, {"protocolVersion", 1}, {"kind", kind}, {"originNid", 300}, {"originName", "worker"}};
  e.update(fields);
  return e;
}

Json request(std::string id, std::string method, Json fields = Json::object()) {
  fields["id"] = std::move(id);
  fields["method"] = std::move(method);
  return envelope("request", std::move(fields));
}

Json send(Json e, bool split = false) { return {{"envelope", std::move(e)}, {"split", split}}; }

Json dispatch(std::string id, Json params, std::string op_id = "op-1") {
  Json fields = {{"params", std::move(params)}};
  if (!op_id.empty()) fields["opId"] = op_id;
  return request(std::move(id), "app.intent.dispatch", fields);
}

class PipeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<ServerState>();
    state_->instance_id = *random_hex(16);
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
  }

  fs::path file(const std::string& name) const { return tmp_.path() / name; }

  std::string spawn_worker(Json scenario) {
    const auto path = file("scenario-" + std::to_string(++workers_) + ".json");
    std::ofstream(path) << scenario.dump();
    velmor::NativeSpawnRequest spawn;
    spawn.command = {"/usr/bin/python3", PIPE_WORKER, path.string()};
    auto record = velmor::spawn_pipe_shell(manager_, spawn, {});
    EXPECT_TRUE(record) << record.error().report();
    return record->id;
  }

  std::future<Result<void>> bridge(const std::string& shell_id, const std::string& app_id) {
    PipeBridgeStart start{io_.get_executor(), manager_, shell_id, app_id, state_};
    return std::async(std::launch::async, run_pipe_bridge, std::move(start));
  }

  Result<void> outcome(std::future<Result<void>>& running) {
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
    return running.get();
  }

  std::vector<Json> log(const std::string& name) const {
    std::vector<Json> lines;
    std::ifstream in(file(name));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  std::map<std::string, Json> replies_by_id(const std::string& name) const {
    std::map<std::string, Json> by_id;
    for (auto& reply : log(name)) by_id[reply.value("id", "")] = reply;
    return by_id;
  }

  void set_running(const std::string& app_id, const std::string& shell_id) {
    auto table = state_->running_apps->snapshot();
    RunningApp app;
    app.app_id = app_id;
    app.shell_id = shell_id;
    table[app_id] = app;
    state_->running_apps->replace(std::move(table));
  }

  void wait_registered(const std::string& app_id) {
    ASSERT_TRUE(velmor::test::wait_until([&] { return find_intent_target(state_->instance_id, app_id).has_value(); }));
  }

  velmor::test::TempDir tmp_;
  velmor::NativeManager manager_ = velmor::test::make_manager(tmp_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  std::shared_ptr<ServerState> state_;
  int workers_ = 0;
};

TEST_F(PipeBridgeTest, AnswersEveryRequestOnceFromItsNode) {
  auto shell = spawn_worker({{"send",
                              {send(request("a", "fs.list")), send(request("b", "runTarget.routes.list")),
                               send(request("c", "git.status", {{"targetName", "service.git"}, {"targetNid", 2200}})),
                               send(envelope("notification", {{"method", "progress.tick"}})),
                               send(envelope("response", {{"id", "nobody"}, {"targetNid", 1}})),
                               send(request("d", "search.files"), true),
                               send(dispatch("e", {{"targetApp", "code_zov"}}))}},
                             {"log", file("replies").string()},
                             {"exit_after", 5}});
  auto running = bridge(shell, "terminal");
  ASSERT_TRUE(outcome(running));

  auto replies = replies_by_id("replies");
  ASSERT_EQ(replies.size(), 5u);
  struct Case {
    std::string id, code, message, origin_name;
    std::uint32_t origin_nid;
  };
  for (const auto& c : std::vector<Case>{
           {"a", "protocol.methodNotFound", "Method not found: fs.list", "framework.tarnik", 1},
           {"b", "runTarget.unavailable", "the run-target registry is not available in this build", "framework.tarnik", 1},
           {"c", "protocol.methodNotFound", "Method not found: git.status", "service.git", 2200},
           {"d", "protocol.methodNotFound", "Method not found: search.files", "framework.tarnik", 1},
           // The sender's app has no running worker record.
           {"e", "appIntent.failed", "appIntent.staleWorker", "framework.tarnik", 1},
       }) {
    const Json& reply = replies.at(c.id);
    EXPECT_EQ(reply["kind"], "error") << c.id;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.id;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.id;
    EXPECT_EQ(reply["error"]["retryable"], false) << c.id;
    EXPECT_EQ(reply["originName"], c.origin_name) << c.id;
    EXPECT_EQ(reply["originNid"], c.origin_nid) << c.id;
    EXPECT_EQ(reply["targetName"], "worker") << c.id;
    EXPECT_EQ(reply["targetNid"], 300) << c.id;
  }
}

TEST_F(PipeBridgeTest, StreamEndsAndBadFramesStopTheBridgeWithTheirError) {
  const Json note = envelope("notification", {{"method", "n"}});
  // A frame cut short: a five-member map holding only its first member.
  const std::string packed = "85a76a736f6e727063a3322e30";
  struct Case {
    std::string name;
    Json sends;
    std::string error;  // empty: a clean end
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"clean end", {send(note)}, ""},
      {"truncated frame", {send(note), {{"hex", packed}}}, "invalid pipe envelope: truncated frame at EOF"},
      {"not a map", {{{"hex", "93010203"}}}, "invalid pipe envelope: expected an envelope map"},
      {"corrupt bytes", {send(note), {{"hex", "81c1c0"}}}, "MessagePack parse error: ", true},
      {"wrong version", {send(envelope("notification", {{"protocolVersion", 2}}))},
       "invalid pipe envelope: unsupported protocolVersion 2"},
      {"request without id", {send(envelope("request", {{"method", "x"}}))},
       "invalid pipe envelope: request id is required"},
      {"readiness", {send(request("r", "app.readiness"))}, "unknown readiness app"},
  };
  for (const auto& c : cases) {
    auto shell = spawn_worker({{"send", c.sends}, {"read", true}, {"exit_after", 0}});
    auto running = bridge(shell, "terminal");
    auto result = outcome(running);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      if (c.prefix) {
        EXPECT_TRUE(result.error().message().starts_with(c.error)) << c.name << ": " << result.error().message();
      } else {
        EXPECT_EQ(result.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST_F(PipeBridgeTest, RequestsBeforeACorruptFrameAreStillAnswered) {
  auto shell = spawn_worker({{"send", {send(request("a", "fs.list")), {{"pause", 0.5}}, {{"hex", "81c1c0"}}}},
                             {"log", file("replies").string()},
                             {"exit_after", 1}});
  auto running = bridge(shell, "terminal");
  auto result = outcome(running);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("MessagePack parse error: "));
  auto replies = replies_by_id("replies");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.at("a")["error"]["code"], "protocol.methodNotFound");
}

TEST_F(PipeBridgeTest, WriterQueueHoldsAtMost256FramesWhileTheWorkerDoesNotRead) {
  const auto go = file("go");
  auto shell = spawn_worker({{"wait_for", go.string()}, {"exit_after", 257}, {"log", file("seen").string()}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;

  pipe::PipeEnvelope big;
  big.kind = pipe::PipeMessageKind::notification;
  big.origin_nid = 1;
  big.origin_name = "framework.tarnik";
  big.params = Json{{"pad", std::string(96 * 1024, 'x')}};  // more than the pipe buffer
  ASSERT_TRUE(queue_pipe_frame(*sink, big));
  // The writer has taken the first frame and is stuck writing it.
  ASSERT_TRUE(velmor::test::wait_until([&] { return sink->frames->size() == 0; }));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue_pipe_frame(*sink, big)) << i;
  auto refused = queue_pipe_frame(*sink, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app-worker pipe writer queue is full");

  std::ofstream{go};
  ASSERT_TRUE(outcome(running));
  EXPECT_EQ(log("seen").size(), 257u);
  auto closed = queue_pipe_frame(*sink, big);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "app-worker pipe writer is closed");
}

TEST_F(PipeBridgeTest, AWriteErrorEndsTheBridgeWithIt) {
  auto shell = spawn_worker({{"close_stdin", true}, {"exit_after", 0}, {"linger", 2}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  pipe::PipeEnvelope note;
  note.kind = pipe::PipeMessageKind::notification;
  note.origin_nid = 1;
  note.origin_name = "framework.tarnik";
  // Frames written before the worker has closed its input still go through; the first one after fails.
  std::string refused;
  ASSERT_TRUE(velmor::test::wait_until([&] {
    auto queued = queue_pipe_frame(*sink, note);
    if (!queued) refused = queued.error().message();
    std::this_thread::sleep_for(20ms);
    // Between the writer's end and its closing of the sink, senders see it disconnected.
    return refused == "app-worker pipe writer is closed";
  }));
  auto result = outcome(running);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Broken pipe (os error 32)");
}

TEST_F(PipeBridgeTest, ASecondStartForARunningShellStartsNothing) {
  const auto go = file("go");
  auto shell = spawn_worker({{"wait_for", go.string()}, {"exit_after", 0}});
  std::optional<velmor::NativeManager> manager = manager_;
  EXPECT_TRUE(start_pipe_bridge(manager, shell, "code_zov", state_, io_.get_executor()));
  EXPECT_FALSE(start_pipe_bridge(manager, shell, "code_zov", state_, io_.get_executor()));
  EXPECT_FALSE(start_pipe_bridge(std::nullopt, "other", "code_zov", state_, io_.get_executor()));
  wait_registered("code_zov");
  std::ofstream{go};
  // Once the first bridge has ended the id is free again; the new bridge finds the shell gone.
  ASSERT_TRUE(velmor::test::wait_until([&] { return start_pipe_bridge(manager, shell, "code_zov", state_, io_.get_executor()); }));
  std::this_thread::sleep_for(1s);
}

TEST(IntentTargetRegistry, AnOlderTargetsEndLeavesTheNewerEntry) {
  const std::string scope = *random_hex(16);
  auto sink = std::make_shared<PipeSink>();
  auto older = register_intent_target(scope, "code_zov", "shell-1", sink);
  auto newer = register_intent_target(scope, "code_zov", "shell-2", sink);
  EXPECT_TRUE(older->closed);
  update_live_pipe_target(older);
  auto found = find_intent_target(scope, "code_zov");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, newer);
  update_live_pipe_target(newer);
  auto gone = find_intent_target(scope, "code_zov");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "appIntent.targetUnavailable");
}

TEST(IntentAllowList, OnlyTheListedSendersTargetsAndIntents) {
  struct Case {
    std::string_view sender, target, intent;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"file_editor", "code_zov", "document.open", true},
           {"file_explorer", "code_zov", "project.openDirectory", true},
           {"terminal", "code_zov", "document.open", false},
           {"terminal", "code_zov", "terminal.createSession", true},
           {"code_zov", "code_zov", "sidebar.openApp", true},
           {"code_zov", "code_zov", "project.openDirectory", false},
           {"file_editor", "terminal", "sidebar.openApp", false},
           {"file_editor", "code_zov", "Document.open", false},
       }) {
    EXPECT_EQ(intent_allowed(c.sender, c.target, c.intent), c.allowed) << c.sender << " " << c.intent;
  }
}

// A target worker of "code_zov" and a sender of "terminal": the sender's dispatches go out once
// both bridges run and both apps have their running records.
class IntentTest : public PipeBridgeTest {
 protected:
  // Returns the sender's replies by id.
  std::map<std::string, Json> run(Json target_scenario, Json sends, int replies) {
    const auto go = file("go");
    target_scenario["log"] = file("delivered").string();
    auto target = spawn_worker(target_scenario);
    auto target_bridge = bridge(target, "code_zov");
    auto sender = spawn_worker({{"wait_for", go.string()},
                                {"send", sends},
                                {"log", file("replies").string()},
                                {"exit_after", replies}});
    auto sender_bridge = bridge(sender, "terminal");
    set_running("code_zov", target);
    set_running("terminal", sender);
    wait_registered("code_zov");
    wait_registered("terminal");
    sender_shell_ = sender;
    std::ofstream{go};
    EXPECT_TRUE(outcome(sender_bridge));
    EXPECT_TRUE(outcome(target_bridge));
    return replies_by_id("replies");
  }

  std::string sender_shell_;
};

Json intent(std::string name, Json context = Json::object(), std::string target = "code_zov") {
  return {{"targetApp", std::move(target)}, {"intent", std::move(name)}, {"context", std::move(context)}};
}

// Params whose compact JSON is exactly `bytes` long.
Json padded(std::size_t bytes) {
  Json params = intent("terminal.createSession");
  params["payload"] = "";
  const std::size_t base = to_compact(params).size();
  params["payload"] = std::string(bytes - base, 'p');
  return params;
}

TEST_F(IntentTest, DeliversAllowedIntentsAndRefusesTheRest) {
  Json no_context = intent("terminal.createSession");
  no_context.erase("context");
  Json extra_member = intent("terminal.createSession");
  extra_member["colour"] = "blue";
  auto replies = run({{"reply", "result"}, {"exit_after", 2}},
                     {send(dispatch("ok", intent("terminal.createSession", {{"cwd", "/"}}))),
                      send(dispatch("not-allowed", intent("document.open"))),
                      send(dispatch("other-target", intent("sidebar.openApp", Json::object(), "file_editor"))),
                      send(dispatch("null-context", intent("terminal.createSession", nullptr))),
                      send(dispatch("text-context", intent("terminal.createSession", "ctx"))),
                      send(dispatch("no-context", no_context)),
                      send(dispatch("extra", extra_member)),
                      send(dispatch("no-op-id", intent("terminal.createSession"), "")),
                      send(dispatch("fits", padded(65'536))),
                      send(dispatch("too-large", padded(65'537))),
                      send(request("open", "app.open", {{"params", {{"appId", "files"}}}, {"opId", "o"}}))},
                     11);
  ASSERT_EQ(replies.size(), 11u);
  const std::map<std::string, std::string> refusals = {
      {"not-allowed", "appIntent.notAllowed"},
      {"other-target", "appIntent.notAllowed"},
      {"null-context", "appIntent.contextRequired"},
      {"text-context", "appIntent.contextRequired"},
      {"no-context", "missing field `context`"},
      {"extra", "unknown field `colour`, expected one of `targetApp`, `intent`, `context`, `payload`"},
      {"no-op-id", "appIntent.operationIdRequired"},
      {"too-large", "appIntent.payloadTooLarge"},
      {"open", "appOpen.failed: HTTP status 404 Not Found"},
  };
  for (const auto& [id, message] : refusals) {
    EXPECT_EQ(replies.at(id)["error"]["code"], "appIntent.failed") << id;
    EXPECT_EQ(replies.at(id)["error"]["message"], message) << id;
  }

  const Json& ok = replies.at("ok");
  ASSERT_EQ(ok["kind"], "response") << ok.dump();
  EXPECT_EQ(ok["originName"], "framework.tarnik");
  const Json& delivered = ok["result"]["echo"];
  EXPECT_EQ(delivered, (Json{{"context", {{"cwd", "/"}}},
                             {"intent", "terminal.createSession"},
                             {"payload", nullptr},
                             {"source", {{"appId", "terminal"}, {"shellId", sender_shell_}}}}));
  EXPECT_EQ(replies.at("fits")["kind"], "response");

  auto deliveries = log("delivered");
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& d : deliveries) {
    EXPECT_EQ(d["method"], "app.intent.deliver");
    EXPECT_EQ(d["id"], d["correlationId"]);
    EXPECT_EQ(d["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(d["originName"], "framework.tarnik");
    EXPECT_EQ(d["originNid"], 1);
    EXPECT_FALSE(d.contains("targetName"));
    EXPECT_EQ(d["opId"], "op-1");
  }
}

TEST_F(IntentTest, TargetErrorRecordsComeBackAsCodeAndMessage) {
  auto replies = run({{"reply", "error"}, {"exit_after", 1}},
                     {send(dispatch("x", intent("sidebar.openApp")))}, 1);
  EXPECT_EQ(replies.at("x")["error"]["message"], "target.refused: not now");
}

TEST_F(IntentTest, UnmatchedRepliesTimeOutAndASeventeenthIntentIsBusy) {
  state_->app_intent_timeout = 1500ms;
  Json sends = Json::array();
  for (int i = 0; i < 17; ++i) sends.push_back(send(dispatch("i" + std::to_string(i), intent("sidebar.openApp"))));
  // The target answers, but with a correlation id that is not the delivery's.
  auto replies = run({{"reply", "wrong_correlation"}, {"exit_after", 16}, {"linger", 2.5}}, sends, 17);
  ASSERT_EQ(replies.size(), 17u);
  int timeouts = 0, busy = 0;
  for (const auto& [id, reply] : replies) {
    const auto message = reply["error"]["message"].get<std::string>();
    timeouts += message == "appIntent.timeout: execution outcome may be unknown";
    busy += message == "appIntent.busy";
  }
  EXPECT_EQ(timeouts, 16);
  EXPECT_EQ(busy, 1);
}

TEST_F(IntentTest, ATargetThatStopsWhileADeliveryWaitsDisconnectsIt) {
  auto replies = run({{"reply", "none"}, {"exit_after", 1}}, {send(dispatch("x", intent("sidebar.openApp")))}, 1);
  EXPECT_EQ(replies.at("x")["error"]["message"], "appIntent.disconnected: execution outcome may be unknown");
}

TEST_F(IntentTest, ASenderThatStopsEndsItsWaitingDeliveryAtOnce) {
  state_->app_intent_timeout = 20s;
  const auto go = file("go");
  auto target = spawn_worker({{"reply", "none"}, {"exit_after", 1}, {"linger", 2}, {"log", file("delivered").string()}});
  auto target_bridge = bridge(target, "code_zov");
  // The sender exits shortly after its dispatch, without waiting for the reply.
  auto sender = spawn_worker({{"wait_for", go.string()}, {"send", {send(dispatch("x", intent("sidebar.openApp")))}},
                              {"exit_after", 0}, {"linger", 0.5}});
  auto sender_bridge = bridge(sender, "terminal");
  set_running("code_zov", target);
  set_running("terminal", sender);
  wait_registered("code_zov");
  wait_registered("terminal");
  auto waiting = *find_intent_target(state_->instance_id, "code_zov");
  std::ofstream{go};
  ASSERT_TRUE(velmor::test::wait_until([&] { return log("delivered").size() == 1; }));
  EXPECT_TRUE(outcome(sender_bridge));
  // The delivery ended with its sender, long before its time limit.
  const auto pending = [&] {
    std::lock_guard lock(waiting->mutex);
    return waiting->pending.size();
  };
  ASSERT_TRUE(velmor::test::wait_until([&] { return pending() == 0; }, 5s));
  EXPECT_TRUE(outcome(target_bridge));
}

}  // namespace
}  // namespace zov::server
