#pragma once
// The two ways browsers follow apps: the server-sent-event stream of /api/apps/events and the
// /ws/apps WebSocket. Each starts with an apps snapshot, then carries every apps event, and a fresh
// snapshot in place of events it fell too far behind to receive.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server_state.hpp"
#include "zov/http/message.hpp"
#include "zov/http/router.hpp"
#include "zov/http/takeover.hpp"

namespace zov::server {

inline constexpr std::chrono::milliseconds kAppsStreamKeepAlive{25'000};

// GET /api/apps/events?app_id=...: subscribes at once, then streams.
http::Handler stream_apps_events(SharedState state, std::chrono::milliseconds keep_alive = kAppsStreamKeepAlive);

// The stream's body, subscribed when made; its first piece is "apps_snapshot" for `app_id` (trimmed,
// empty meaning none), and a ": ping" comment goes out after `keep_alive` without an event.
std::shared_ptr<http::BodyStream> apps_event_stream(SharedState state, std::optional<std::string> app_id,
                                                    std::chrono::milliseconds keep_alive);

// What a WebSocket handshake needs of the request; else the standard refusal (426 or 400).
std::optional<http::Response> refuse_websocket_upgrade(const http::Request& request);

// GET /ws/apps: refuses what is not a WebSocket upgrade, else switches and runs run_apps_socket.
http::Handler upgrade_apps_socket(SharedState state);

// One /ws/apps session on a switched connection, until the browser closes or the channel does.
asio::awaitable<void> run_apps_socket(std::unique_ptr<http::Takeover> connection, SharedState state);

}  // namespace zov::server
