#pragma once
// The hub's API token, derived from the run secret: the hub and every velmor child that inherited
// the secret compute the same value, so the token itself is never handed around.

#include <string>
#include <string_view>

namespace zov::velmor {

// 64 lower-case hex digits: HMAC-SHA-256 of a fixed label keyed with the secret's bytes.
std::string compute_api_token(std::string_view secret);

}  // namespace zov::velmor
