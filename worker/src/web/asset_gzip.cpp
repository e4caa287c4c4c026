/*
 * Two layers around the asset handler: one takes the compressible mark off answers to requests
 * that must go out unencoded, the other gzips what is still marked.
 */
#include "web/asset_gzip.hpp"

#include "zov/http/compression.hpp"

namespace zov::worker {

http::Layer gate_asset_compression() {
  return [](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    // Decided before the request is moved into next, as its method and headers may be gone
    // afterwards.
    const bool skip = request.method != "GET" || request.headers.get("range").has_value();
    auto answering = next(std::move(request));
    http::Response response = co_await std::move(answering);
    if (skip) http::unmark_compressible(response);
    co_return response;
  };
}

http::Layer asset_compression_layer() {
  http::CompressionOptions options;
  options.codings = {http::Coding::gzip};
  options.level = http::kDefaultLevel;
  options.min_size = 32;
  options.output_buffer = 4096;
  // The editor's scripts, compressed once rather than for every page load.
  options.cache_bytes = 16 * 1024 * 1024;
  options.predicate = http::is_compressible_asset;
  return http::compression_layer(std::move(options));
}

}  // namespace zov::worker
