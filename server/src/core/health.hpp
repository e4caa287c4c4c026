#pragma once

#include "server_state.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

// GET /api/health: the server's identity and addresses; reads only immutable state.
http::Handler health_handler(SharedState state);

}  // namespace zov::server
