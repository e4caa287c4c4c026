#include "velmor/host_auth.hpp"

#include "velmor/config.hpp"
#include "zov/core/crypto.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kBearer = "Bearer ";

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

std::optional<HostFailure> compare_token(const NativeHostState& state, std::string_view candidate) {
  if (candidate.empty() && state.api_token.empty()) return std::nullopt;
  if (!constant_time_equal(candidate, state.api_token)) return refuse(kInvalidAuthToken);
  return std::nullopt;
}

}  // namespace

std::optional<HostFailure> check_request_auth(const NativeHostState& state, const http::Headers& headers) {
  if (!state.require_auth) return std::nullopt;
  auto candidate = header_token(headers);
  if (!candidate) return candidate.error();
  return compare_token(state, *candidate);
}

std::optional<HostFailure> check_request_origin(const NativeHostState& state, const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (origin && !origin_allowed(state, *origin)) return refuse(kOriginNotAllowed);
  return std::nullopt;
}

std::optional<HostFailure> authorize_change(const NativeHostState& state, const http::Headers& headers) {
  if (auto refused = check_request_origin(state, headers)) return refused;
  return check_request_auth(state, headers);
}

bool peer_auth_valid(const NativeHostState& state, const Json* auth) {
  if (auth == nullptr || !auth->is_object()) return false;
  auto token = auth->find("api_token");
  auto runtime_id = auth->find("runtime_id");
  if (token == auth->end() || !token->is_string()) return false;
  if (!constant_time_equal(token->get_ref<const std::string&>(), state.api_token)) return false;
  return runtime_id != auth->end() && runtime_id->is_string() &&
         runtime_id->get_ref<const std::string&>() == runtime_info(state.manager).runtime_id;
}

std::optional<HostFailure> check_socket_auth(const NativeHostState& state, const Json& auth,
                                             const http::Headers& headers) {
  if (auth.is_object()) {
    auto token = auth.find("api_token");
    if (token != auth.end() && token->is_string()) return compare_token(state, token->get_ref<const std::string&>());
  }
  auto candidate = header_token(headers);
  if (!candidate) return candidate.error();
  return compare_token(state, *candidate);
}

}  // namespace zov::velmor
