#include "velmor/api_token.hpp"

#include "zov/core/crypto.hpp"

namespace zov::velmor {
namespace {

// Shared by the hub and its peers; changing it changes every token.
constexpr std::string_view kTokenLabel = "zez";

}  // namespace

std::string compute_api_token(std::string_view secret) { return to_hex(hmac_sha256(secret, kTokenLabel)); }

}  // namespace zov::velmor
