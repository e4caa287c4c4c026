#pragma once
// Compression of the asset router's answers: gzip only, for the answers the router marked, never
// for HEAD or range requests.

#include "zov/http/handler.hpp"

namespace zov::worker {

// Withdraws the router's marker from answers to requests that are not GET or ask for a range.
http::Layer gate_asset_compression();

// The gzip layer with the worker's settings (default level, 32 bytes at least, 4096-byte output).
http::Layer asset_compression_layer();

}  // namespace zov::worker
