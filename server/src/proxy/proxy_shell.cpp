#include "proxy/proxy_shell.hpp"

#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "core/log_targets.hpp"
#include "proxy/app_proxy.hpp"
#include "proxy/page_rewrite.hpp"
#include "proxy/proxy_shell_config.hpp"
#include "proxy/raw_path.hpp"
#include "proxy/sio_proxy.hpp"
#include "proxy/transport.hpp"
#include "proxy/websocket_bridge.hpp"
#include "zov/core/json.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket_upgrade.hpp"

namespace zov::server {
namespace {


// The app and its configuration, or the answer that ends the request.
struct ShellApp {
  std::string manifest_id;
  ProxyShellConfig config;
};

std::expected<ShellApp, http::Response> find_shell_app(const ServerState& state, const std::string& app_id,
                                                       std::string_view disabled_message) {
  const AppRegistry registry = snapshot_app_registry(state);
  const AppManifest* app = find_app(registry, app_id);
  if (!app) return std::unexpected(http::json_error_response(404, "App '" + app_id + "' not found"));
  auto config = parse_proxy_shell_config(app->proxy_shell);
  if (!config) {
    log::warn(kAppProxyLog, "invalid proxy_shell config", {{"error", config.error().message()}, {"app_id", app_id}});
    return std::unexpected(http::json_error_response(500, "App '" + app_id + "' proxy_shell config is invalid"));
  }
  if (!*config) return std::unexpected(http::json_error_response(404, disabled_message));
  return ShellApp{app->id, std::move(**config)};
}

// Visible ASCII and tab only, lowered; else empty.
std::string content_type_of(const http::Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return {};
  for (const char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
  return ascii_lower(*value);
}

asio::awaitable<http::Response> proxy_shell_upstream(SharedState state, std::string app_id, std::string subpath,
                                                     http::Request request) {
  if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
  auto shell = find_shell_app(*state, app_id, "proxy_shell is not enabled for '" + app_id + "'");
  if (!shell) co_return std::move(shell.error());
  auto running = running_app_for(*state, shell->manifest_id);
  if (!running) co_return http::json_error_response(503, "App '" + app_id + "' is not running");

  std::string path = normalize_proxy_subpath(subpath);
  if (path == "/socket.io") path = "/socket.io/";
  auto query = raw_query(request);
  std::optional<std::string_view> sent_query;
  if (query && !query->empty()) sent_query = *query;
  if (http::is_websocket_upgrade(request)) {
    std::string url = build_upstream_url("ws", "127.0.0.1", running->port, path, sent_query);
    co_return bridge_upgrade(request, BridgeTarget{std::move(url), "proxy_shell",
                                                   app_worker_credentials(*state, running->app_id)});
  }
  if (!is_sendable_method(request.method)) co_return http::json_error_response(405, kUnsupportedMethod);
  const std::string url = build_upstream_url("http", "127.0.0.1", running->port, path, sent_query);
  http::ClientRequest outgoing;
  outgoing.method = request.method;
  outgoing.url = url;
  outgoing.headers = upstream_request_headers(request.headers);
  for (auto& [name, value] : app_worker_credentials(*state, running->app_id)) outgoing.headers.set(name, value);
  outgoing.body = std::move(request.body);
  auto opened = co_await state->http_client->open(std::move(outgoing));
  if (!opened) {
    log::warn(kAppProxyLog, "failed to reach proxy_shell upstream",
              {{"error", opened.error().chain_text()}, {"app_id", app_id}, {"upstream_url", url}});
    co_return http::json_error_response(502, "App '" + app_id + "' proxy_shell upstream is not reachable yet.");
  }
  const std::size_t limit = state->http_client->options().max_response_bytes;
  auto body = co_await opened->body.read_all(limit);
  if (!body) {
    log::warn(kAppProxyLog, "failed to read proxy_shell upstream response body",
              {{"error", body.error().chain_text()}, {"app_id", app_id}});
    co_return http::json_error_response(502, "App '" + app_id + "' proxy_shell response could not be read.");
  }
  http::Response response = upstream_response_head(opened->status, opened->headers);
  if (should_rewrite_proxied_body(path, content_type_of(opened->headers), shell->config) && is_valid_utf8(*body)) {
    response.body = rewrite_proxied_text(*body, shell->manifest_id, shell->config);
  } else {
    response.body = std::move(*body);
  }
  co_return response;
}

http::Handler shell_root(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    std::string app_id = request.params["app_id"];
    std::string subpath;
    co_return co_await proxy_shell_upstream(state, std::move(app_id), std::move(subpath), std::move(request));
  };
}

http::Handler shell_path(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    std::string app_id = request.params["app_id"];
    std::string subpath(path_after_segments(request.path, 4));  // after "/api/app/<id>/proxy", as sent
    co_return co_await proxy_shell_upstream(state, std::move(app_id), std::move(subpath), std::move(request));
  };
}

http::Handler shell_descriptor(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    const std::string app_id = request.params["app_id"];
    auto shell = find_shell_app(*state, app_id, "App '" + app_id + "' does not declare an enabled proxy_shell");
    if (!shell) co_return std::move(shell.error());
    // The descriptor object itself, not wrapped in {"ok":true,"data":...}.
    co_return http::Response::json_text(200, to_compact(build_proxy_shell_descriptor(shell->manifest_id, shell->config)));
  };
}

}  // namespace

std::string normalize_proxy_subpath(std::string_view subpath) {
  if (trim(subpath).empty()) return "/";
  while (subpath.starts_with('/')) subpath.remove_prefix(1);
  return "/" + std::string(subpath);
}

http::Router proxy_shell_router(const SharedState& state) {
  http::Router router;
  router.get("/api/apps/{app_id}/proxy_shell", shell_descriptor(state))
      .any("/api/app/{app_id}/proxy", shell_root(state))
      .any("/api/app/{app_id}/proxy/", shell_root(state))
      .any("/api/app/{app_id}/proxy/{*rest}", shell_path(state));
  return router;
}

}  // namespace zov::server
