#pragma once
// The JSON-RPC methods that /zez clients call with `zez_request`.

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

// Makes the socket follow the shell in place of the others it followed, or besides them
// (`additional`): the subscription, the log streams and the peers' list of followed shells. The
// caller joins the shell's room, at once or with the logs sent so far (send_opened_logs).
void follow_shell_logs(const socketio::SocketPtr& socket, const NativeHostState& state, const std::string& shell_id,
                       bool additional);
// The socket no longer follows the shell and leaves its room; the others stay followed.
void unfollow_shell_logs(const socketio::SocketPtr& socket, const NativeHostState& state, const std::string& shell_id);

// SIGTERM to one process; only a running shell of this hub's manager may be signalled.
Result<void> terminate_pid(const NativeManager& manager, std::int64_t pid);

}  // namespace zov::velmor
