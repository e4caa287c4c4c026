// The bridge, dispatcher and app intents against real worker processes: a Python script speaking
// the pipe with python3-msgpack, started as a velmor pipe shell.

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "captured_stdout.hpp"
#include "framework_services/scheduler/search_jobs.hpp"
#include "pipe/app_intent_pipe.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "pipe/envelope_replies.hpp"
#include "pipe_bridge_fixture.hpp"
#include "support.hpp"
#include "velmor/spawn.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server {
namespace {

// Five of the seven envelopes are requests. The notification and the response, whose id nobody
// waits for, must get no answer. The worker leaves after reading five envelopes, so five different
// ids in its log also mean that no request was answered twice.
TEST_F(PipeBridgeTest, AnswersEveryRequestOnceFromItsNode) {
  auto shell = spawn_worker({{"send",
                              {send(request("a", "fs.list")), send(request("b", "runTarget.routes.watch")),
                               send(request("c", "git.status", {{"targetName", "service.git"}, {"targetNid", 2200}})),
                               send(envelope("notification", {{"method", "progress.tick"}})),
                               send(envelope("response", {{"id", "nobody"}, {"targetNid", 1}})),
                               send(request("d", "search.files"), true),
                               send(dispatch("e", {{"targetApp", "code_zov"}}))}},
                             {"log", file("replies").string()},
                             {"exit_after", 5}});
  auto running = bridge(shell, "terminal");
  // The log is read only after the bridge has ended, when the worker has written all it is going
  // to write.
  ASSERT_TRUE(outcome(running));

  auto replies = replies_by_id("replies");
  ASSERT_EQ(replies.size(), 5u);
  // The expected origin is the node a request was addressed to: "c" names service.git with 2200
  // and is answered from there, while requests without a target are answered by framework.tarnik
  // with 1.
  struct Case {
    std::string id, code, message, origin_name;
    std::uint32_t origin_nid;
  };
  for (const auto& c : std::vector<Case>{
           {"a", "protocol.methodNotFound", "Method not found: fs.list", "framework.tarnik", 1},
           {"b", "protocol.methodNotFound", "Method not found: runTarget.routes.watch", "framework.tarnik", 1},
           {"c", "protocol.methodNotFound", "Method not found: git.status", "service.git", 2200},
           {"d", "protocol.methodNotFound", "Method not found: search.files", "framework.tarnik", 1},
           // The sender's app has no running worker record.
           {"e", "appIntent.failed", "appIntent.staleWorker", "framework.tarnik", 1},
       }) {
    // at() throws for a missing id and so fails the test, where operator[] would quietly add an
    // empty entry.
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

// The file methods answer through the bridge, with the lanes and the blocking pool of the scheduler.
// The requests run concurrently, so each works on its own entries.
TEST_F(PipeBridgeTest, FileMethodsAnswerThroughTheBridge) {
  // Everything is created before the worker starts, because its requests may be handled as soon as
  // it runs.
  const fs::path root = file("project");
  for (const char* dir : {"src", "listed", "dest", "taken"}) fs::create_directories(root / dir);
  std::ofstream(root / "src" / "a.txt") << "alpha";
  std::ofstream(root / "listed" / "one.txt") << "1";
  std::ofstream(root / "taken" / "a.txt") << "already";
  const Json at_root = {{"root", root.string()}};
  // Adds the project root to the params of each request. The "bad" request goes without it and
  // fails on its numeric path.
  auto with = [&](Json params) {
    params.update(at_root);
    return Json{{"params", std::move(params)}};
  };
  auto shell = spawn_worker(
      {{"send",
        {send(request("mkdir", "fs.createDirectory", with({{"name", "made"}}))),
         send(request("touch", "fs.createFile", with({{"parentRel", "src"}, {"name", "new.txt"}}))),
         send(request("list", "fs.listDirectory", with({{"path", "listed"}, {"projectGeneration", 7}}))),
         send(request("lists", "fs.listDirectories", with({{"paths", {"listed", "taken", "listed", "missing"}}}))),
         send(request("copy", "fs.copy", with({{"source", "src/a.txt"}, {"destination", "dest"}}))),
         send(request("again", "fs.copy", with({{"source", "src/a.txt"}, {"destination", "taken"}}))),
         send(request("outside", "fs.delete", with({{"path", "../elsewhere"}}))),
         send(request("bad", "fs.rename", {{"params", {{"path", 5}}}}))}},
       {"log", file("replies").string()},
       {"exit_after", 8}});
  auto running = bridge(shell, "terminal");
  ASSERT_TRUE(outcome(running));
  auto replies = replies_by_id("replies");
  ASSERT_EQ(replies.size(), 8u);
  for (const char* id : {"mkdir", "touch", "list", "lists", "copy"}) {
    EXPECT_EQ(replies.at(id)["kind"], "response") << id << replies.at(id).dump();
  }
  // Changed paths are reported relative to the root, so a parentRel of "src" and the name
  // "new.txt" give "src/new.txt".
  EXPECT_EQ(replies.at("mkdir")["result"]["changedPaths"], Json::array({"made"}));
  EXPECT_EQ(replies.at("touch")["result"]["changedPaths"], Json::array({"src/new.txt"}));
  const Json& listing = replies.at("list")["result"];
  EXPECT_EQ(listing["dto"], "FsDirectoryListing");
  // The caller's number comes back unchanged.
  EXPECT_EQ(listing["projectGeneration"], 7);
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["relativePath"], "listed/one.txt");
  const Json& listings = replies.at("lists")["result"];
  // Four paths were asked for. "listed" occurs twice and is listed once, and "missing" goes to
  // failedPaths without failing the request, which leaves two listings.
  EXPECT_EQ(listings["listings"].size(), 2u);
  EXPECT_EQ(listings["failedPaths"], Json::array({"missing"}));
  EXPECT_EQ(replies.at("copy")["result"]["changedPaths"], Json::array({"dest/a.txt"}));
  EXPECT_TRUE(fs::exists(root / "dest" / "a.txt"));

  struct Refusal {
    std::string id, code;
  };
  // In turn: the destination already holds a file of that name, the path leads out of the root,
  // and the path is a number, which is refused while the params are decoded.
  for (const auto& r : std::vector<Refusal>{{"again", "fs.alreadyExists"},
                                            {"outside", "fs.outsideRoot"},
                                            {"bad", "protocol.invalidParams"}}) {
    EXPECT_EQ(replies.at(r.id)["kind"], "error") << r.id;
    EXPECT_EQ(replies.at(r.id)["error"]["code"], r.code) << r.id << replies.at(r.id).dump();
  }
}

TEST_F(PipeBridgeTest, StreamEndsAndBadFramesStopTheBridgeWithTheirError) {
  const Json note = envelope("notification", {{"method", "n"}});
  // A frame cut short: a five-member map holding only its first member.
  const std::string packed = "85a76a736f6e727063a3322e30";
  // With `prefix` set, just the start of the message is compared, for a parser's message whose
  // remainder the test does not fix.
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
      // The stream ends inside a frame whose first value is already wrong: that fault is the error.
      {"early fault at EOF", {send(note), {{"hex", "86a76a736f6e72706305"}}},
       "MessagePack parse error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    // A bridge ends at its first fault, so each case needs a worker and a bridge of its own.
    auto shell = spawn_worker({{"send", c.sends}, {"read", true}, {"exit_after", 0}});
    auto running = bridge(shell, "terminal");
    auto result = outcome(running);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not reached on a
      // successful result.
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

// A worker whose readiness is not taken has no bridge left and is no app's worker: it is ended.
TEST_F(PipeBridgeTest, AWorkerWhoseReadinessIsRefusedIsEnded) {
  // The well-formed notification. The first case sends it as it is, so its refusal can come only
  // from the worker not being current.
  const Json ready = envelope("notification", {{"method", "app.readiness"},
                                               {"targetName", "framework.tarnik"},
                                               {"params", {{"status", "ready"}, {"phase", "serving"}}}});
  // `current` decides whether the app's running record names the shell started here or another
  // one.
  struct Case {
    std::string name;
    bool current;
    Json params;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"another worker is current", false, ready["params"], "readiness came from a non-current worker"},
           {"a payload of its own", true, {{"status", "Ready"}, {"phase", "serving"}},
            "invalid pipe readiness payload"},
       }) {
    Json sent = ready;
    sent["params"] = c.params;
    // It never reads, and would sleep for an hour.
    auto shell = spawn_worker({{"send", {send(sent)}}, {"read", false}});
    // Must come before the snapshot below, since this is what adds the app to the registry on the
    // first round; by_id.at would throw without it.
    set_running("piped", c.current ? shell : "another-shell");
    auto registry = state_->registry->snapshot();
    // Changes a copy; the bridge sees the app's readiness support only after replace(), which is
    // why both precede the start of the bridge.
    registry.apps[registry.by_id.at("piped")].raw = {{"readiness_support", "pipe"}};
    state_->registry->replace(std::move(registry));

    auto running = bridge(shell, "piped");
    auto result = outcome(running);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    const pid_t pid = static_cast<pid_t>(pids_.at(shell));
    // Signal 0 delivers nothing and just asks whether the process exists. A process that has ended
    // but has not been reaped still counts as existing, so this waits for the reaping too. The
    // worker would otherwise outlast the wait by far, so its end must come from the server.
    EXPECT_TRUE(velmor::test::wait_until([&] { return ::kill(pid, 0) != 0; })) << c.name;
  }
}

TEST_F(PipeBridgeTest, RequestsBeforeACorruptFrameAreStillAnswered) {
  // The pause leaves time for the request to be answered before the bytes that end the bridge
  // arrive.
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

// The numbers fit together as 1 + 256 = 257: one frame that the writer has taken out of the queue,
// and 256 that fill the queue behind it. The worker starts reading when the file "go" appears.
TEST_F(PipeBridgeTest, WriterQueueHoldsAtMost256FramesWhileTheWorkerDoesNotRead) {
  const auto go = file("go");
  auto shell = spawn_worker({{"wait_for", go.string()}, {"exit_after", 257}, {"log", file("seen").string()}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  // The sink is held by the test itself, so it can still be asked after the bridge has ended and
  // its target is gone.
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;

  pipe::PipeEnvelope big;
  big.kind = pipe::PipeMessageKind::notification;
  big.origin_nid = 1;
  big.origin_name = "framework.tarnik";
  big.params = Json{{"pad", std::string(96 * 1024, 'x')}};  // more than the pipe buffer
  ASSERT_TRUE(queue_pipe_frame(*sink, big));
  // The writer has taken the first frame and is stuck writing it.
  ASSERT_TRUE(velmor::test::wait_until([&] { return sink->frames->size() == 0; }));
  // An empty queue shows that the frame was taken, not yet that the pipe is full. The pause gives
  // the writer time to get stuck, so that it takes no second frame while the loop counts.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue_pipe_frame(*sink, big)) << i;
  // A full queue refuses at once instead of blocking the sender.
  auto refused = queue_pipe_frame(*sink, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app-worker pipe writer queue is full");

  // The temporary creates the empty file and closes it in the same statement.
  std::ofstream{go};
  ASSERT_TRUE(outcome(running));
  // All the accepted frames arrive. The refused one was not queued, or there would be 258.
  EXPECT_EQ(log("seen").size(), 257u);
  // After the bridge's end the same sink gives a different error, so a sender can tell a full
  // queue from a closed one.
  auto closed = queue_pipe_frame(*sink, big);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "app-worker pipe writer is closed");
}

// The failing side here is the server's writing, so the test keeps queueing small frames until the
// broken pipe is noticed. Without traffic nothing would reveal that the worker has closed its
// input.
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
    // `refused` keeps the latest error and is not cleared by a successful send. Errors before the
    // final one are passed over; the loop ends when the sink reports itself closed.
    auto queued = queue_pipe_frame(*sink, note);
    if (!queued) refused = queued.error().message();
    std::this_thread::sleep_for(20ms);
    // Between the writer's end and its closing of the sink, senders see it disconnected.
    return refused == "app-worker pipe writer is closed";
  }));
  auto result = outcome(running);
  ASSERT_FALSE(result);
  // The bridge's result is the write error itself, not the "closed" message that the senders get.
  EXPECT_EQ(result.error().message(), "Broken pipe (os error 32)");
}

// The shell's id is the key: a second start is refused while the first bridge runs, and it is
// accepted again afterwards. Without a manager nothing starts either.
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
  // The test has no future for a bridge started this way, so it allows this one a second to find
  // its shell gone before TearDown stops io_.
  std::this_thread::sleep_for(1s);
}

// Params are decoded and checked before the registry is reached; what passes is registered,
// released or listed (an empty code: a result).
TEST_F(PipeBridgeTest, RunTargetMethodsCheckTheirParamsBeforeTheRegistry) {
  // Params of nullopt send a request without the member, which is a different case from an empty
  // object. An empty `message` on a refusal leaves the text unchecked.
  struct Case {
    std::string id, method;
    std::optional<Json> params;
    std::string code, message;
  };
  const Json set = {{"ownerId", "o"}, {"shellId", "s"}, {"primaryPort", 5173}, {"primaryUrl", "http://127.0.0.1:5173/"}};
  const std::vector<Case> cases = {
      {"release-none", "runTarget.route.release", std::nullopt, "protocol.invalidParams",
       "invalid runTarget.route.release params: missing field `ownerId`"},
      {"release-blank", "runTarget.route.release", Json{{"ownerId", "  "}}, "runTarget.invalidRequest",
       "ownerId is required"},
      {"release", "runTarget.route.release", Json{{"ownerId", "o"}, {"ticket", "t"}}, "", ""},
      {"register-none", "runTarget.route.register", std::nullopt, "protocol.invalidParams",
       "invalid runTarget.route.register params: invalid type: null, expected struct RunTargetRegisterRequest"},
      {"register-port", "runTarget.route.register", Json{{"ownerId", "o"}, {"shellId", "s"}, {"port", 0}},
       "runTarget.invalidRequest", "port must be between 1 and 65535"},
      {"register-shell", "runTarget.route.register", Json{{"ownerId", "o"}, {"shellId", ""}, {"port", 5173}},
       "runTarget.invalidRequest", "shellId is required"},
      // Without originalUrl the URL checked is http://127.0.0.1:5173/, which passes.
      {"register", "runTarget.route.register", Json{{"ownerId", "o"}, {"shellId", "s"}, {"port", 5173}}, "", ""},
      {"register-big", "runTarget.route.register", Json{{"ownerId", "o"}, {"shellId", "s"}, {"port", 70000}},
       "protocol.invalidParams", ""},
      {"register-url", "runTarget.route.register",
       Json{{"ownerId", "o"}, {"shellId", "s"}, {"port", 5173}, {"originalUrl", "http://10.0.0.1:5173/"}},
       "runTarget.invalidRequest", "originalUrl must address server loopback"},
      {"set-partial", "runTarget.routes.register", Json{{"ownerId", "o"}, {"other", 1}}, "protocol.invalidParams",
       "invalid runTarget.routes.register params: missing field `shellId`"},
      {"set-port", "runTarget.routes.register", Json{{"ownerId", "o"}, {"shellId", "s"}, {"primaryPort", 0}, {"primaryUrl", ""}},
       "runTarget.invalidRequest", "primaryPort must be between 1 and 65535"},
      {"set", "runTarget.routes.register", set, "", ""},
      {"list", "runTarget.routes.list", Json{{"anything", 1}}, "", ""},
  };
  // The requests run side by side, so the order that the checks below rely on is made: "set" after
  // every other answer (it renews the route "register" made), and "list" after "set".
  Json sends = Json::array();
  // Collects the ids in the order sent. "set" waits for the eleven before it and "list" for
  // twelve, "set" included. Each await_ids step holds a copy of the array as it stood then, so
  // later ids are not waited for.
  Json answered = Json::array();
  for (const auto& c : cases) {
    if (c.id == "set" || c.id == "list") sends.push_back({{"await_ids", answered}});
    Json fields = Json::object();
    if (c.params) fields["params"] = *c.params;
    sends.push_back(send(request(c.id, c.method, fields)));
    answered.push_back(c.id);
  }
  auto shell = spawn_worker({{"send", sends},
                             {"send_while_reading", true},
                             {"log", file("replies").string()},
                             {"exit_after", cases.size()}});
  auto running = bridge(shell, "terminal");
  ASSERT_TRUE(outcome(running));
  auto replies = replies_by_id("replies");
  ASSERT_EQ(replies.size(), cases.size());
  for (const auto& c : cases) {
    if (c.code.empty()) {
      EXPECT_EQ(replies.at(c.id)["kind"], "response") << c.id << replies.at(c.id).dump();
      continue;
    }
    const Json& error = replies.at(c.id)["error"];
    // The code tells at which stage a request failed. A port of 70000 does not fit the range up to
    // 65535 and fails in decoding as protocol.invalidParams; a port of 0 decodes and is refused by
    // the later check as runTarget.invalidRequest.
    EXPECT_EQ(error["code"], c.code) << c.id;
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message) << c.id;
    }
    EXPECT_EQ(error["retryable"], false) << c.id;
    EXPECT_FALSE(error.contains("details")) << c.id;
  }
  // The ticket "t" belongs to no route, so nothing is released, even if "register" for the same
  // owner happens to run first.
  EXPECT_EQ(replies.at("release")["result"], Json({{"dto", "RunTargetReleaseResult"}, {"version", 1}, {"released", false}}));
  const Json& route = replies.at("register")["result"];
  EXPECT_EQ(route["dto"], "RunTargetRoute");
  // Only the port was sent; the URL was made from it.
  EXPECT_EQ(route["originalUrl"], "http://127.0.0.1:5173/");
  EXPECT_EQ(route["tunnelPath"], "/api/run-targets/" + route["ticket"].get<std::string>() + "/tunnel");
  // The set replaced the owner's single route: one group, with no additional routes.
  const Json& listed = replies.at("list")["result"];
  // "register" and "set" use the same owner, so two groups here would mean that the first route
  // had survived.
  ASSERT_EQ(listed["groups"].size(), 1u);
  EXPECT_EQ(listed["groups"][0], replies.at("set")["result"]);
  EXPECT_EQ(listed["groups"][0]["additional"], Json::array());
}

// A reply is treated differently from a frame given to queue_pipe_frame: it is not refused when
// the queue is full. The expected 258 envelopes are one stuck in the writer, 256 queued and the
// reply.
TEST_F(PipeBridgeTest, AReplyToAFullQueueWaitsForRoomAndArrivesAfterWhatWasQueued) {
  // Two files steer the worker separately: "go" lets it send its request, and "read" lets it start
  // reading.
  const auto go = file("go");
  const auto read = file("read");
  auto shell = spawn_worker({{"wait_for", go.string()},
                             {"send", {send(request("q", "fs.list"))}},
                             {"read_after", read.string()},
                             {"exit_after", 258},
                             {"log", file("seen").string()}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  pipe::PipeEnvelope big;
  big.kind = pipe::PipeMessageKind::notification;
  big.origin_nid = 1;
  big.origin_name = "framework.tarnik";
  big.params = Json{{"pad", std::string(96 * 1024, 'x')}};
  // One frame stuck in the writer and 256 queued behind it.
  ASSERT_TRUE(queue_pipe_frame(*sink, big));
  ASSERT_TRUE(velmor::test::wait_until([&] { return sink->frames->size() == 0; }));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue_pipe_frame(*sink, big)) << i;

  std::ofstream{go};
  std::this_thread::sleep_for(500ms);  // the request is read and answered while the queue is full
  std::ofstream{read};
  EXPECT_TRUE(outcome(running));
  auto seen = log("seen");
  ASSERT_EQ(seen.size(), 258u);
  // Indexes 0 to 256 are the notifications. The reply is the last envelope, so it did not overtake
  // any frame queued before it.
  for (std::size_t i = 0; i < 257; ++i) EXPECT_EQ(seen[i]["kind"], "notification") << i;
  EXPECT_EQ(seen.back()["id"], "q");
  EXPECT_EQ(seen.back()["error"]["code"], "protocol.methodNotFound");
}

TEST_F(PipeBridgeTest, AWorkerThatStopsReadingGetsEveryReplyOnceItReadsAgain) {
  // Well above the 256 frames that the writer queue holds, so most replies must wait somewhere
  // else or hold back the reading of requests.
  constexpr int kRequests = 1000;
  const auto read = file("read");
  Json sends = Json::array();
  for (int i = 0; i < kRequests; ++i) sends.push_back(send(request("r" + std::to_string(i), "search.config.get")));
  // The worker lets itself read again, and does so only after its last request has gone out and
  // two seconds have passed. A bridge that stopped taking requests until its replies were read
  // could leave both sides waiting for each other.
  sends.push_back({{"pause", 2.0}});
  sends.push_back({{"touch", read.string()}});
  auto shell = spawn_worker({{"send", sends},
                             {"send_while_reading", true},
                             {"read_after", read.string()},
                             {"exit_after", kRequests},
                             {"log", file("seen").string()}});
  auto running = bridge(shell, "code_zov");
  EXPECT_TRUE(outcome(running));
  auto replies = replies_by_id("seen");
  // The worker leaves after 1000 envelopes, so 1000 different ids mean that no reply was lost or
  // sent twice.
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    const Json& reply = replies.at("r" + std::to_string(i));
    EXPECT_EQ(reply["kind"], "response") << i << reply.dump();
  }
}

// A search job over a real worker pipe: a content search that sends `pages` result pages with
// progress between them, through the job's queue, drain and the bridge's writer.
class PipeJobTest : public PipeBridgeTest {
 protected:
  // A one-file page of 2 KiB, numbered by its query.
  static search::SearchContentResult page(int n) {
    search::SearchContentResult page;
    page.root = std::string(2048, 'p');
    page.query = std::to_string(n);
    return page;
  }

  // Registers a content job on the worker's pipe and runs it on this fixture's runtime.
  std::shared_ptr<framework::SearchJobEntry> start_job(const SharedPipeSink& sink, int pages) {
    // Stands in for the request by which a worker starts a search. Its origin is the worker, and
    // it is registered together with the sink that the job's events go to.
    pipe::PipeEnvelope start;
    start.kind = pipe::PipeMessageKind::request;
    start.id = "start";
    start.method = "search.content.start";
    start.origin_nid = 300;
    start.origin_name = "worker";
    auto job = framework::register_search_job(state_->scheduler, search::SearchJobKind::content, "/r",
                                              std::nullopt, std::nullopt, start, sink);
    // Takes the place of the real search. `pages` is captured by value because the job goes on
    // after start_job has returned.
    auto pager = [pages](const search::SearchControl& control,
                         const framework::RequiredEventCallback&) -> framework::SearchJobOutcome {
      for (int i = 0; i < pages; ++i) {
        // A false result means that the job no longer takes pages, so the search stops there with
        // an error instead of producing the remaining ones.
        if (!control.result_page(page(i))) return std::unexpected(pipe::pipe_error_new("search.cancelled", "", false));
        control.progress({static_cast<std::uint64_t>(i), 0, 0});
      }
      return Json{{"totalFileCount", pages}};
    };
    // Runs detached on the fixture's threads. The test follows the job through the returned entry,
    // the scheduler's tables and what the worker logs.
    asio::co_spawn(io_, framework::run_search_job(job.context, state_->scheduler, job.entry, pager), asio::detached);
    return job.entry;
  }
};

TEST_F(PipeJobTest, AWorkerThatStopsReadingGetsEveryResultAndTheEndOnceItReadsAgain) {
  // 2000 pages of 2048 bytes come to 4,096,000 bytes of padding alone, while 256 queued frames
  // carry about 524,000, so the search has to wait.
  constexpr int kPages = 2000;
  const auto read = file("read");
  // Without an exit condition the worker stays after the end of the job; the test kills it when
  // the checks are done.
  auto shell = spawn_worker({{"read_after", read.string()}, {"log", file("seen").string()}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  auto job = start_job(sink, kPages);
  // The pipe, the writer queue and the job's own queue fill; the search then waits for room.
  ASSERT_TRUE(velmor::test::wait_until(
      [&] { return state_->scheduler.search_jobs().job_count() == 1 && sink->frames->size() == kPipeQueueFrames; },
      std::chrono::seconds(30)));
  std::ofstream{read};
  // Polls the log while the worker writes it. That works because log() leaves out a last line that
  // is still incomplete.
  ASSERT_TRUE(velmor::test::wait_until([&] {
    auto seen = log("seen");
    return !seen.empty() && seen.back().value("method", "") == "search.job.done";
  }, std::chrono::seconds(60)));
  auto seen = log("seen");
  int pages = 0;
  std::uint64_t last = 0;
  for (const auto& envelope : seen) {
    // Sequence numbers must rise from above zero, but gaps are accepted. The pages are held to
    // more than that, as seen below.
    EXPECT_GT(envelope["sequence"].get<std::uint64_t>(), last);
    last = envelope["sequence"];
    if (envelope["method"] == "search.job.result") {
      // Counting up inside the comparison requires the pages in the order 0, 1, 2 and so on, with
      // none missing or repeated.
      EXPECT_EQ(envelope["params"]["result"]["query"], std::to_string(pages++));
    }
  }
  EXPECT_EQ(pages, kPages);
  const Json& done = seen.back()["params"];
  // Each page stands for one file, so the count equals the number of pages.
  EXPECT_EQ(done["filesMatched"], kPages);
  // Shows that the search really had to wait; without this, a run in which everything fitted into
  // the queues would pass too.
  EXPECT_GT(done["requiredEventBackpressureCount"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(done["requiredEventFailures"], 0);
  EXPECT_EQ(state_->scheduler.search_jobs().id_count(), 0u);
  ::kill(static_cast<pid_t>(pids_[shell]), SIGKILL);
  EXPECT_TRUE(outcome(running));
}

// A search that has finished while its last pages still wait for a worker that stopped reading:
// the page that waits too long still ends the job, and its done, once read, says so.
TEST_F(PipeJobTest, PagesAWorkerDoesNotTakeEndAJobWhoseSearchHasFinished) {
  // More than the pipe and the writer queue take, fewer than they and the job's queue hold.
  constexpr int kPages = 200;
  const auto read = file("read");
  auto shell = spawn_worker({{"read_after", read.string()},
                             {"log", file("seen").string()},
                             {"exit_on", {{"method", "search.job.done"}}}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  auto job = start_job(sink, kPages);
  auto& lane = state_->scheduler.lane(framework::Lane::search);
  // Four free places in the lane mean that the search has returned its own. Before the job starts
  // they are free as well, so the full writer queue is needed to show that it has run.
  ASSERT_TRUE(velmor::test::wait_until(
      [&] { return lane.available() == 4 && sink->frames->size() == kPipeQueueFrames; }, std::chrono::seconds(30)));
  // Stored rather than asserted at once: the file "read" must be created in any case, or the
  // worker would stay blocked and the bridge could not end.
  const bool given_up = velmor::test::wait_until([&] { return job->cancelled->load(); }, std::chrono::seconds(60));
  std::ofstream{read};
  EXPECT_TRUE(outcome(running));
  EXPECT_TRUE(given_up);

  auto seen = log("seen");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["method"], "search.job.done");
  const Json& done = seen.back()["params"];
  EXPECT_EQ(done["cancelled"], true) << done.dump();
  // The search itself was complete, so all 200 files are counted as matched, yet the job ends as
  // cancelled because of the page that could not be delivered. That one failure is counted once,
  // and pages after it are not delivered.
  EXPECT_EQ(done["cancellationReason"], "eventDeliveryFailed") << done.dump();
  EXPECT_EQ(done["requiredEventFailures"], 1) << done.dump();
  EXPECT_EQ(done["filesMatched"], kPages) << done.dump();
  EXPECT_LT(notifications(seen, "search.job.result").size(), static_cast<std::size_t>(kPages));
}

// Covers a worker that goes away for good, where the tests above let it read again. What matters
// is that the job, its ids and its place in the search lane are all given back.
TEST_F(PipeJobTest, AWorkerKilledMidJobEndsTheJobAndItsIdsLeaveTheTable) {
  auto shell = spawn_worker({{"read", false}});
  auto running = bridge(shell, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  // So many pages that the search cannot finish by itself before the kill; its end must come from
  // the lost worker.
  auto job = start_job(sink, 100'000);
  // A full queue shows that sends are already waiting when the worker dies.
  ASSERT_TRUE(velmor::test::wait_until([&] { return sink->frames->size() == kPipeQueueFrames; }, std::chrono::seconds(30)));
  ASSERT_EQ(::kill(static_cast<pid_t>(pids_[shell]), SIGKILL), 0);
  (void)outcome(running);
  // The writer is gone: the waiting sends give up, the job cancels itself and ends.
  ASSERT_TRUE(velmor::test::wait_until([&] { return state_->scheduler.search_jobs().job_count() == 0; },
                                       std::chrono::seconds(30)));
  EXPECT_EQ(state_->scheduler.search_jobs().id_count(), 0u);
  EXPECT_TRUE(job->cancelled->load());
  // The lane is back at its four free places, so the cancelled search did not keep one.
  EXPECT_EQ(state_->scheduler.lane(framework::Lane::search).available(), 4u);
}

// Numbers without a standard phrase get the fixed text, whether they lie inside a known class, as
// 299 does, or outside all of them, as 600 and 0 do.
TEST(IntentReasonPhrase, StandardPhrasesOfEveryClass) {
  const std::vector<std::pair<unsigned, std::string_view>> cases = {
      {100, "Continue"},       {200, "OK"},
      {204, "No Content"},     {308, "Permanent Redirect"},
      {404, "Not Found"},      {410, "Gone"},
      {415, "Unsupported Media Type"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},  {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"}, {299, "<unknown status code>"},
      {600, "<unknown status code>"},  {0, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(status_reason_phrase(status), phrase) << status;
}

TEST(IntentTargetRegistry, AnOlderTargetsEndLeavesTheNewerEntry) {
  // A scope of its own keeps this test's entries apart from those of other tests, since the
  // registry is reached through free functions and not through an object of the test.
  const std::string scope = *random_hex(16);
  auto sink = std::make_shared<PipeSink>();
  auto older = register_intent_target(scope, "code_zov", "shell-1", sink);
  auto newer = register_intent_target(scope, "code_zov", "shell-2", sink);
  // The second registration for the same scope and app closes the first target, although the two
  // name different shells.
  EXPECT_TRUE(older->closed);
  // The end of a replaced target may be handled after its successor has registered. The call must
  // then leave the successor's entry alone, while the same call for the current target, below,
  // takes the entry out.
  update_live_pipe_target(older);
  auto found = find_intent_target(scope, "code_zov");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, newer);
  update_live_pipe_target(newer);
  auto gone = find_intent_target(scope, "code_zov");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "appIntent.targetUnavailable");
}

// A target worker of "code_zov" and a sender of "terminal": the sender's dispatches go out once
// both bridges run and both apps have their running records.
class IntentTest : public PipeBridgeTest {
 protected:
  // Returns the sender's replies by id.
  std::map<std::string, Json> run(Json target_scenario, Json sends, int replies) {
    // Holds the sender back until both running records and both registrations are in place. A
    // dispatch sent earlier could be refused, for example with appIntent.staleWorker when the
    // sender has no running record yet.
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
    // Kept for the tests, which need it to check the source that a delivery names.
    sender_shell_ = sender;
    std::ofstream{go};
    EXPECT_TRUE(outcome(sender_bridge));
    EXPECT_TRUE(outcome(target_bridge));
    return replies_by_id("replies");
  }

  std::string sender_shell_;
};

// The result has a context member by default, an empty object. A test that needs it missing has to
// erase it, because passing null leaves the member in place with a null value.
Json intent(std::string name, Json context = Json::object(), std::string target = "code_zov") {
  return {{"targetApp", std::move(target)}, {"intent", std::move(name)}, {"context", std::move(context)}};
}

// Params whose compact JSON is exactly `bytes` long.
Json padded(std::size_t bytes) {
  Json params = intent("terminal.createSession");
  params["payload"] = "";
  // Measured with the empty payload already in place, so its name and quotes are counted. Each
  // added "p" needs no escape and takes one byte. The base is 84 bytes here, so padded(65536) adds
  // 65452 letters. `bytes` must not be below the base, as the unsigned subtraction would wrap.
  const std::size_t base = to_compact(params).size();
  params["payload"] = std::string(bytes - base, 'p');
  return params;
}

// Fourteen requests go out and two reach the target, "ok" and "fits", which is why the target
// leaves after two. The other twelve are refused by the server, each for a reason of its own kind.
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
                      send(request("open", "app.open", {{"params", {{"appId", "files"}}}, {"opId", "o"}})),
                      send(request("open-array", "app.open", {{"params", {"files"}}, {"opId", "o"}})),
                      send(request("open-number", "app.open", {{"params", {{"appId", "x"}, {"params", 5}}}, {"opId", "o"}})),
                      send(request("open-extra", "app.open", {{"params", {{"appId", "x"}, {"url", "u"}}}, {"opId", "o"}}))},
                     14);
  ASSERT_EQ(replies.size(), 14u);
  // A context that is missing fails in decoding, while one that is null or a text decodes and
  // fails the later check. "open" and "open-array" end alike: the array ["files"] is read by
  // position as the appId.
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
      {"open-array", "appOpen.failed: HTTP status 404 Not Found"},
      {"open-number", "invalid type: integer `5`, expected a map"},
      {"open-extra", "unknown field `url`, expected `appId` or `params`"},
  };
  for (const auto& [id, message] : refusals) {
    EXPECT_EQ(replies.at(id)["error"]["code"], "appIntent.failed") << id;
    EXPECT_EQ(replies.at(id)["error"]["message"], message) << id;
  }

  const Json& ok = replies.at("ok");
  ASSERT_EQ(ok["kind"], "response") << ok.dump();
  EXPECT_EQ(ok["originName"], "framework.tarnik");
  const Json& delivered = ok["result"]["echo"];
  // The payload was not sent and arrives as null. The source was not in the dispatch either: the
  // server adds the sender's app and shell.
  EXPECT_EQ(delivered, (Json{{"context", {{"cwd", "/"}}},
                             {"intent", "terminal.createSession"},
                             {"payload", nullptr},
                             {"source", {{"appId", "terminal"}, {"shellId", sender_shell_}}}}));
  // 65,536 bytes are the largest size accepted; one byte more is "too-large" above.
  EXPECT_EQ(replies.at("fits")["kind"], "response");

  auto deliveries = log("delivered");
  // No refused dispatch was passed on to the target.
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& d : deliveries) {
    EXPECT_EQ(d["method"], "app.intent.deliver");
    // The delivery has a 32-character id of its own, unlike the sender's "ok" or "fits", and that
    // id is what the target's reply is matched by.
    EXPECT_EQ(d["id"], d["correlationId"]);
    EXPECT_EQ(d["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(d["originName"], "framework.tarnik");
    EXPECT_EQ(d["originNid"], 1);
    EXPECT_FALSE(d.contains("targetName"));
    // The operation id, in contrast, is the sender's own, passed through.
    EXPECT_EQ(d["opId"], "op-1");
  }
}

// The target's error record is folded into one message, its code and its text joined by a colon.
TEST_F(IntentTest, TargetErrorRecordsComeBackAsCodeAndMessage) {
  auto replies = run({{"reply", "error"}, {"exit_after", 1}},
                     {send(dispatch("x", intent("sidebar.openApp")))}, 1);
  EXPECT_EQ(replies.at("x")["error"]["message"], "target.refused: not now");
}

TEST_F(IntentTest, UnmatchedRepliesTimeOutAndASeventeenthIntentIsBusy) {
  // Shorter than the target's linger of 2.5, so the deliveries reach their time limit before the
  // target leaves; its leaving would end them as disconnected instead.
  state_->app_intent_timeout = 1500ms;
  Json sends = Json::array();
  for (int i = 0; i < 17; ++i) sends.push_back(send(dispatch("i" + std::to_string(i), intent("sidebar.openApp"))));
  // The target answers, but with a correlation id that is not the delivery's.
  auto replies = run({{"reply", "wrong_correlation"}, {"exit_after", 16}, {"linger", 2.5}}, sends, 17);
  ASSERT_EQ(replies.size(), 17u);
  int timeouts = 0, busy = 0;
  for (const auto& [id, reply] : replies) {
    const auto message = reply["error"]["message"].get<std::string>();
    // Adds the comparison's result, 0 or 1. The totals are checked instead of particular ids
    // because the test does not fix which of the 17 dispatches finds the sixteen places taken.
    timeouts += message == "appIntent.timeout: execution outcome may be unknown";
    busy += message == "appIntent.busy";
  }
  EXPECT_EQ(timeouts, 16);
  EXPECT_EQ(busy, 1);
}

// Sixteen deliveries of one sender wait at the target; a second sender's is the seventeenth.
TEST_F(IntentTest, ASeventeenthPendingDeliveryAtOneTargetIsBusy) {
  // Long enough that no delivery times out during the test; the sixteen must end through the
  // target's leaving.
  state_->app_intent_timeout = 60s;
  const auto go = file("go"), go_second = file("go-second"), release = file("release");
  auto target = spawn_worker({{"reply", "none"}, {"exit_after", 16}, {"hold_until", release.string()},
                              {"log", file("delivered").string()}});
  auto target_bridge = bridge(target, "code_zov");
  Json sends = Json::array();
  for (int i = 0; i < 16; ++i) sends.push_back(send(dispatch("i" + std::to_string(i), intent("sidebar.openApp"))));
  auto first = spawn_worker({{"wait_for", go.string()}, {"send", sends}, {"log", file("first").string()}, {"exit_after", 16}});
  auto first_bridge = bridge(first, "terminal");
  auto second = spawn_worker({{"wait_for", go_second.string()},
                              {"send", {send(dispatch("x", intent("sidebar.openApp")))}},
                              {"log", file("second").string()},
                              {"exit_after", 1}});
  auto second_bridge = bridge(second, "file_editor");
  set_running("code_zov", target);
  set_running("terminal", first);
  set_running("file_editor", second);
  for (const auto* app : {"code_zov", "terminal", "file_editor"}) wait_registered(app);

  std::ofstream{go};
  // The second sender may start only when the target has all sixteen, since otherwise its dispatch
  // could still find a free place.
  ASSERT_TRUE(velmor::test::wait_until([&] { return log("delivered").size() == 16; }));
  std::ofstream{go_second};
  // The refusal arrives while the sixteen are still waiting, so the limit counts deliveries at the
  // target and not those of one sender.
  ASSERT_TRUE(velmor::test::wait_until([&] { return log("second").size() == 1; }));
  const Json busy = log("second")[0];
  EXPECT_EQ(busy["error"]["code"], "appIntent.failed");
  EXPECT_EQ(busy["error"]["message"], "appIntent.busy");
  EXPECT_TRUE(outcome(second_bridge));

  // The sixteen end when the target goes away; nothing more was sent to it.
  std::ofstream{release};
  EXPECT_TRUE(outcome(first_bridge));
  EXPECT_TRUE(outcome(target_bridge));
  // Still sixteen, so the refused dispatch did not reach the target.
  EXPECT_EQ(log("delivered").size(), 16u);
  auto replies = log("first");
  ASSERT_EQ(replies.size(), 16u);
  for (const auto& reply : replies)
    EXPECT_EQ(reply["error"]["message"], "appIntent.disconnected: execution outcome may be unknown");
}

// The target reads the one delivery and leaves without a reply. The sender is told that the
// outcome is unknown, since the target may have acted on it before it left.
TEST_F(IntentTest, ATargetThatStopsWhileADeliveryWaitsDisconnectsIt) {
  auto replies = run({{"reply", "none"}, {"exit_after", 1}}, {send(dispatch("x", intent("sidebar.openApp")))}, 1);
  EXPECT_EQ(replies.at("x")["error"]["message"], "appIntent.disconnected: execution outcome may be unknown");
}

TEST_F(IntentTest, ASenderThatStopsEndsItsWaitingDeliveryAtOnce) {
  // Far above the five seconds allowed at the end, so an empty pending table there cannot be the
  // work of the time limit.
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
  // Fetched while the target is registered, and held so that its pending table can be watched
  // directly; the sender is gone by then and logs no reply.
  auto waiting = *find_intent_target(state_->instance_id, "code_zov");
  std::ofstream{go};
  // The delivery must be waiting at the target before the sender's end can be shown to remove it.
  ASSERT_TRUE(velmor::test::wait_until([&] { return log("delivered").size() == 1; }));
  EXPECT_TRUE(outcome(sender_bridge));
  // The delivery ended with its sender, long before its time limit.
  const auto pending = [&] {
    // The bridges' threads change the table at the same time, so even its size is read under the
    // lock.
    std::lock_guard lock(waiting->mutex);
    return waiting->pending.size();
  };
  ASSERT_TRUE(velmor::test::wait_until([&] { return pending() == 0; }, 5s));
  EXPECT_TRUE(outcome(target_bridge));
}

}  // namespace
}  // namespace zov::server
