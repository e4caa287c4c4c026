#include "router.hpp"

#include "health.hpp"
#include "runtime_debug_http.hpp"
#include "unbuilt_routes.hpp"
#include "zov/http/router.hpp"
#include "zov/http/trace_layer.hpp"

namespace zov::server {

Result<http::Handler> build_router(const SharedState& state) {
  http::Router framework_services;
  framework_services.merge(fs_browse_router())
      .merge(git_summary_router())
      .merge(run_target_routes())
      .merge(bookmark_routes())
      .merge(settings_routes())
      .merge(state_router());

  http::Router router;
  router.merge(frontend_routes())
      .merge(editor_asset_routes())
      .get("/api/health", health_handler(state))
      .merge(std::move(framework_services))
      .merge(runtime_bridge_router())
      .merge(apps_router())
      .merge(app_proxy_router())
      .merge(runtime_debug_routes());

  auto routes = std::move(router).finish();
  if (!routes) return fail("failed to build the HTTP router", routes.error());

  // Outermost last: the socket.io endpoint sits inside the guard, so refused peers never reach it.
  const ServerConfig& config = *state->config;
  http::Handler handler = std::move(*routes);
  handler = http::with_layer(network_exposure_guard(config.network_policy, {config.allowed_hosts, config.port}),
                             std::move(handler));
  handler = http::with_layer(http::trace_layer("zov_server"), std::move(handler));
  return handler;
}

}  // namespace zov::server
