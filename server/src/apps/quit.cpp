#include <cstdint>

#include "apps/events.hpp"
#include "apps/routes.hpp"
#include "apps/running_app_records.hpp"
#include "apps/running_apps.hpp"
#include "apps/start.hpp"
#include "core/log_targets.hpp"
#include "proxy/upstream_url.hpp"
#include "velmor/api_token.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/client.hpp"
#include "zov/http/json_response.hpp"

namespace zov::server {
namespace {


std::vector<std::int64_t> worker_pids(std::optional<VelmorShellsDirs> dirs, std::string app_id) {
  if (!dirs) return {};
  return running_worker_pids(*dirs, app_id);
}

// One path segment: the characters that would end or change it are escaped.
std::string path_segment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%' || c == '/' || c == '?' || c == '#' || c == '\\') {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

http::Handler quit_app(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    auto param = request.params.find("app_id");
    const std::string name = param == request.params.end() ? std::string() : param->second;
    std::string id;
    {
      const AppRegistry registry = snapshot_app_registry(*state);
      const AppManifest* app = find_app(registry, name);
      if (!app) co_return http::json_error_response(404, "App '" + name + "' not found");
      id = app->id;
    }
    // A start waits until the worker is gone and forgotten: the entry removed below is this worker's,
    // never that of a worker started meanwhile.
    auto turns = state->app_turns->of(id);
    auto turn = co_await turns->acquire();
    auto pids = co_await async::spawn_blocking(worker_pids, app_worker_dirs(state->velmor_manager), id);
    if (!pids || pids->empty()) co_return http::json_error_response(404, "App is not running or already terminated.");

    const std::string path = "/api/framework_shells/app/" + path_segment(id) + "/shutdown";
    auto upstream = rebase_upstream_url(state->zez_bridge.upstream_base_url, path, std::nullopt, false);
    if (!upstream || !state->velmor_manager) co_return http::json_error_response(503, "ZEZ bridge runtime is not available.");

    http::ClientRequest shutdown;
    shutdown.method = "POST";
    shutdown.url = *upstream;
    shutdown.headers.add("x-zez-ajax", "1");
    // The hub checks its token on every state-changing route.
    shutdown.headers.add("x-framework-key", velmor::compute_api_token(state->velmor_manager->config.secret));
    const std::string refused = "Failed to terminate app group for '" + id + "'.";
    auto answer = co_await state->http_client->send(std::move(shutdown));
    if (!answer) {
      log::warn(kAppsLifecycleLog, "failed to reach ZEZ app shutdown action",
                {{"error", answer.error().message()}, {"app_id", id}, {"upstream", *upstream}});
      co_return http::json_error_response(502, refused);
    }
    if (answer->status < 200 || answer->status > 299) {
      log::warn(kAppsLifecycleLog, "ZEZ app shutdown action returned non-success",
                {{"status", answer->status}, {"app_id", id}, {"upstream", *upstream}});
      co_return http::json_error_response(502, refused);
    }

    state->app_readiness->write([&](ReadinessTable& table) { table.erase(id); });
    remove_running_app(*state, id, std::nullopt);
    std::string reason = "quit";
    std::optional<Json> payload;
    co_await publish_app_running_changed(state, id, std::move(reason), std::move(payload), false);
    co_return http::api_success(Json{{"message", "App " + id + " terminated."}, {"root_pids", *pids}, {"stats", Json::object()}});
  };
}

}  // namespace zov::server
