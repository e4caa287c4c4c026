#pragma once
// The raw request path as the proxies forward it: never percent-decoded, so an encoded "?", "#",
// "/" or line break stays data for the upstream, and never normalised.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zov/http/message.hpp"

namespace zov::server {

// What follows the first `segments` segments of `path` (from the "/" after them, leading "/"s
// kept); empty when the path has no more.
std::string_view path_after_segments(std::string_view path, std::size_t segments);

// Whether a segment ("/" or "\" separated) is ".", "..", or one of them percent-encoded. URL
// parsing would resolve such a segment and carry the request outside its route's upstream prefix.
bool has_dot_segment(std::string_view path);

// The 400 answer for a request whose path has a dot segment; nothing otherwise.
std::optional<http::Response> refuse_dot_segments(const http::Request& request);

// The query as received, nullopt when the target has no "?" (an empty query is kept).
std::optional<std::string> raw_query(const http::Request& request);

}  // namespace zov::server
