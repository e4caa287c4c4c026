/*
 * Builds the router that forwards hub and runtime-bridge traffic. The forwarding handlers refuse
 * dot segments, describe the upstream from the request and the shared state, and leave the choice
 * between forwarding and bridging to proxy_upstream; the /ws/zez routes take upgrades only and
 * call bridge_upgrade themselves. Hub requests first pass through hub_credentials, which swaps the
 * caller's credentials for the server's; runtime-bridge requests get none added. Base URLs are
 * read from the state on each request, not when the router is built.
 */
#include "proxy/runtime_bridge.hpp"

#include <string>
#include <string_view>

#include "proxy/raw_path.hpp"
#include "proxy/transport.hpp"
#include "proxy/upstream_url.hpp"
#include "proxy/websocket_bridge.hpp"
#include "core/connection_auth.hpp"
#include "velmor/api_token.hpp"
#include "zov/http/credentials.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket_upgrade.hpp"

namespace zov::server {
namespace {

constexpr std::string_view kHubUnavailable = "ZEZ bridge runtime is not available.";
constexpr std::string_view kBridgeUnavailable = "ZOV runtime bridge is not available.";

enum class Upstream { hub, runtime_bridge };

// `stream` chooses between passing the answer on piece by piece and reading it whole; `label` goes
// to the WebSocket bridge and is used only for upgrades.
struct Family {
  Upstream upstream;
  bool stream;
  std::string_view label;
  std::string_view bare_path;  // sent with a trailing "/" when requested exactly; empty: none
};

// The hub checks its token on every route and /zez connection, and admits only the server's own
// origin. The guard has admitted the caller; the server speaks for it to the hub: with the hub's
// token for the holder of the connection token, with the worker's own (which opens less) for an
// app's worker.
HandshakeHeaders hub_credentials(const ServerState& state, http::Headers& caller) {
  HandshakeHeaders headers;
  if (state.velmor_manager) {
    const std::string& secret = state.velmor_manager->config.secret;
    auto bearer = http::bearer_token(caller);
    // The key is copied out before the authorization header is removed below. A caller without a
    // bearer token, or with one that is not a worker's, is given the computed hub key.
    std::string key = bearer && is_app_worker_token(secret, *bearer) ? std::string(*bearer)
                                                                      : velmor::compute_api_token(secret);
    headers.emplace_back(std::string(kUpstreamKeyHeader), std::move(key));
  }
  caller.remove("authorization");
  // Origin is replaced but not invented: a request that came without one goes on without one.
  if (caller.get("origin")) headers.emplace_back("origin", state.framework_url);
  return headers;
}

// The view points into `request`, so it must be used before the request is moved or destroyed.
std::string_view request_path(const http::Request& request) {
  return request.path.empty() ? std::string_view("/") : std::string_view(request.path);
}

http::Handler forward_family(SharedState state, Family family) {
  return [state, family](http::Request request) -> asio::awaitable<http::Response> {
    if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
    ProxyUpstream upstream;
    const bool hub = family.upstream == Upstream::hub;
    upstream.base = hub ? state->zez_bridge.upstream_base_url : state->runtime_bridge_url;
    upstream.path = std::string(request_path(request));
    // "/zov_mcp" goes out as "/zov_mcp/", while "/zov_mcp/x" is left alone.
    if (!family.bare_path.empty() && upstream.path == family.bare_path) upstream.path += "/";
    upstream.query = raw_query(request);
    upstream.stream = family.stream;
    upstream.unavailable_message = std::string(hub ? kHubUnavailable : kBridgeUnavailable);
    upstream.bridge_label = std::string(family.label);
    if (hub) {
      upstream.handshake_headers = hub_credentials(*state, request.headers);
      // proxy_upstream uses handshake_headers for upgrades only, and a plain request carries just
      // its own headers, so the credentials have to be in both places.
      for (const auto& [name, value] : upstream.handshake_headers) request.headers.set(name, value);
    }
    std::shared_ptr<http::HttpClient> client = state->http_client;
    co_return co_await proxy_upstream(std::move(client), std::move(request), std::move(upstream));
  };
}

http::Handler hub_websocket(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    if (auto refused = http::refuse_websocket_upgrade(request)) co_return std::move(*refused);
    if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
    const auto query = raw_query(request);
    // The last argument asks for a WebSocket URL; proxy_upstream passes its `upgrade` flag there.
    auto url = rebase_upstream_url(state->zez_bridge.upstream_base_url, request_path(request), query, true);
    if (!url) co_return http::json_error_response(503, kHubUnavailable);
    // Must come before bridge_upgrade, because it also takes the caller's authorization header out
    // of the request handed over there.
    auto credentials = hub_credentials(*state, request.headers);
    co_return bridge_upgrade(request, BridgeTarget{std::move(*url), "zez_ws", std::move(credentials)});
  };
}

// The three patterns cover the base itself, the base with a slash, and everything below it.
void subtree(http::Router& router, std::string_view base, const http::Handler& handler) {
  const std::string path(base);
  router.any(path, handler).any(path + "/", handler).any(path + "/{*rest}", handler);
}

}  // namespace

http::Router runtime_bridge_router(const SharedState& state) {
  const auto dashboard = forward_family(state, {Upstream::hub, false, "zez_dashboard", ""});
  http::Router router;
  subtree(router, "/zez", dashboard);
  subtree(router, "/api/framework_shells", dashboard);
  subtree(router, "/zez_ws/socket.io", forward_family(state, {Upstream::hub, false, "zez_socketio", ""}));
  router.get("/ws/zez", hub_websocket(state)).get("/ws/zez/{*rest}", hub_websocket(state));
  subtree(router, "/zov_console_ws/socket.io",
          forward_family(state, {Upstream::runtime_bridge, false, "zov_console", ""}));
  subtree(router, "/zov_mcp", forward_family(state, {Upstream::runtime_bridge, true, "zov_mcp", "/zov_mcp"}));
  subtree(router, "/zov_mcp_http",
          forward_family(state, {Upstream::runtime_bridge, true, "zov_mcp_http", "/zov_mcp_http"}));
  router.limit_body(kProxyRequestBodyLimit);
  return router;
}

}  // namespace zov::server
