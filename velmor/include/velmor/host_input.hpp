#pragma once
// Input for a shell, wherever it runs: written here when this manager holds the shell live, else
// offered to every connected velmor peer, and the first peer that accepts answers.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "velmor/host_records.hpp"
#include "velmor/host_state.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/json.hpp"
#include "zov/http/handler.hpp"

namespace zov::velmor {

inline constexpr std::chrono::seconds kPeerAckTimeout{3};

struct PeerAckSkip {};
// A peer's acknowledgement: success with its value, skip (not that peer's shell), or a failure text.
using PeerAck = std::variant<Json, PeerAckSkip, std::string>;
PeerAck classify_peer_ack(const Json& value);

// Whether a local failure means "not live here" (then the peers are asked).
bool is_live_input_unavailable(const Error& error);

asio::awaitable<std::expected<Json, HostFailure>> route_shell_input(NativeHostState state, std::string shell_id,
                                                                   std::optional<std::string> data,
                                                                   bool append_newline, bool eof, std::string source);

asio::awaitable<std::expected<Json, HostFailure>> forward_input_to_peers(NativeHostState state, std::string shell_id,
                                                                        std::string data, bool append_newline,
                                                                        bool eof, std::string source);

// POST /api/framework_shells/{shell_id}/input
http::Handler handle_shell_input(NativeHostState state);

}  // namespace zov::velmor
