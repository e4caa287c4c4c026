#pragma once
// The routes that reach the velmor hub (dashboard, API, socket.io, WebSocket) and the outside zov
// runtime bridge (console socket.io and the two tool endpoints) through the server's own address.

#include "server_state.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

http::Router runtime_bridge_router(const SharedState& state);

}  // namespace zov::server
