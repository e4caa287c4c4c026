#include "proxy/app_proxy.hpp"

#include <array>

#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "core/log_targets.hpp"
#include "core/network_exposure.hpp"
#include "proxy/proxy_shell.hpp"
#include "proxy/raw_path.hpp"
#include "proxy/sio_proxy.hpp"
#include "proxy/transport.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {

constexpr std::string_view kCodeAppId = "code_zov";
constexpr std::string_view kAgentPrefix = "agent/";
constexpr std::array<std::string_view, 2> kAgentOrigins = {"http://127.0.0.1:12359", "http://localhost:12359"};

bool is_agent_origin(std::string_view origin) {
  for (const auto allowed : kAgentOrigins)
    if (origin == allowed) return true;
  return false;
}

// Visible ASCII, space and tab only.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte < 0x7f))) return false;
  }
  return true;
}

http::Response not_running(std::string_view app_id, const CorsHeaders& cors) {
  http::Response response = http::json_error_response(
      503, "App '" + std::string(app_id) + "' is not running. Start it from the launcher first.");
  for (const auto& [name, value] : cors) response.headers.add(name, value);
  return response;
}

// A worker's page loaded as a window by another page (a preview's popup) would run as the
// workbench's own, starting what it starts on load: it gets a page that leads to the app's page,
// where the person's click is the person's own.
bool opened_by_another_page(const http::Request& request) {
  const auto destination = request.headers.get("sec-fetch-dest");
  return destination && *destination == "document" && !navigated_by_the_person(request);
}

http::Response leads_to_the_app(std::string_view app_id) {
  const std::string page = "/app/" + url::percent_encode(app_id);
  auto response = http::Response::text(
      403,
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>zov: opened by another page"
      "</title></head><body><h1>Opened by another page</h1><p>Another page opened this address, so zov shows "
      "nothing of the app here. <a href=\"" + page + "\">Open the app's page</a> to use it.</p></body></html>\n",
      "text/html; charset=utf-8");
  response.headers.set("cache-control", "no-store");
  return response;
}

std::string strip_leading_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return std::string(text);
}

asio::awaitable<http::Response> proxy_app_worker_http(SharedState state, std::string app_id, std::string subpath,
                                                      http::Request request) {
  if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
  const AppRegistry registry = snapshot_app_registry(*state);
  const AppManifest* app = find_app(registry, app_id);
  if (!app) co_return http::json_error_response(404, "App '" + app_id + "' not found");
  if (opened_by_another_page(request)) co_return leads_to_the_app(app->id);

  const CorsHeaders cors = agent_cors_headers(request, app->id, subpath);
  if (!cors.empty() && request.method == "OPTIONS") {
    http::Response preflight = http::Response::empty(204);
    for (const auto& [name, value] : cors) preflight.headers.add(name, value);
    co_return preflight;
  }
  auto running = running_app_for(*state, app->id);
  if (!running) co_return not_running(app_id, cors);

  std::string url = "http://127.0.0.1:" + std::to_string(running->port) + "/" + strip_leading_slashes(subpath);
  if (auto query = raw_query(request)) url += "?" + *query;
  if (!is_sendable_method(request.method)) co_return http::json_error_response(405, kUnsupportedMethod);

  http::ClientRequest outgoing;
  outgoing.method = request.method;
  outgoing.url = url;
  outgoing.headers = upstream_request_headers(request.headers);
  for (auto& [name, value] : app_worker_credentials(*state, running->app_id)) outgoing.headers.set(name, value);
  outgoing.body = std::move(request.body);
  auto opened = co_await state->http_client->open(std::move(outgoing));
  if (!opened) {
    log::warn(kAppProxyLog, "failed to reach app worker",
              {{"error", opened.error().chain_text()}, {"app_id", app_id}, {"upstream_url", url}});
    co_return http::json_error_response(502, "App '" + app_id + "' worker is not reachable yet. Please retry shortly.");
  }
  http::Response response = upstream_response_head(opened->status, opened->headers);
  for (const auto& [name, value] : cors) response.headers.add(name, value);
  response.stream = upstream_body_stream(std::move(opened->body));
  co_return response;
}

http::Handler worker_root(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    std::string app_id = request.params["app_id"];
    std::string subpath;
    co_return co_await proxy_app_worker_http(state, std::move(app_id), std::move(subpath), std::move(request));
  };
}

http::Handler worker_subpath(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    std::string app_id = request.params["app_id"];
    // The sub-path as sent, after "/api/app/<id>/".
    std::string subpath(path_after_segments(request.path, 3));
    if (subpath.starts_with('/')) subpath.erase(0, 1);
    co_return co_await proxy_app_worker_http(state, std::move(app_id), std::move(subpath), std::move(request));
  };
}

}  // namespace

std::vector<std::pair<std::string, std::string>> app_worker_credentials(const ServerState& state,
                                                                       std::string_view app_id) {
  if (!state.velmor_manager) return {};
  return {{std::string(kUpstreamKeyHeader), app_worker_token(state.velmor_manager->config.secret, app_id)}};
}

CorsHeaders agent_cors_headers(const http::Request& request, std::string_view canonical_app_id,
                               std::string_view subpath) {
  auto origin = request.headers.get("origin");
  if (!origin || !is_header_text(*origin) || !is_agent_origin(*origin)) return {};
  if (canonical_app_id != kCodeAppId || !subpath.starts_with(kAgentPrefix)) return {};
  return {{"access-control-allow-origin", std::string(*origin)},
          {"vary", "Origin"},
          {"access-control-allow-methods", "GET, POST, OPTIONS"},
          {"access-control-allow-headers", "Content-Type, Authorization"},
          {"access-control-max-age", "600"}};
}

bool is_agent_origin_path(std::string_view origin, std::string_view path) {
  return is_agent_origin(origin) && path.starts_with("/api/app/code_zov/agent/") && !has_dot_segment(path);
}

http::Router app_proxy_router(const SharedState& state) {
  http::Router router;
  router.merge(proxy_shell_router(state))
      .route("/ws/app/{app_id}/{*route}", {"GET"}, app_websocket_handler(state))
      .any("/api/app/{app_id}", worker_root(state))
      .any("/api/app/{app_id}/{*subpath}", worker_subpath(state));
  router.limit_body(kProxyRequestBodyLimit);
  return router;
}

}  // namespace zov::server
