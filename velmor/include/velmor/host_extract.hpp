#pragma once
// How the hub's routes take their inputs: path parameters that must be UTF-8, and a request-body
// limit answered in the HTTP layer's plain-text form.

#include <cstddef>
#include <expected>
#include <string>

#include "zov/http/handler.hpp"

namespace zov::velmor {

inline constexpr std::size_t kHostBodyLimit = 2 * 1024 * 1024;

// A percent-decoded path parameter, or 400 "Invalid URL: ..." when it is not UTF-8.
std::expected<std::string, http::Response> path_param(const http::Request& request, const std::string& name);

// 413 "Failed to buffer the request body: length limit exceeded" above `max_bytes`.
http::Layer host_body_limit_layer(std::size_t max_bytes);

}  // namespace zov::velmor
