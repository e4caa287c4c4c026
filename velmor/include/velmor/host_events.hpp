#pragma once
// The notifications the hub sends on `zez_notification`: its own shells' events to the dashboards,
// removals, streamed log output to a shell's room, and what velmor peers send about their shells.

#include <string>
#include <string_view>

#include "velmor/host_state.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/json.hpp"
#include "zov/socketio/server.hpp"

namespace zov::velmor {

// Until the manager's event stream closes: every shell event becomes zez.shell.spawned, updated or
// exited with the shell's payload, sent to the dashboards in the manager's order. Lost events
// (a lagging receiver) are skipped.
asio::awaitable<void> relay_shell_events(EventReceiver events, NativeHostState state);

void notify_shell_removed(const NativeHostState& state, const std::string& shell_id);

// One zez.logs.chunk of `text` (valid UTF-8) to the shell's room.
void emit_log_chunk(const socketio::Server& io, const std::string& shell_id, OutputStream stream, std::string text);

// Accepted only from admitted peers with a well-formed JSON-RPC notification; counted, then
// emitted unchanged from the peer's socket (so it never comes back to the sender) to the dashboards
// or to the shell's room.
void handle_peer_notification(const socketio::SocketPtr& socket, const Json& notification, const NativeHostState& state);

}  // namespace zov::velmor
