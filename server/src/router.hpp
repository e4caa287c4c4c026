#pragma once

#include "core/network_exposure.hpp"
#include "frontend/preview_listeners.hpp"
#include "server_state.hpp"
#include "zov/core/error.hpp"
#include "zov/http/handler.hpp"
#include "zov/socketio/server.hpp"

namespace zov::server {

struct ServerRouter {
  http::Handler handler;
  // The routes' own body limits, for the server to stop reading a body at.
  http::BodyLimits body_limits;
  // Told of each request whose body is still coming: the polling POSTs of the server's own socket.io
  // endpoint and of the apps' behind the proxy.
  http::BodyWatch body_watch;
  // Kept so the stop can close its connections: an open long-poll would otherwise hold the
  // graceful stop until its deadline.
  socketio::Server socketio;
};

// The server's one route table behind the socket.io endpoint, the network exposure guard and
// request tracing. Fails only when two route groups claim the same path and method.
Result<ServerRouter> build_router(const SharedState& state);
// What a route's preview listeners serve, behind the same guard (with their own port) and tracing.
Result<PreviewListeners::HandlerFor> build_preview_handlers(const SharedState& state);

}  // namespace zov::server
