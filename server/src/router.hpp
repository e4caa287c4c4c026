#pragma once

#include "network_exposure.hpp"
#include "server_state.hpp"
#include "zov/core/error.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

// The server's one route table behind the network exposure guard and request tracing.
// Fails only when two route groups claim the same path and method.
Result<http::Handler> build_router(const SharedState& state);

}  // namespace zov::server
