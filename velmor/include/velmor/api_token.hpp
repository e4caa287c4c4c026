#pragma once
// The hub's API token, derived from the run secret: the hub and every party that holds the secret
// compute the same value, so the token itself is never handed around. Scoped tokens are derived
// from the same secret for one named holder (an app's worker): they admit less than the API token
// and reveal neither it nor the secret.

#include <optional>
#include <string>
#include <string_view>

namespace zov::velmor {

// 64 lower-case hex digits: HMAC-SHA-256 of a fixed label keyed with the secret's bytes.
std::string compute_api_token(std::string_view secret);

// `scope` + "." + 64 lower-case hex digits of the HMAC-SHA-256 of the scope under the secret, so a
// verifier that knows the secret needs no table of the tokens it handed out. `scope` must be visible
// ASCII without blanks.
std::string compute_scoped_token(std::string_view secret, std::string_view scope);

// The token's scope when `token` is a scoped token of this secret (compared in constant time).
std::optional<std::string> verify_scoped_token(std::string_view secret, std::string_view token);

}  // namespace zov::velmor
