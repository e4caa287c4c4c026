#pragma once
// Which shell each /zez socket follows, and the log streams that follow from it: one thread per
// followed log that sends what the shell adds to it as `zez.logs.chunk` to the shell's room.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmor/host_state.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

inline constexpr std::size_t kLogStreamCapacity = 1024;

// Replaces the socket's followed shells by this one (none: follows nothing); answers the previous ones.
std::set<std::string> set_log_subscription(const NativeHostState& state, const std::string& socket_id,
                                           std::optional<std::string> shell_id);
// The socket follows the shell besides those it follows; false when it did already.
bool add_log_subscription(const NativeHostState& state, const std::string& socket_id, const std::string& shell_id);
// The socket no longer follows the shell; false when it did not.
bool drop_log_subscription(const NativeHostState& state, const std::string& socket_id, const std::string& shell_id);
// Removes the socket's entry, when it leaves; answers the shells it followed.
std::set<std::string> take_log_subscription(const NativeHostState& state, const std::string& socket_id);
// Every followed shell id, non-empty, sorted and unique.
std::vector<std::string> followed_shells(const NativeHostState& state);

// Brings the streams in line with the followed shells: streams of shells nobody follows end, and
// every followed live shell gets one stream per output. A shell that cannot be subscribed (not
// live) is skipped silently. Fails only when a thread cannot be started.
Result<void> start_log_stream(const NativeHostState& state);

// Hands `send` the shell's logs as far as they have been sent to its room (the whole logs when the
// hub cannot follow them) and joins the socket to the room, both while nothing else is sent there:
// the chunks the socket gets next start where those texts end. The log of a shell a peer runs is
// followed from here on, by its chunks. A shell without a record reads as two empty logs.
Result<void> send_opened_logs(const NativeHostState& state, const socketio::SocketPtr& socket,
                              const std::string& shell_id, const std::optional<NativeShellRecord>& shell,
                              const std::function<void(std::string stdout_text, std::string stderr_text)>& send);

// A peer's chunk of a followed shell tells that its log grew: what lies past the cursor goes to the
// room, off this thread. False when the hub does not follow that log itself: the chunk goes on as it came.
bool read_on_peer_log(const NativeHostState& state, const std::string& shell_id, OutputStream stream);

// At the hub's stop: ends every stream and waits until their threads are gone.
void stop_log_streams(const NativeHostState& state);

// The arguments of `zez_peer_subscriptions`: the full list of followed shells.
Json peer_subscriptions_args(const NativeHostState& state);

// Tells every peer the full list of followed shells.
void emit_peer_subscriptions(const NativeHostState& state);

}  // namespace zov::velmor
