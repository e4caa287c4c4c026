#include "proxy/sio_proxy.hpp"

#include <array>
#include <atomic>

#include "apps/running_apps.hpp"
#include "apps/sio_routes.hpp"
#include "core/log_targets.hpp"
#include "proxy/app_proxy.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "proxy/raw_path.hpp"
#include "proxy/transport.hpp"
#include "proxy/websocket_bridge.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket_upgrade.hpp"

namespace zov::server {
namespace {

constexpr std::uint64_t kTimedArrivals = 128;

std::atomic<std::uint64_t> sio_timing_attempts{0};

void record_route_arrival(const SioServiceRoute& route, bool upgrade) {
  if (route.id != "wba" || !runtime_debug_env_enabled()) return;
  const std::uint64_t attempt = sio_timing_attempts.fetch_add(1);
  if (attempt >= kTimedArrivals) return;
  log::info(kAppProxyLog, "websocket_startup_timing",
            {{"attempt", attempt}, {"upgrade", upgrade}, {"phase", "route_arrived"}});
}

std::optional<std::string_view> non_empty(const std::optional<std::string>& query) {
  if (!query || query->empty()) return std::nullopt;
  return std::string_view(*query);
}

asio::awaitable<http::Response> proxy_sio_request(SharedState state, http::Request request) {
  if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
  const std::string path = request.path.empty() ? "/" : request.path;
  auto match = find_sio_route(*state->sio_routes, path);
  if (!match) co_return http::json_error_response(404, "Socket.IO proxy route was not found.");
  const SioServiceRoute& route = match->route;
  const bool upgrade = http::is_websocket_upgrade(request);
  record_route_arrival(route, upgrade);

  const std::string unavailable =
      "Socket.IO route '" + route.id + "' for app '" + route.app_id + "' is not available.";
  std::string host;
  std::uint16_t port = 0;
  HandshakeHeaders credentials;  // a worker's own; a static port is not the server's to vouch for
  if (route.target == SioTarget::static_port) {
    if (route.host.empty() || !route.port) co_return http::json_error_response(503, unavailable);
    host = route.host;
    port = *route.port;
  } else {
    auto running = running_app_for(*state, route.app_id);
    if (!running) co_return http::json_error_response(503, unavailable);
    host = "127.0.0.1";
    port = running->port;
    credentials = app_worker_credentials(*state, running->app_id);
  }
  const std::string upstream_path = join_proxy_path(route.upstream_path, match->rest);
  const auto query = raw_query(request);
  if (!upgrade) {
    for (auto& [name, value] : credentials) request.headers.set(name, value);
    UpstreamExchange exchange{std::move(request.method),
                              build_upstream_url("http", host, port, upstream_path, non_empty(query)),
                              std::move(request.headers), std::move(request.body)};
    co_return co_await forward_buffered(*state->http_client, std::move(exchange));
  }
  co_return bridge_upgrade(request,
                           BridgeTarget{build_upstream_url("ws", host, port, upstream_path, non_empty(query)),
                                        "sio_service", std::move(credentials)});
}

}  // namespace

std::string build_upstream_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                               std::string_view path, std::optional<std::string_view> query) {
  std::string url = std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  if (query && !query->empty()) url += "?" + std::string(*query);
  return url;
}

void add_sio_proxy_routes(http::Router& router, const SharedState& state) {
  const SioRouteTable& table = *state->sio_routes;
  http::Router sio;
  http::Handler handler = [state](http::Request request) { return proxy_sio_request(state, std::move(request)); };
  for (const auto& [path, position] : table.paths) {
    const SioServiceRoute& route = table.routes[position];
    std::string_view trimmed = path;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::string p(trimmed);
    const std::array<std::string, 3> patterns = {p, p + "/", p + "/{*rest}"};
    // "/" alone leaves nothing to register; braces would read as captures.
    bool taken = p.empty() || p.find_first_of("{}") != std::string::npos;
    for (const auto& pattern : patterns) taken = taken || router.has_path(pattern) || sio.has_path(pattern);
    if (taken) {
      log::warn(kAppProxyLog, "skipped Socket.IO proxy path that cannot be registered",
                {{"app_id", route.app_id}, {"route_id", route.id}, {"path", path}});
      continue;
    }
    for (const auto& pattern : patterns) sio.any(pattern, handler);
  }
  sio.limit_body(kProxyRequestBodyLimit);
  router.merge(std::move(sio));
}

http::Handler app_websocket_handler(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    if (auto refused = http::refuse_websocket_upgrade(request)) co_return std::move(*refused);
    if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
    const std::string& app_id = request.params["app_id"];
    auto running = running_app_for(*state, app_id);
    if (!running) {
      co_return http::json_error_response(503,
                                          "App '" + app_id + "' is not running. Start it from the launcher first.");
    }
    std::string_view route = path_after_segments(request.path, 3);  // after "/ws/app/<id>"
    while (route.starts_with('/')) route.remove_prefix(1);
    const auto query = raw_query(request);
    std::string url = build_upstream_url("ws", "127.0.0.1", running->port, "/ws/" + std::string(route), non_empty(query));
    co_return bridge_upgrade(request, BridgeTarget{std::move(url), "app_websocket",
                                                   app_worker_credentials(*state, running->app_id)});
  };
}

}  // namespace zov::server
