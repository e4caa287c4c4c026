#pragma once
// Checks on request bodies.

#include <cstddef>
#include <optional>

#include "zov/http/handler.hpp"

namespace zov::http {

// 413 with the plain-text "Failed to buffer the request body: length limit exceeded" when the body or
// its declared Content-Length exceeds max_bytes: the same kind of answer as the other body refusals.
Layer body_limit_layer(std::size_t max_bytes);
// That 413 answer.
Response body_too_large_response();

// A 415 reply unless the media type is application/json or ends with +json; nullopt when it is acceptable.
std::optional<Response> require_json_content_type(const Request& request);

}  // namespace zov::http
