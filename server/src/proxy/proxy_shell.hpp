#pragma once
// An app's proxy shell under /api/app/<id>/proxy: the descriptor route, and every request (or
// WebSocket upgrade) forwarded to the shell's loopback port, its answer read whole and rewritten
// where the manifest asks for it.

#include <string>
#include <string_view>

#include "server_state.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

// "/" for an empty or blank sub-path; else "/" and the sub-path without its leading "/"s.
std::string normalize_proxy_subpath(std::string_view subpath);

// GET /api/apps/{app_id}/proxy_shell and the three routes under the proxy prefix.
http::Router proxy_shell_router(const SharedState& state);

}  // namespace zov::server
