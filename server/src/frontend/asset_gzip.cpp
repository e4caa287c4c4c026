#include "frontend/asset_gzip.hpp"

#include "zov/http/compression.hpp"

namespace zov::server {

// Nearly the size of level 6 at well under half its time: these responses are compressed per request.
constexpr int kLevel = 4;
// The compressed forms of the files served most, kept for the next request.
constexpr std::size_t kCacheBytes = 16 * 1024 * 1024;

void mark_asset_response(http::Response& response) { http::mark_compressible(response); }

void strip_asset_response(http::Response& response) { http::unmark_compressible(response); }

bool has_asset_response(const http::Response& response) { return http::is_marked_compressible(response); }

bool should_compress_asset(const http::Response& response) { return http::is_compressible_asset(response); }

http::Layer asset_compression_layer() {
  http::CompressionOptions options;
  options.codings = {http::Coding::gzip, http::Coding::deflate};
  options.level = kLevel;
  options.cache_bytes = kCacheBytes;
  options.predicate = should_compress_asset;
  return http::compression_layer(std::move(options));
}

}  // namespace zov::server
