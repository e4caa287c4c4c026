#include "velmor/host_extract.hpp"

#include <charconv>

#include "zov/core/utf8.hpp"

namespace zov::velmor {
namespace {

http::Response too_large() {
  return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

std::optional<std::size_t> declared_length(const http::Request& request) {
  auto header = request.headers.get("content-length");
  if (!header) return std::nullopt;
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), length);
  if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return length;
}

}  // namespace

std::expected<std::string, http::Response> path_param(const http::Request& request, const std::string& name) {
  auto it = request.params.find(name);
  std::string value = it == request.params.end() ? std::string() : it->second;
  if (!is_valid_utf8(value))
    return std::unexpected(
        http::Response::text(400, "Invalid URL: Cannot parse `" + name + "` with value `" + utf8_lossy(value) +
                                      "` to a `String`: invalid utf-8 sequence"));
  return value;
}

http::Layer host_body_limit_layer(std::size_t max_bytes) {
  return [max_bytes](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    auto declared = declared_length(request);
    if ((declared && *declared > max_bytes) || request.body.size() > max_bytes) co_return too_large();
    auto response = co_await next(std::move(request));
    co_return response;
  };
}

}  // namespace zov::velmor
