#include "apps/routes.hpp"

#include <chrono>

#include "apps/descriptors.hpp"
#include "apps/event_streams.hpp"
#include "apps/events.hpp"
#include "apps/readiness.hpp"
#include "apps/running_apps.hpp"
#include "apps/start.hpp"
#include "core/log_targets.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "request_types/http_records.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/records/http_body.hpp"

namespace zov::server {
namespace {

using Clock = std::chrono::steady_clock;

std::string path_app_id(const http::Request& request) {
  auto it = request.params.find("app_id");
  return it == request.params.end() ? std::string() : it->second;
}

Json json_array(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Reloaded {
  AppRegistry registry;
  std::vector<RunningApp> running;
};

Reloaded load_everything(std::vector<AppRoot> roots, std::optional<VelmorShellsDirs> dirs) {
  Reloaded out{load_app_registry(roots), {}};
  if (dirs) out.running = scan_running_apps(out.registry, *dirs);
  return out;
}

}  // namespace

http::Handler list_apps_handler(SharedState state) {
  return [state](http::Request) -> asio::awaitable<http::Response> {
    const AppRegistry registry = snapshot_app_registry(*state);
    co_return http::Response::json_text(200, to_compact(json_array(map_app_descriptors(registry))));
  };
}

http::Handler get_apps_catalog(SharedState state) {
  return [state](http::Request) -> asio::awaitable<http::Response> {
    const AppRegistry registry = snapshot_app_registry(*state);
    const auto running = running_app_ids(*state);
    co_return http::api_success(json_array(build_decorated_catalog(*state, registry, running)));
  };
}

http::Handler list_running_apps_handler(SharedState state) {
  return [state](http::Request) -> asio::awaitable<http::Response> {
    const AppRegistry registry = snapshot_app_registry(*state);
    Json payloads = state->app_readiness->read([&](const ReadinessTable& readiness) {
      Json out = Json::array();
      for (auto& running : list_running_apps(*state))
        out.push_back(build_running_app_payload(registry, std::move(running), readiness));
      return out;
    });
    co_return http::Response::json_text(200, to_compact(payloads));
  };
}

http::Handler start_app(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    auto ensured = co_await ensure_app_running(state, path_app_id(request));
    if (!ensured) co_return std::move(ensured.error());
    std::string reason = "start";
    std::optional<Json> payload = ensured->payload;
    co_await publish_app_running_changed(state, ensured->app_id, std::move(reason), std::move(payload), false);
    co_return http::api_success(ensured->payload);
  };
}

http::Handler open_app(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    auto body = records::optional_json_body_as<records::Nested<records::OpenAppRequest>>(request);
    if (!body) co_return std::move(body.error());
    Json params = *body ? (*body)->params : Json::object();
    auto opened = co_await open_app_for_intent(state, path_app_id(request), std::move(params));
    if (!opened) co_return std::move(opened.error());
    co_return http::api_success(*opened);
  };
}

http::Handler get_app_readiness(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    const std::string name = path_app_id(request);
    std::string id;
    {
      const AppRegistry registry = snapshot_app_registry(*state);
      auto app = require_readiness_app(registry, name);
      if (!app) co_return std::move(app.error());
      id = (*app)->id;
    }
    auto stored = state->app_readiness->read([&](const ReadinessTable& table) -> std::optional<Json> {
      auto it = table.find(id);
      if (it == table.end()) return std::nullopt;
      return it->second;
    });
    if (stored) co_return http::api_success(*stored);
    const bool running = running_app_for(*state, id).has_value();
    co_return http::api_success(Json{{"app_id", id}, {"status", running ? "starting" : "stopped"}});
  };
}

http::Handler report_app_readiness(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    const auto started = Clock::now();
    const bool timing = runtime_debug_env_enabled();
    const std::string name = path_app_id(request);
    if (timing) log::info(kAppsLifecycleLog, "startup_timing", {{"app_id", name}, {"phase", "readiness.received"}});
    auto body = records::optional_json_body_as<records::JsonObjectBody>(request);
    if (!body) co_return std::move(body.error());

    std::string id;
    {
      const AppRegistry registry = snapshot_app_registry(*state);
      auto app = require_readiness_app(registry, name);
      if (!app) co_return std::move(app.error());
      if (app_uses_pipe_readiness(**app)) co_return http::json_error_response(403, "app readiness requires its worker pipe");
      id = (*app)->id;
    }
    Json record = body->value_or(Json::object());
    auto status = records::readiness_status(record);
    if (!status) co_return http::json_error_response(status.error().status, status.error().message);
    record["app_id"] = id;
    record["status"] = *status;
    state->app_readiness->write([&](ReadinessTable& table) { table.insert_or_assign(id, record); });
    publish_apps_event(*state, "app_readiness_changed", Json{{"app_id", id}, {"readiness", record}});
    if (timing) {
      log::info(kAppsLifecycleLog, "startup_timing",
                {{"app_id", id}, {"phase", "readiness.published"}, {"elapsed_ms", elapsed_ms(started)}});
    }
    co_await publish_catalog_snapshot(state);
    if (timing) {
      log::info(kAppsLifecycleLog, "startup_timing",
                {{"app_id", id}, {"phase", "readiness.catalog_complete"}, {"elapsed_ms", elapsed_ms(started)}});
    }
    co_return http::api_success(record);
  };
}

http::Handler reload_apps(SharedState state) {
  return [state](http::Request) -> asio::awaitable<http::Response> {
    auto loaded = co_await async::spawn_blocking(load_everything, state->config->app_roots,
                                                 app_worker_dirs(state->velmor_manager));
    if (!loaded) co_return http::Response::text(500, "Failed to reload apps: " + loaded.error().message());
    const std::size_t count = map_app_descriptors(loaded->registry).size();
    replace_app_registry(*state, std::move(loaded->registry));
    replace_running_apps(*state, std::move(loaded->running));
    const Json payload = {{"count", count}};
    publish_apps_event(*state, "registry_reloaded", payload);
    co_await publish_catalog_snapshot(state);
    co_return http::api_success(payload);
  };
}

// Start, open, quit and readiness reports carry a few fields (open's page parameters among them).
constexpr std::size_t kAppsBodyBytes = 64 * 1024;

http::Router apps_router(const SharedState& state) {
  http::Router router;
  router.get("/api/apps", list_apps_handler(state))
      .get("/api/apps/catalog", get_apps_catalog(state))
      .get("/api/apps/running", list_running_apps_handler(state))
      .get("/api/apps/events", stream_apps_events(state))
      .route("/api/apps/{app_id}/start", {"POST"}, start_app(state))
      .route("/api/apps/{app_id}/open", {"POST"}, open_app(state))
      .route("/api/apps/{app_id}/quit", {"POST"}, quit_app(state))
      .get("/api/apps/{app_id}/readiness", get_app_readiness(state))
      .route("/api/apps/{app_id}/readiness", {"POST", "PUT"}, report_app_readiness(state))
      .route("/api/apps/reload", {"POST"}, reload_apps(state))
      .get("/ws/apps", upgrade_apps_socket(state));
  router.limit_body(kAppsBodyBytes);
  return router;
}

}  // namespace zov::server
