#pragma once
// The hub's API token: derived from the run secret by every party that knows it, demanded on every
// route but /health and from every /zez connection. A scoped token (velmor/api_token.hpp) opens
// only the socket.io transport and, in /zez, the peer role and the read-only requests.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/api_token.hpp"
#include "velmor/host_records.hpp"
#include "velmor/host_state.hpp"
#include "zov/core/json.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/message.hpp"

namespace zov::velmor {

inline constexpr std::string_view kMissingAuthToken = "Missing auth token (X-Framework-Key or Authorization header)";
inline constexpr std::string_view kInvalidAuthToken = "Invalid auth token";
inline constexpr std::string_view kOriginNotAllowed = "Origin not allowed";

// What a presented token allows.
enum class HubAccess { full, scoped };

// The token from `x-framework-key` or `Authorization: Bearer`, compared in constant time with the
// API token; nullopt when allowed. With require_auth off every request is allowed.
std::optional<HostFailure> check_request_auth(const NativeHostState& state, const http::Headers& headers);

// A request carrying an Origin the hub does not serve is refused (cross-site requests change nothing).
std::optional<HostFailure> check_request_origin(const NativeHostState& state, const http::Headers& headers);

// The layer over every request of the hub's port: /health answers anyone, the socket.io transport
// takes the API token or a scoped one, everything else the API token.
http::Layer hub_auth_layer(NativeHostState state);

// A peer's connect payload: an object whose string `api_token` is the hub's (or a scoped token of
// its secret) and whose string `runtime_id` is the manager's.
bool peer_auth_valid(const NativeHostState& state, const Json* auth);

// A /zez connection: the token in the connect payload's `api_token`, else in the handshake headers.
std::expected<HubAccess, HostFailure> check_socket_auth(const NativeHostState& state, const Json& auth,
                                                        const http::Headers& headers);

}  // namespace zov::velmor
