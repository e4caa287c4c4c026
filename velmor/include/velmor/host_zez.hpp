#pragma once
// The JSON-RPC methods that /zez clients call with `zez_request`.

#include <optional>
#include <string>

#include "velmor/host_auth.hpp"
#include "velmor/host_state.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/json.hpp"
#include "zov/socketio/server.hpp"

namespace zov::velmor {

// One JSON-RPC reply; every failure is an error reply. Scoped access reaches only the dashboard
// snapshot and log streams: it changes nothing.
asio::awaitable<Json> dispatch_zez_request(socketio::SocketPtr socket, Json request, NativeHostState state,
                                           HubAccess access = HubAccess::full);

// Runs the request and answers through the acknowledgement (a no-op when none was asked for).
asio::awaitable<void> answer_zez_request(socketio::SocketPtr socket, Json request, NativeHostState state,
                                         HubAccess access, socketio::Ack ack);

// Makes the socket follow `shell_id` (none: nothing) in place of what it followed: the subscription,
// the shell room, the log streams, and the peers' list of followed shells.
void update_socket_log_room(const socketio::SocketPtr& socket, const NativeHostState& state,
                            std::optional<std::string> shell_id);
// The same for one shell more (`follow`) or one shell less, the others staying followed.
void change_socket_log_room(const socketio::SocketPtr& socket, const NativeHostState& state,
                            const std::string& shell_id, bool follow);

// SIGTERM to one process; only a running shell of this hub's manager may be signalled.
Result<void> terminate_pid(const NativeManager& manager, std::int64_t pid);

}  // namespace zov::velmor
