// The runtime-debug gate, routes, start-up file and pipe calls, with a real worker process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "pipe/app_intent_pipe.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "pipe/runtime_debug_http.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "scoped_env.hpp"
#include "support.hpp"
#include "velmor/spawn.hpp"
#include "zov/core/crypto.hpp"
#include "checkout.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RuntimeDebug, EnablingTest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" TRUE ", true}, {"On", true}, {"1", true}, {"yes", true}, {"\t1\n", true},
      {"2", false},     {"enabled", false}, {"", false}, {"truee", false}};
  for (const auto& [value, on] : cases) {
    testing::ScopedEnv env({"ZOV_RUNTIME_DEBUG"}, {{"ZOV_RUNTIME_DEBUG", value}});
    EXPECT_EQ(runtime_debug_env_enabled(), on) << '"' << value << '"';
  }
  testing::ScopedEnv unset({"ZOV_RUNTIME_DEBUG"}, {});
  EXPECT_FALSE(runtime_debug_env_enabled());
}

TEST(RuntimeDebug, AuthorizationIsExactlyTheBearerToken) {
  const std::string token(64, 'a');
  struct Case {
    std::vector<std::string> values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"Bearer " + token}, true},
      {{}, false},
      {{"bearer " + token}, false},
      {{"Bearer  " + token}, false},
      {{"Bearer " + token + " "}, false},
      {{"Bearer " + std::string(63, 'a') + "b"}, false},
      {{"Bearer " + std::string(63, 'a')}, false},
      {{"Basic x", "Bearer " + token}, false},
      {{"Bearer " + std::string(63, 'a') + "\x7f"}, false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& value : c.values) headers.add("Authorization", value);
    EXPECT_EQ(authorize_runtime_debug(headers, token), c.ok) << (c.values.empty() ? "none" : c.values.back());
  }
}

class RuntimeDebugRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
  }

  http::Response call(const http::Handler& handler, std::string method, std::string path, std::string body = {},
                      std::vector<std::string> authorization = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = request.path = std::move(path);
    for (auto& value : authorization) request.headers.add("authorization", value);
    if (!body.empty()) request.headers.add("content-type", "application/json");
    request.body = std::move(body);
    return asio::co_spawn(io_, handler(std::move(request)), asio::use_future).get();
  }

  velmor::test::TempDir tmp_;
  velmor::NativeManager manager_ = velmor::test::make_manager(tmp_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
};

std::string debug_body(const Json& target, Json extra = Json::object()) {
  Json body = {{"target", target}, {"timeoutSeconds", 5}};
  body.update(extra);
  return body.dump();
}

// One test: the token and the registry are set once per process.
TEST_F(RuntimeDebugRoutes, OffThenOnBehindTheTokenWithCallsOverARealWorker) {
  const fs::path runtime = tmp_.path() / "runtime";
  testing::ScopedEnv env({"ZOV_RUNTIME_DEBUG", "ZOV_RUNTIME_HOME"},
                         {{"ZOV_RUNTIME_HOME", runtime.string()}});

  // Off: every route answers 404 whatever it carries; POST to the list is the router's 405.
  auto off = *http::Router(runtime_debug_routes()).finish();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/runtime-debug/workers"}, {"GET", "/api/runtime-debug/allocator"},
           {"POST", "/api/runtime-debug/status"}, {"POST", "/api/runtime-debug/eval"}}) {
    auto response = call(off, method, path, "{}", {"Bearer x"});
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, R"({"error":{"code":"runtimeDebug.disabled"},"ok":false})");
  }
  EXPECT_EQ(call(off, "POST", "/api/runtime-debug/workers").status, 405u);
  ASSERT_TRUE(init_runtime_debug(8089, "http://127.0.0.1:8089"));
  EXPECT_FALSE(fs::exists(runtime));

  ::setenv("ZOV_RUNTIME_DEBUG", "1", 1);
  // Refused runtime directories, then a missing one created private.
  fs::create_directories(tmp_.path() / "private");
  ::chmod((tmp_.path() / "private").c_str(), 0700);
  fs::create_directory_symlink(tmp_.path() / "private", tmp_.path() / "link");
  fs::create_directories(tmp_.path() / "shared");
  ::chmod((tmp_.path() / "shared").c_str(), 0750);
  for (const auto* dir : {"link", "shared"}) {
    ::setenv("ZOV_RUNTIME_HOME", (tmp_.path() / dir).c_str(), 1);
    auto refused = init_runtime_debug(8089, "http://127.0.0.1:8089");
    ASSERT_FALSE(refused) << dir;
    EXPECT_EQ(refused.error().message(), "runtime debug requires an owned private runtime directory");
  }
  ::setenv("ZOV_RUNTIME_HOME", runtime.c_str(), 1);
  ASSERT_TRUE(init_runtime_debug(8089, "http://127.0.0.1:8089"));
  struct stat info {};
  ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const fs::path file = runtime / "runtime-debug-8089.json";
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string content = velmor::test::read_text(file);
  const Json connection = Json::parse(content);
  const std::string token = connection["token"];
  EXPECT_EQ(content, R"({"frameworkUrl":"http://127.0.0.1:8089","token":")" + token + "\"}");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = init_runtime_debug(8089, "http://127.0.0.1:8089");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "runtime debug already initialized");

  auto routes = *http::Router(runtime_debug_routes()).finish();
  const std::vector<std::string> auth = {"Bearer " + token};
  auto unauthorized = call(routes, "GET", "/api/runtime-debug/workers", {}, {"bearer " + token});
  EXPECT_EQ(unauthorized.status, 401u);
  EXPECT_EQ(unauthorized.body, R"({"error":{"code":"runtimeDebug.unauthorized"},"ok":false})");
  EXPECT_FALSE(unauthorized.headers.get("cache-control"));
  EXPECT_EQ(call(routes, "GET", "/api/runtime-debug/allocator").status, 401u);

  auto empty = call(routes, "GET", "/api/runtime-debug/workers", {}, auth);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"data":[],"ok":true})");
  EXPECT_EQ(empty.headers.get("cache-control"), "no-store");
  const Json nobody = {{"appId", "a"}, {"shellId", "s"}, {"instanceId", "i"}};
  EXPECT_EQ(call(routes, "POST", "/api/runtime-debug/status", debug_body(nobody), auth).body,
            R"({"error":{"code":"runtimeDebug.unavailable"},"ok":false})");

  // A worker that answers every request, one that never does, one that refuses, and two whose
  // replies do not match the call.
  auto spawn = [&](Json scenario) {
    const auto path = tmp_.path() / ("scenario-" + std::string(scenario["reply"]) + ".json");
    std::ofstream(path) << scenario.dump();
    velmor::NativeSpawnRequest request;
    request.command = {"/usr/bin/python3", zov::testing::checkout_file("server/tests/pipe/pipe_worker.py"), path.string()};
    return velmor::spawn_pipe_shell(manager_, request, {})->id;
  };
  auto state = std::make_shared<ServerState>();
  state->instance_id = *random_hex(16);
  auto start_bridge = [&](const std::string& shell, const std::string& app) {
    return std::async(std::launch::async, run_pipe_bridge, PipeBridgeStart{io_.get_executor(), manager_, shell, app, state});
  };
  const auto answering = spawn({{"reply", "result"}, {"exit_after", 5}});
  const auto silent = spawn({{"reply", "none"}, {"exit_after", 3}});
  // These outlast the one-second calls made to them, so that the calls time out rather than
  // end with the worker.
  const auto refusing = spawn({{"reply", "error"}, {"exit_after", 1}});
  const auto wrong_target = spawn({{"reply", "wrong_target"}, {"exit_after", 1}, {"linger", 4}});
  const auto uncorrelated = spawn({{"reply", "no_correlation"}, {"exit_after", 1}, {"linger", 4}});
  auto answering_bridge = start_bridge(answering, "code_zov");
  auto silent_bridge = start_bridge(silent, "terminal");
  std::vector<std::future<Result<void>>> other_bridges;
  for (const auto& [shell, app] : std::vector<std::pair<std::string, std::string>>{
           {refusing, "file_editor"}, {wrong_target, "file_explorer"}, {uncorrelated, "files"}})
    other_bridges.push_back(start_bridge(shell, app));
  std::map<std::string, Json> targets;
  ASSERT_TRUE(velmor::test::wait_until([&] {
    auto listed = Json::parse(call(routes, "GET", "/api/runtime-debug/workers", {}, auth).body);
    for (const auto& worker : listed["data"]) targets[worker["appId"]] = worker;
    return targets.size() == 5;
  }));
  const Json& good = targets.at("code_zov");
  EXPECT_EQ(good["shellId"], answering);
  EXPECT_EQ(good["instanceId"].get<std::string>().size(), 32u);

  struct Case {
    std::string path;
    Json body;
    unsigned status;
    std::string answer;
  };
  Json stale = good;
  stale["instanceId"] = std::string(32, '0');
  const std::vector<Case> cases = {
      {"status", {{"target", good}, {"timeoutSeconds", 0}}, 400, R"({"error":{"code":"runtimeDebug.invalidTimeout"},"ok":false})"},
      {"status", {{"target", good}, {"timeoutSeconds", 31}}, 400, R"({"error":{"code":"runtimeDebug.invalidTimeout"},"ok":false})"},
      {"eval", {{"target", good}, {"timeoutSeconds", 5}}, 400, R"({"error":{"code":"runtimeDebug.invalidCode"},"ok":false})"},
      {"eval", {{"target", good}, {"timeoutSeconds", 5}, {"code", "   "}}, 409, R"({"error":{"code":"runtimeDebug.invalidCode"},"ok":false})"},
      {"eval", {{"target", good}, {"timeoutSeconds", 5}, {"code", std::string(32'769, 'x')}}, 409, R"({"error":{"code":"runtimeDebug.invalidCode"},"ok":false})"},
      {"status", {{"target", stale}, {"timeoutSeconds", 5}}, 409, R"({"error":{"code":"runtimeDebug.staleTarget"},"ok":false})"},
      // A status call sends no params, whatever code it carries.
      {"status", {{"target", good}, {"timeoutSeconds", 30}, {"code", "x"}}, 200, R"({"data":{"echo":null},"error":null,"ok":true})"},
      {"eval", {{"target", good}, {"timeoutSeconds", 1}, {"code", " 1+1 "}}, 200, R"({"data":{"echo":{"code":" 1+1 "}},"error":null,"ok":true})"},
      {"eval", {{"target", good}, {"timeoutSeconds", 1}, {"code", std::string(32'768, 'x')}}, 200,
       R"({"data":{"echo":{"code":")" + std::string(32'768, 'x') + R"("}},"error":null,"ok":true})"},
      {"eval", {{"target", targets.at("terminal")}, {"timeoutSeconds", 1}, {"code", "x"}}, 409,
       R"({"error":{"code":"runtimeDebug.timeout: execution outcome may be unknown"},"ok":false})"},
      // The worker's own refusal is a reply.
      {"status", {{"target", targets.at("file_editor")}, {"timeoutSeconds", 5}}, 200,
       R"({"data":null,"error":{"code":"target.refused","message":"not now","retryable":false},"ok":false})"},
      // Replies addressed to another node, or without the correlation id, are not the call's.
      {"status", {{"target", targets.at("file_explorer")}, {"timeoutSeconds", 1}}, 409,
       R"({"error":{"code":"runtimeDebug.timeout: execution outcome may be unknown"},"ok":false})"},
      {"status", {{"target", targets.at("files")}, {"timeoutSeconds", 1}}, 409,
       R"({"error":{"code":"runtimeDebug.timeout: execution outcome may be unknown"},"ok":false})"},
  };
  for (const auto& c : cases) {
    auto response = call(routes, "POST", "/api/runtime-debug/" + c.path, c.body.dump(), auth);
    EXPECT_EQ(response.status, c.status) << c.body.dump().substr(0, 200);
    EXPECT_EQ(response.body, c.answer) << c.body.dump().substr(0, 200);
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
  }

  // Body reader refusals, in plain text, pass the gate too.
  const Json target = good;
  const std::string target_text = target.dump();
  struct Refusal {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {R"({"timeoutSeconds":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `target` at line 1 column 20"},
      {R"({"target":)" + target_text + R"(,"timeoutSeconds":1,"extra":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, expected one of `target`, "
       "`timeoutSeconds`, `code` at line 1 column " + std::to_string(target_text.size() + 37)},
      {R"({"target":)" + target_text + R"(,"timeoutSeconds":-1})", 422,
       "Failed to deserialize the JSON body into the target type: timeoutSeconds: invalid value: integer `-1`, "
       "expected u64 at line 1 column " + std::to_string(target_text.size() + 30)},
      {R"({"target":)" + target_text + R"(,"timeoutSeconds":1,"timeoutSeconds":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `timeoutSeconds` at line 1 column " +
           std::to_string(target_text.size() + 46)},
      {R"({"target":)", 400,
       "Failed to parse the request body as JSON: target: EOF while parsing a value at line 1 column 10"},
      {R"({"target":)" + target_text + R"(,"timeoutSeconds":1,})", 400,
       "Failed to parse the request body as JSON: trailing comma at line 1 column " +
           std::to_string(target_text.size() + 31)},
  };
  for (const auto& r : refusals) {
    auto refused = call(routes, "POST", "/api/runtime-debug/status", r.body, auth);
    EXPECT_EQ(refused.status, r.status) << r.body;
    EXPECT_EQ(refused.body, r.text) << r.body;
    EXPECT_EQ(refused.headers.get("cache-control"), "no-store");
  }
  // The array form of the record is a request like any other.
  auto array_form = call(routes, "POST", "/api/runtime-debug/status",
                         Json::array({Json::array({good["appId"], good["shellId"], good["instanceId"]}), 5, nullptr}).dump(),
                         auth);
  EXPECT_EQ(array_form.status, 200u) << array_form.body;
  EXPECT_EQ(array_form.body, R"({"data":{"echo":null},"error":null,"ok":true})");
  http::Request plain;
  plain.method = "POST";
  plain.target = plain.path = "/api/runtime-debug/status";
  plain.headers.add("authorization", auth[0]);
  plain.headers.add("content-type", "text/plain");
  plain.body = debug_body(good);
  auto unsupported = asio::co_spawn(io_, routes(std::move(plain)), asio::use_future).get();
  EXPECT_EQ(unsupported.status, 415u);
  EXPECT_EQ(unsupported.headers.get("cache-control"), "no-store");
  auto huge = call(routes, "POST", "/api/runtime-debug/eval", debug_body(good, {{"code", std::string(262'145, 'x')}}), auth);
  EXPECT_EQ(huge.status, 413u);
  EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(huge.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(huge.headers.get("cache-control"), "no-store");

  // Two calls to the silent worker at once: the second is busy.
  auto first = std::async(std::launch::async, [&] {
    return call(routes, "POST", "/api/runtime-debug/status", debug_body(targets.at("terminal"), {{"timeoutSeconds", 2}}), auth);
  });
  std::this_thread::sleep_for(500ms);
  auto second = call(routes, "POST", "/api/runtime-debug/status", debug_body(targets.at("terminal")), auth);
  EXPECT_EQ(second.body, R"({"error":{"code":"runtimeDebug.busy"},"ok":false})");
  EXPECT_EQ(first.get().status, 409u);

  // The silent worker exits after its third request: a call waiting then ends disconnected.
  auto last = call(routes, "POST", "/api/runtime-debug/status", debug_body(targets.at("terminal"), {{"timeoutSeconds", 20}}), auth);
  EXPECT_EQ(last.body, R"({"error":{"code":"runtimeDebug.disconnected"},"ok":false})");
  EXPECT_TRUE(silent_bridge.get());
  // Once unregistered, the worker is a stale target.
  EXPECT_EQ(call(routes, "POST", "/api/runtime-debug/status", debug_body(targets.at("terminal")), auth).body,
            R"({"error":{"code":"runtimeDebug.staleTarget"},"ok":false})");
  auto closing = call(routes, "POST", "/api/runtime-debug/status", debug_body(good), auth);
  EXPECT_EQ(closing.status, 200u);
  EXPECT_TRUE(answering_bridge.get());
  for (auto& other : other_bridges) EXPECT_TRUE(other.get());

  // A bridge whose shell id another registration holds stops with the registration's refusal
  // and takes its intent target back.
  const auto duplicate = spawn({{"reply", "duplicate"}, {"exit_after", 0}});
  auto holder = register_runtime_debug_bridge("other", duplicate, std::make_shared<PipeSink>());
  ASSERT_TRUE(holder && *holder);
  auto refused = run_pipe_bridge(PipeBridgeStart{io_.get_executor(), manager_, duplicate, "terminal", state});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "runtimeDebug.duplicateBridge");
  EXPECT_FALSE(find_intent_target(state->instance_id, "terminal"));
  auto again_refused = register_runtime_debug_bridge("other", duplicate, std::make_shared<PipeSink>());
  ASSERT_FALSE(again_refused);
  EXPECT_EQ(again_refused.error().message(), "runtimeDebug.duplicateBridge");
}

}  // namespace
}  // namespace zov::server
