#pragma once
// The hub's API token: derived from the run secret by every party that knows it, demanded on the
// POST routes and from every /zez connection.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/api_token.hpp"
#include "velmor/host_records.hpp"
#include "velmor/host_state.hpp"
#include "zov/core/json.hpp"
#include "zov/http/message.hpp"

namespace zov::velmor {

inline constexpr std::string_view kMissingAuthToken = "Missing auth token (X-Framework-Key or Authorization header)";
inline constexpr std::string_view kInvalidAuthToken = "Invalid auth token";
inline constexpr std::string_view kOriginNotAllowed = "Origin not allowed";

// The token from `x-framework-key` or `Authorization: Bearer`, compared in constant time; nullopt when
// allowed. With require_auth off every request is allowed.
std::optional<HostFailure> check_request_auth(const NativeHostState& state, const http::Headers& headers);

// A request carrying an Origin the hub does not serve is refused (cross-site requests change nothing).
std::optional<HostFailure> check_request_origin(const NativeHostState& state, const http::Headers& headers);

// Origin first, then the token: the guard of every state-changing route.
std::optional<HostFailure> authorize_change(const NativeHostState& state, const http::Headers& headers);

// A peer's connect payload: an object whose string `api_token` is the hub's and whose string
// `runtime_id` is the manager's.
bool peer_auth_valid(const NativeHostState& state, const Json* auth);

// A /zez connection: the token in the connect payload's `api_token`, else in the handshake headers.
std::optional<HostFailure> check_socket_auth(const NativeHostState& state, const Json& auth,
                                             const http::Headers& headers);

}  // namespace zov::velmor
