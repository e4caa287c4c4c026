/*
 * Assembles what the server answers with: one handler for the main port, and a factory of handlers
 * for the preview ports. Both start from plain routes and wrap them in layers with
 * `http::with_layer`, where each later call lies outside the earlier ones. On the main port a
 * request thus passes tracing, the framing header, the exposure guard, the connection check and
 * the socket.io endpoint before it reaches a route. `server_main` needs the preview factory first,
 * since the listeners made from it must be in the state when the routes are built.
 */
#include "router.hpp"

#include "apps/routes.hpp"
#include "core/connection_auth.hpp"
#include "core/health.hpp"
#include "framework_services/net/bookmark_net_ops.hpp"
#include "framework_services/net/fs_net_ops.hpp"
#include "framework_services/net/git_net_ops.hpp"
#include "framework_services/net/settings_net_ops.hpp"
#include "framework_services/net/state_net_ops.hpp"
#include "framework_services/run_targets/run_target_routes.hpp"
#include "frontend/android_assets.hpp"
#include "frontend/frontend_assets.hpp"
#include "frontend/preview_origin.hpp"
#include "pipe/runtime_debug_http.hpp"
#include "proxy/app_proxy.hpp"
#include "proxy/runtime_bridge.hpp"
#include "proxy/sio_proxy.hpp"
#include "zov/http/router.hpp"
#include "zov/http/trace_layer.hpp"

namespace zov::server {
namespace {

// Twenty times the 30 seconds `server_main` gives the state's client, so the previews get a client
// of their own.
constexpr auto kPreviewAnswerTimeout = std::chrono::minutes(10);

// Takes the pending answer by value, so the coroutine's frame owns it until it is awaited. The
// header can only be added once the inner handler has finished.
asio::awaitable<http::Response> framed_by_self(asio::awaitable<http::Response> answer) {
  http::Response response = co_await std::move(answer);
  response.headers.add("content-security-policy", "frame-ancestors 'self'");
  co_return response;
}

// The lambda is no coroutine itself: it calls `next` at once and hands on just the awaitable, so
// `framed_by_self` keeps no reference to `next`.
http::Layer own_frames_only() {
  return [](http::Request request, const http::Handler& next) { return framed_by_self(next(std::move(request))); };
}

}  // namespace

Result<ServerRouter> build_router(const SharedState& state) {
  http::Router framework_services;
  // `state->previews` is null until `server_main` sets it, so this must not run earlier.
  framework_services.merge(fs_browse_router())
      .merge(framework::git_summary_router())
      .merge(run_targets::run_target_http_routes(state->run_targets))
      .merge(preview_origin_route(state->run_targets, state->previews))
      .merge(bookmark_routes(state->config))
      .merge(settings_routes())
      .merge(state_router());

  http::Router router;
  router.merge(frontend_routes(state))
      .merge(editor_asset_routes(state->config->project_root))
      .get("/api/health", health_handler(*state->config, state->instance_id, state->framework_url, state->auth))
      .get(kServerProofPath, server_proof_handler(state->auth))
      .merge(std::move(framework_services))
      .merge(runtime_bridge_router(state))
      .merge(apps_router(state))
      .merge(app_proxy_router(state))
      .merge(runtime_debug_routes());
  http::BodyWatch proxied_posts = add_sio_proxy_routes(router, state);
  // Read after the last route is added and before the router is moved from: a route added below
  // this line would be missing from the paths given to the connection check.
  std::vector<std::string> served_paths = router.top_paths();

  auto routes = std::move(router).finish_routes();
  if (!routes) return fail("failed to build the HTTP router", routes.error());

  // Outermost last: the socket.io endpoint sits inside the guard, so refused peers never reach it.
  const ServerConfig& config = *state->config;
  // `config.port` is the port really bound: `bind_listeners` writes it back before the state is
  // made, also when 0 was configured.
  const HostRules host_rules{config.allowed_hosts, config.port};
  socketio::ServerOptions socketio_options;
  // The endpoint is a layer and no route, so `top_paths` cannot know its path. It must be copied
  // before the options are moved into the server.
  served_paths.push_back(socketio_options.path);
  // The guard checks the Origin of upgrades and POSTs; polling GETs need the same rule.
  socketio_options.origin_allowed = [host_rules](std::string_view origin, const http::Request& request) {
    return is_origin_allowed(host_rules, origin, request.headers.get("host"));
  };
  socketio::Server socketio_server(std::move(socketio_options));
  // An empty `expected` admits the socket: neither namespace refuses anyone here, so the decision
  // rests with the origin rule above and the layers outside.
  auto admit = [](const socketio::SocketPtr&) -> std::expected<void, socketio::Refusal> { return {}; };
  socketio_server.add_namespace("/", admit);
  socketio_server.add_namespace("/apps", admit);

  http::Handler handler = std::move(routes->handler);
  handler = http::with_layer(socketio_server.layer(), std::move(handler));
  // Inside the guard: a refused peer or host learns nothing, not even that a token is wanted.
  std::string run_secret = state->velmor_manager ? state->velmor_manager->config.secret : std::string();
  handler = http::with_layer(connection_auth_layer(state->auth, std::move(run_secret), is_agent_origin_path,
                                                   std::move(served_paths), state->framework_url + config.open_path),
                             std::move(handler));
  // The code app's agent endpoints also answer the local agent origins (CORS).
  handler = http::with_layer(network_exposure_guard(config.network_policy, host_rules, is_agent_origin_path),
                             std::move(handler));
  // No other origin may frame the workbench's pages (a previewed page would put them under a click).
  handler = http::with_layer(own_frames_only(), std::move(handler));
  // Outermost, so requests that an inner layer refuses are traced too.
  handler = http::with_layer(http::trace_layer("zov_server"), std::move(handler));
  // The server's own endpoint is asked first; an empty answer passes the question on to the apps'
  // proxied routes.
  http::BodyWatch body_watch = [own = socketio_server.body_watch(), proxied_posts](std::string_view method,
                                                                                    std::string_view target) {
    auto watching = own(method, target);
    return watching ? watching : proxied_posts(method, target);
  };
  // `socketio_server` is moved last, after its layer and body watch were taken from it.
  return ServerRouter{std::move(handler), std::move(routes->body_limits), std::move(body_watch),
                      std::move(socketio_server)};
}

// The client is made once and shared by every handler the factory returns; only the ticket and the
// port differ from call to call.
Result<PreviewListeners::HandlerFor> build_preview_handlers(const SharedState& state) {
  http::ClientOptions options;
  options.total_timeout = kPreviewAnswerTimeout;  // a development server's event streams run long
  auto made = http::HttpClient::create(options);
  if (!made) return fail("failed to build the previews' HTTP client", made.error());
  std::shared_ptr<http::HttpClient> client = std::move(*made);
  const ServerConfig& config = *state->config;
  // Captures the parts it needs and not `state`: the state owns the `PreviewListeners` built from
  // this factory, and a captured `SharedState` would close an ownership cycle that never frees.
  return PreviewListeners::HandlerFor([registry = state->run_targets, root = config.project_root, client,
                                       auth = state->auth, policy = config.network_policy,
                                       allowed = config.allowed_hosts](const std::optional<std::string>& ticket,
                                                                       std::uint16_t port) {
    // Without a ticket there is no preview to serve, and `preview_ended` answers behind the same
    // guard.
    http::Handler handler = ticket ? preview_routes(registry, root, client, auth, *ticket) : preview_ended();
    // No cross-origin exemption: what comes here comes from the preview's own origin.
    handler = http::with_layer(network_exposure_guard(policy, HostRules{allowed, port}, nullptr), std::move(handler));
    return http::with_layer(http::trace_layer("zov_server"), std::move(handler));
  });
}

}  // namespace zov::server
