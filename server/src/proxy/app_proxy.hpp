#pragma once
// The app routes under /api/app/<id>: the worker's HTTP proxy (the response body relayed as it
// arrives), the code app's agent CORS answers, and the app WebSocket route.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_state.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

using CorsHeaders = std::vector<std::pair<std::string, std::string>>;

// The five CORS headers for the code app's agent paths when the origin is one of the two local
// agent origins; empty otherwise. `canonical_app_id` is the registry's id of the found app.
CorsHeaders agent_cors_headers(const http::Request& request, std::string_view canonical_app_id,
                               std::string_view subpath);

// The worker's own token for the proxy to present (header and value); none without a velmor runtime.
std::vector<std::pair<std::string, std::string>> app_worker_credentials(const ServerState& state,
                                                                       std::string_view app_id);

// Whether the guard admits a cross-origin request of an agent origin on this path.
bool is_agent_origin_path(std::string_view origin, std::string_view path);

// The seven routes of the app proxy, the WebSocket route among them.
http::Router app_proxy_router(const SharedState& state);

}  // namespace zov::server
