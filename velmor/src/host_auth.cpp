#include "velmor/host_auth.hpp"

#include "velmor/config.hpp"
#include "zov/core/crypto.hpp"
#include "zov/http/respond_now.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kSocketioPath = "/zez_ws/socket.io";

bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

HostFailure refuse(std::string_view message) { return HostFailure{std::string(message), 403}; }

// The candidate token from the headers, or the refusal when none is usable.
std::expected<std::string_view, HostFailure> header_token(const http::Headers& headers) {
  if (auto key = headers.get("x-framework-key")) {
    if (visible_ascii(*key)) return *key;  // an empty key is a candidate too: it fails the compare
  }
  auto authorization = headers.get("authorization");
  if (!authorization || authorization->empty() || !visible_ascii(*authorization) ||
      !authorization->starts_with(kBearer))
    return std::unexpected(refuse(kMissingAuthToken));
  return authorization->substr(kBearer.size());
}

std::expected<HubAccess, HostFailure> access_of(const NativeHostState& state, std::string_view candidate) {
  if (candidate.empty() && state.api_token.empty()) return HubAccess::full;
  if (constant_time_equal(candidate, state.api_token)) return HubAccess::full;
  if (verify_scoped_token(state.manager.config.secret, candidate)) return HubAccess::scoped;
  return std::unexpected(refuse(kInvalidAuthToken));
}

bool on_socketio_path(std::string_view path) {
  return path == kSocketioPath || (path.starts_with(kSocketioPath) && path[kSocketioPath.size()] == '/');
}

}  // namespace

std::optional<HostFailure> check_request_auth(const NativeHostState& state, const http::Headers& headers) {
  if (!state.require_auth) return std::nullopt;
  auto candidate = header_token(headers);
  if (!candidate) return candidate.error();
  auto access = access_of(state, *candidate);
  if (!access) return access.error();
  if (*access != HubAccess::full) return refuse(kInvalidAuthToken);
  return std::nullopt;
}

std::optional<HostFailure> check_request_origin(const NativeHostState& state, const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (origin && !origin_allowed(state, *origin)) return refuse(kOriginNotAllowed);
  return std::nullopt;
}

http::Layer hub_auth_layer(NativeHostState state) {
  return [state = std::move(state)](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (!state.require_auth || (request.path == kHealthPath && request.method == "GET")) return next(std::move(request));
    std::optional<HostFailure> refused;
    if (on_socketio_path(request.path)) {
      // The namespace sorts full from scoped access; the transport only needs a token of this hub.
      auto candidate = header_token(request.headers);
      if (!candidate) refused = candidate.error();
      else if (auto access = access_of(state, *candidate); !access) refused = access.error();
    } else {
      refused = check_request_auth(state, request.headers);
    }
    if (refused) return http::respond_now(host_error_response(*refused));
    return next(std::move(request));
  };
}

bool peer_auth_valid(const NativeHostState& state, const Json* auth) {
  if (auth == nullptr || !auth->is_object()) return false;
  auto token = auth->find("api_token");
  auto runtime_id = auth->find("runtime_id");
  if (token == auth->end() || !token->is_string()) return false;
  if (!access_of(state, token->get_ref<const std::string&>())) return false;
  return runtime_id != auth->end() && runtime_id->is_string() &&
         runtime_id->get_ref<const std::string&>() == runtime_info(state.manager).runtime_id;
}

std::expected<HubAccess, HostFailure> check_socket_auth(const NativeHostState& state, const Json& auth,
                                                        const http::Headers& headers) {
  if (auth.is_object()) {
    auto token = auth.find("api_token");
    if (token != auth.end() && token->is_string()) return access_of(state, token->get_ref<const std::string&>());
  }
  auto candidate = header_token(headers);
  if (!candidate) return std::unexpected(candidate.error());
  return access_of(state, *candidate);
}

}  // namespace zov::velmor
