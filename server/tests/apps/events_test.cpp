#include <gtest/gtest.h>

#include <chrono>

#include "app_roots.hpp"
#include "apps/event_streams.hpp"
#include "apps/events.hpp"
#include "apps/lifecycle_task.hpp"
#include "apps/running_apps.hpp"
#include "scoped_env.hpp"
#include "server_state.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server {
namespace {

using namespace std::chrono_literals;
using test::AppRoots;

struct SseEvent {
  std::string type;
  Json data;
  bool ping = false;
};

SseEvent parse_sse(const std::string& piece) {
  if (piece == ": ping\n\n") return {"", nullptr, true};
  EXPECT_TRUE(piece.starts_with("event: ")) << piece;
  EXPECT_TRUE(piece.ends_with("\n\n")) << piece;
  const auto newline = piece.find('\n');
  SseEvent out;
  out.type = piece.substr(7, newline - 7);
  const std::string data_line = piece.substr(newline + 1, piece.size() - newline - 3);
  EXPECT_TRUE(data_line.starts_with("data: ")) << piece;
  EXPECT_EQ(data_line.find('\n'), std::string::npos);
  out.data = Json::parse(data_line.substr(6));
  return out;
}

asio::awaitable<SseEvent> next_event(http::BodyStream& stream) {
  auto piece = co_await stream.next();
  EXPECT_TRUE(piece);
  co_return parse_sse(piece.value_or(""));
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.app("notes", Json{{"id", "notes"}, {"id_aliases", {"memo"}}, {"name", "Notes"}});
    roots_.app("tools", Json{{"id", "tools"},
                             {"name", "Tools"},
                             {"readiness_support", true},
                             {"entrypoints", {{"backend_blueprint", " main.py "}}}});
    roots_.app("blank", Json{{"id", "blank"},
                             {"name", "Blank"},
                             {"readiness_support", true},
                             {"entrypoints", {{"backend_blueprint", "  "}}}});
    state_->registry->replace(roots_.load());
  }

  RunningApp running(std::string id, std::string shell) {
    RunningApp app;
    app.app_id = std::move(id);
    app.shell_id = std::move(shell);
    return app;
  }

  // Runs `body` on a runtime; the process directories point into the test's folder.
  void run(std::function<asio::awaitable<void>()> body) {
    testing::ScopedEnv env({"ZOV_", "XDG_"}, {{"HOME", roots_.path().string()},
                                              {"ZOV_DATA_HOME", (roots_.path() / "data").string()},
                                              {"ZOV_CONFIG_HOME", (roots_.path() / "config").string()}});
    async::Runtime runtime(2);
    ASSERT_TRUE(runtime.block_on(body()));
  }

  AppRoots roots_;
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
};

TEST_F(Events, WireForms) {
  const AppsEvent event{"app_running_changed", Json{{"shell_id", nullptr}, {"app_id", "a"}, {"running", false}}};
  EXPECT_EQ(app_event_json(event),
            R"({"payload":{"app_id":"a","running":false,"shell_id":null},"type":"app_running_changed"})");
  EXPECT_EQ(app_event_sse(event), "event: app_running_changed\ndata: {\"app_id\":\"a\",\"running\":false,\"shell_id\":null}\n\n");
}

TEST_F(Events, SnapshotsAreFilteredAndCarryTheBootstrapOnlyForANamedApp) {
  replace_running_apps(*state_, {running("tools", "t1"), running("notes", "n1")});
  run([&]() -> asio::awaitable<void> {
    auto all = co_await build_catalog_snapshot(state_, std::nullopt);
    EXPECT_FALSE(all.contains("app_bootstrap"));
    EXPECT_EQ(all["running_ids"], (Json{"notes", "tools"}));
    std::vector<std::string> ids;
    for (const auto& entry : all["catalog"]) ids.push_back(entry["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"blank", "notes", "tools"}));
    EXPECT_EQ(all["catalog"][2]["readiness"], (Json{{"app_id", "tools"}, {"status", "starting"}}));

    std::optional<std::string> memo = "memo", nobody = "nobody";
    auto named = co_await build_catalog_snapshot(state_, memo);
    EXPECT_EQ(named["running_ids"], (Json{"notes"}));
    EXPECT_EQ(named["catalog"].size(), 1u);
    EXPECT_EQ(named["catalog"][0]["id"], "notes");
    const Json& bootstrap = named["app_bootstrap"];
    EXPECT_EQ(bootstrap["app_id"], "notes");
    EXPECT_EQ(bootstrap["state_key"], "app_state:notes");
    EXPECT_EQ(bootstrap["state"], nullptr);
    EXPECT_EQ(bootstrap["debug_full_stack"], false);
    EXPECT_EQ(bootstrap["runtime_debug"], false);
    EXPECT_EQ(bootstrap["app"]["id"], "notes");

    auto unknown = co_await build_catalog_snapshot(state_, nobody);
    EXPECT_EQ(unknown, (Json{{"catalog", Json::array()}, {"running_ids", Json::array()}}));
  });
}

TEST_F(Events, StoredReadinessWinsOverTheRunningState) {
  replace_running_apps(*state_, {running("tools", "t1"), running("blank", "b1")});
  state_->app_readiness->write([](ReadinessTable& table) {
    table["notes"] = Json{{"app_id", "notes"}, {"status", "ready"}, {"phase", "serving"}};
  });
  const auto registry = snapshot_app_registry(*state_);
  auto catalog = build_decorated_catalog(*state_, registry, running_app_ids(*state_));
  std::map<std::string, Json> readiness;
  for (const auto& entry : catalog) readiness[entry["id"]] = entry["readiness"];
  EXPECT_EQ(readiness["notes"], (Json{{"app_id", "notes"}, {"phase", "serving"}, {"status", "ready"}}));  // not running
  EXPECT_EQ(readiness["tools"], (Json{{"app_id", "tools"}, {"status", "starting"}}));
  EXPECT_EQ(readiness["blank"], nullptr);  // a blank blueprint needs no back end

  std::vector<Json> odd = {Json(5), Json{{"id", 3}}, Json{{"id", "tools"}}};
  decorate_catalog_entries(odd, {}, {"tools"}, registry);
  EXPECT_EQ(odd[0], Json(5));
  EXPECT_EQ(odd[1], (Json{{"id", 3}}));
  EXPECT_EQ(odd[2]["readiness"]["status"], "starting");
}

TEST_F(Events, RunningChangedFollowsItsCatalogSnapshot) {
  run([&]() -> asio::awaitable<void> {
    auto events = state_->app_events.subscribe();
    upsert_running_app(*state_, running("notes", "n1"));
    struct Call {
      std::string app, type;
      std::optional<Json> payload;
      bool running_default;
    };
    const std::vector<Call> calls = {{"memo", "start", Json{{"shell_id", "ignored"}}, false},
                                     {"tools", "quit", std::nullopt, false},
                                     {"tools", "open", Json{{"shell_id", "from-payload"}}, true},
                                     {"tools", "open", Json{{"shell_id", 5}}, false},
                                     {"nobody", "start", std::nullopt, true}};
    for (const auto& call : calls)
      co_await publish_app_running_changed(state_, call.app, call.type, call.payload, call.running_default);
    std::vector<std::string> seen;
    while (auto item = events.try_recv()) {
      auto& event = std::get<AppsEvent>(*item);
      seen.push_back(event.type == "catalog_snapshot" ? "snapshot" : to_compact(event.payload));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "snapshot", R"({"app_id":"notes","event_type":"start","running":true,"shell_id":"n1"})",
                        "snapshot", R"({"app_id":"tools","event_type":"quit","running":false,"shell_id":null})",
                        "snapshot", R"({"app_id":"tools","event_type":"open","running":true,"shell_id":"from-payload"})",
                        "snapshot", R"({"app_id":"tools","event_type":"open","running":false,"shell_id":null})"}));
  });
}

TEST_F(Events, SseStreamSnapshotEventsLagPingAndEnd) {
  run([&]() -> asio::awaitable<void> {
    auto stream = apps_event_stream(state_, std::string(" memo "), 100ms);
    // Published before the first snapshot is built: delivered right after it.
    publish_apps_event(*state_, "registry_reloaded", Json{{"count", 3}});
    auto first = co_await next_event(*stream);
    EXPECT_EQ(first.type, "apps_snapshot");
    EXPECT_EQ(first.data["app_bootstrap"]["app_id"], "notes");
    auto early = co_await next_event(*stream);
    EXPECT_EQ(early.type, "registry_reloaded");

    // Silence: a keep-alive comment, then events again.
    const auto started = std::chrono::steady_clock::now();
    auto ping = co_await next_event(*stream);
    EXPECT_TRUE(ping.ping);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);

    // More than the channel holds: a fresh snapshot (with the bootstrap), then the oldest kept.
    for (int i = 0; i < 70; ++i) publish_apps_event(*state_, "tick", Json{{"n", i}});
    auto resync = co_await next_event(*stream);
    EXPECT_EQ(resync.type, "catalog_snapshot");
    EXPECT_TRUE(resync.data.contains("app_bootstrap"));
    for (int i = 6; i < 70; ++i) {
      auto tick = co_await next_event(*stream);
      EXPECT_EQ(tick.type, "tick");
      EXPECT_EQ(tick.data["n"], i);
    }
    state_->app_events.close();
    auto end = co_await stream->next();
    EXPECT_FALSE(end);
  });
}

TEST_F(Events, SseSnapshotWithoutANamedApp) {
  run([&]() -> asio::awaitable<void> {
    for (auto name : {std::optional<std::string>(), std::optional<std::string>("  "), std::optional<std::string>("")}) {
      auto stream = apps_event_stream(state_, name, 25s);
      auto first = co_await next_event(*stream);
      EXPECT_EQ(first.type, "apps_snapshot");
      EXPECT_FALSE(first.data.contains("app_bootstrap"));
      EXPECT_EQ(first.data["catalog"].size(), 3u);
    }
  });
}

TEST(LifecycleTask, RunningEntryFromAShellRecord) {
  struct Row {
    std::optional<std::string> override_port;
    std::optional<std::string> env_port;
    std::optional<std::uint16_t> port;
  };
  const Row rows[] = {
      {" +8080 ", std::nullopt, 8080}, {"0", std::nullopt, 0},          {"65535", std::nullopt, 65535},
      {"65536", std::nullopt, {}},     {"-1", std::nullopt, {}},         {"+", std::nullopt, {}},
      {"", std::nullopt, {}},          {"80a", std::nullopt, {}},        {"++80", std::nullopt, {}},
      {std::nullopt, "9000", 9000},    {"bad", "9000", {}},              {std::nullopt, std::nullopt, {}},
  };
  for (const auto& row : rows) {
    velmor::NativeShellRecord record;
    record.id = "s1";
    record.label = "app-worker:notes";
    record.app_id = "notes";
    record.is_app_worker = true;
    record.created_at_ms = 1500;
    record.updated_at_ms = 2500;
    if (row.override_port) record.env_overrides["ZV_APP_WORKER_PORT"] = *row.override_port;
    if (row.env_port) record.env["ZV_APP_WORKER_PORT"] = *row.env_port;
    auto entry = running_app_from_record(record);
    ASSERT_EQ(entry.has_value(), row.port.has_value()) << row.override_port.value_or("-") << " " << row.env_port.value_or("-");
    if (!entry) continue;
    EXPECT_EQ(entry->port, *row.port);
    EXPECT_EQ(entry->app_id, "notes");
    EXPECT_EQ(entry->shell_id, "s1");
    EXPECT_EQ(entry->label, "app-worker:notes");
    EXPECT_EQ(entry->source, "velmor_framework_native");
    EXPECT_EQ(entry->created_at, 1.5);
    EXPECT_EQ(entry->updated_at, 2.5);
    EXPECT_GT(entry->uptime, 0);
    EXPECT_EQ(entry->readiness, Json::object());
  }
  velmor::NativeShellRecord exited;
  exited.is_app_worker = true;
  exited.app_id = "notes";
  exited.status = velmor::VelmorNativeShellStatus::exited;
  exited.env_overrides["ZV_APP_WORKER_PORT"] = "1";
  EXPECT_FALSE(running_app_from_record(exited));
  exited.status = velmor::VelmorNativeShellStatus::running;
  exited.is_app_worker = false;
  EXPECT_FALSE(running_app_from_record(exited));
}

}  // namespace
}  // namespace zov::server
