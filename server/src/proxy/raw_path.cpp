/*
 * Cuts, checks and reads the request path and query as they arrived, so that handlers can refuse a
 * path or forward part of it unchanged.
 */
#include "proxy/raw_path.hpp"

#include "zov/core/text.hpp"
#include "zov/http/json_response.hpp"

namespace zov::server {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "." or "%2e" (any case), given as one dot unit.
bool is_dot_segment(std::string_view segment) {
  std::size_t dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && ascii_iequals(segment.substr(0, 3), "%2e")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  // Zero dots is an empty segment, as in "//", and three or more make an ordinary name; ".%2E"
  // counts as two.
  return dots == 1 || dots == 2;
}

}  // namespace

// For "/ws/app/demo/chat" and 3, `at` moves through 0, 3, 7 and 12 and the result is "/chat";
// "/ws/app/demo" gives an empty view.
std::string_view path_after_segments(std::string_view path, std::size_t segments) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    if (at >= path.size() || path[at] != '/') return {};
    const auto next = path.find('/', at + 1);
    if (next == std::string_view::npos) return {};
    at = next;
  }
  return path.substr(at);
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (is_dot_segment(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::optional<http::Response> refuse_dot_segments(const http::Request& request) {
  if (!has_dot_segment(request.path)) return std::nullopt;
  return http::json_error_response(400, "Path segments \".\" and \"..\" are not allowed.");
}

std::optional<std::string> raw_query(const http::Request& request) {
  // "/a?" gives an empty string and "/a" gives nullopt, which an empty request.query alone could
  // not tell apart.
  if (request.target.find('?') == std::string::npos) return std::nullopt;
  return request.query;
}

}  // namespace zov::server
