#pragma once
// Notifications that velmor peers send about their shells and logs, passed on to the hub's rooms.

#include "velmor/host_state.hpp"
#include "zov/core/json.hpp"
#include "zov/socketio/server.hpp"

namespace zov::velmor {

// Accepted only from admitted peers with a well-formed JSON-RPC notification; counted, then
// emitted unchanged from the peer's socket (so it never comes back to the sender) to the dashboards
// or to the shell's room.
void handle_peer_notification(const socketio::SocketPtr& socket, const Json& notification, const NativeHostState& state);

}  // namespace zov::velmor
