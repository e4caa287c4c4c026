#pragma once
// The outer steps of the worker's HTTP stack: the Host guard, the engine.io path rewrite, the
// origin rule of socket.io requests, and the cross-origin headers of allowed origins.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zov/http/handler.hpp"

namespace zov::worker {

// The public engine.io paths, tried in this order; each leads to "/socket.io/".
inline constexpr std::string_view kEngineioPublicPaths[] = {"/editor_ws/socket.io", "/explorer_ws/socket.io",
                                                            "/ui_ipc_ws/socket.io", "/terminal_ws/socket.io"};

struct OriginPolicy {
  std::uint16_t port = 0;                  // the worker's own
  std::set<std::string> allowed_origins;  // exact origins answered across origins
};

// The origin of ZV_FRAMEWORK_URL in its own, 127.0.0.1 and localhost forms, and the origins the
// setting CODE_ZOV_ALLOWED_ORIGINS adds (separated by commas or blanks).
std::set<std::string> default_allowed_origins();

// The request with a public engine.io path turned into "/socket.io/" (the query kept).
void rewrite_engineio_path(http::Request& request);

// Host (or :authority) names 127.0.0.1 or localhost with the worker's port.
bool host_allowed(const http::Request& request, std::uint16_t port);

// A socket.io request's Origin: the worker's own, or an allowed one.
bool socketio_origin_allowed(const OriginPolicy& policy, std::string_view origin);

// The outermost layer: the Host guard (403), the path rewrite, then the cross-origin answer:
// preflights of allowed origins answered here, allowed origins' answers given the CORS headers.
http::Layer outer_layer(OriginPolicy policy);

}  // namespace zov::worker
