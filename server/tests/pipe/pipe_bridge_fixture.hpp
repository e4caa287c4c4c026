#pragma once
// A bridge to a real worker process for the tests: a Python script speaking the pipe with
// python3-msgpack (pipe_worker.py), started as a velmor pipe shell and driven by a scenario.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pipe/app_intent_pipe.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "support.hpp"
#include "velmor/spawn.hpp"
#include "zov/core/crypto.hpp"
#include "checkout.hpp"

namespace zov::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline Json envelope(std::string_view kind, Json fields = Json::object()) {
  Json e = {{"jsonrpc", "2.0"}, {"protocolVersion", 1}, {"kind", kind}, {"originNid", 300}, {"originName", "worker"}};
  e.update(fields);
  return e;
}

inline Json request(std::string id, std::string method, Json fields = Json::object()) {
  fields["id"] = std::move(id);
  fields["method"] = std::move(method);
  return envelope("request", std::move(fields));
}

inline Json send(Json e, bool split = false) { return {{"envelope", std::move(e)}, {"split", split}}; }

inline Json dispatch(std::string id, Json params, std::string op_id = "op-1") {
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
    spawn.command = {"/usr/bin/python3", zov::testing::checkout_file("server/tests/pipe/pipe_worker.py"), path.string()};
    auto record = velmor::spawn_pipe_shell(manager_, spawn, {});
    EXPECT_TRUE(record) << record.error().report();
    pids_[record->id] = record->pid;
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

  // The complete lines of a worker's log: one the worker is still writing ends without a newline.
  std::vector<Json> log(const std::string& name) const {
    std::vector<Json> lines;
    std::ifstream in(file(name));
    for (std::string line; std::getline(in, line) && !in.eof();) lines.push_back(Json::parse(line));
    return lines;
  }

  std::map<std::string, Json> replies_by_id(const std::string& name) const {
    std::map<std::string, Json> by_id;
    for (auto& reply : log(name)) by_id[reply.value("id", "")] = reply;
    return by_id;
  }

  // Registers the app when it is new (the tables are reached through the registry), then its worker.
  void set_running(const std::string& app_id, const std::string& shell_id) {
    auto registry = state_->registry->snapshot();
    if (!registry.by_id.contains(app_id)) {
      registry.by_id[app_id] = registry.apps.size();
      AppManifest app;
      app.id = app_id;
      registry.apps.push_back(std::move(app));
      state_->registry->replace(std::move(registry));
    }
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

  // Runs a worker sending `sends` (read while they go) until it has read `expected` envelopes,
  // or one that matches `stop` (see pipe_worker.py's exit_on). A worker that leaves while the
  // server still writes ends the bridge with a broken pipe: `clean_end` false accepts that.
  std::vector<Json> exchange(Json sends, int expected, std::optional<Json> stop = std::nullopt,
                             bool clean_end = true) {
    const auto name = "log-" + std::to_string(++exchanges_);
    Json scenario = {{"send", std::move(sends)},
                     {"send_while_reading", true},
                     {"log", file(name).string()},
                     {"exit_after", expected}};
    if (stop) scenario["exit_on"] = *stop;
    auto shell = spawn_worker(std::move(scenario));
    auto running = bridge(shell, "code_zov");
    auto ended = outcome(running);
    if (clean_end) {
      EXPECT_TRUE(ended);
    }
    return log(name);
  }

  static std::map<std::string, Json> by_id(const std::vector<Json>& seen) {
    std::map<std::string, Json> out;
    for (const auto& e : seen)
      if (e.contains("id") && e["kind"] != "notification") out[e["id"]] = e;
    return out;
  }

  static std::vector<Json> notifications(const std::vector<Json>& seen, std::string_view method) {
    std::vector<Json> out;
    for (const auto& e : seen)
      if (e["kind"] == "notification" && e.value("method", "") == method) out.push_back(e);
    return out;
  }

  velmor::test::TempDir tmp_;
  velmor::NativeManager manager_ = velmor::test::make_manager(tmp_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  std::shared_ptr<ServerState> state_;
  int workers_ = 0;
  int exchanges_ = 0;
  std::map<std::string, std::uint32_t> pids_;
};

}  // namespace zov::server
