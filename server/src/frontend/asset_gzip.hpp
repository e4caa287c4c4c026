#pragma once
// Response compression of the front-end route group: gzip or deflate, only for asset responses.

#include "zov/http/handler.hpp"

namespace zov::server {

// The marker a response carries when it may be compressed; it never reaches the wire.
void mark_asset_response(http::Response& response);
void strip_asset_response(http::Response& response);
bool has_asset_response(const http::Response& response);

// Status 200, the marker, and a compressible Content-Type (text, SVG, JSON, WebAssembly, script,
// web manifest).
bool should_compress_asset(const http::Response& response);

// The outermost layer of the group: chooses gzip or deflate from Accept-Encoding, adds
// `Vary: accept-encoding` to every response that passes the rule, and streams the compressed body.
http::Layer asset_compression_layer();

}  // namespace zov::server
