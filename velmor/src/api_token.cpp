#include "velmor/api_token.hpp"

#include "zov/core/crypto.hpp"

namespace zov::velmor {
namespace {

// Shared by the hub and its peers; changing it changes every token.
constexpr std::string_view kTokenLabel = "zez";
// Keeps scoped MACs apart from the API token's, whatever the scope text.
constexpr std::string_view kScopeLabel = "zez-scope:";
constexpr std::size_t kMacHexDigits = 64;

std::string scope_mac(std::string_view secret, std::string_view scope) {
  return to_hex(hmac_sha256(secret, std::string(kScopeLabel) + std::string(scope)));
}

}  // namespace

std::string compute_api_token(std::string_view secret) { return to_hex(hmac_sha256(secret, kTokenLabel)); }

std::string compute_scoped_token(std::string_view secret, std::string_view scope) {
  return std::string(scope) + "." + scope_mac(secret, scope);
}

std::optional<std::string> verify_scoped_token(std::string_view secret, std::string_view token) {
  // An empty secret derives nothing: a runtime without one must not accept tokens anyone can make.
  if (secret.empty()) return std::nullopt;
  const auto dot = token.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || token.size() - dot - 1 != kMacHexDigits) return std::nullopt;
  const std::string_view scope = token.substr(0, dot);
  if (!constant_time_equal(token.substr(dot + 1), scope_mac(secret, scope))) return std::nullopt;
  return std::string(scope);
}

}  // namespace zov::velmor
