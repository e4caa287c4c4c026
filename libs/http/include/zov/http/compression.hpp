#pragma once
// Response compression: a layer that compresses the bodies its predicate allows, as the client's
// Accept-Encoding asks, streaming (neither the plain nor the compressed body is held whole).

#include <cstddef>
#include <functional>
#include <vector>

#include "zov/http/deflate.hpp"
#include "zov/http/handler.hpp"

namespace zov::http {

struct CompressionOptions {
  // The codings offered; when the client rates two alike, the earlier one.
  std::vector<Coding> codings = {Coding::gzip};
  int level = kDefaultLevel;
  // Smaller bodies go out as they are.
  std::size_t min_size = 32;
  // The compressor's output buffer, and how much of a body it takes at a time.
  std::size_t output_buffer = 16 * 1024;
  std::size_t input_piece = 64 * 1024;
  // Compressed forms of file bodies kept for the next request, this many bytes in all (0: none);
  // one form may take a quarter of it. A form is found again only for the same canonical path,
  // coding and file stamp, and is kept only of a file whose stamp did not move while it was read
  // and whose change time lies far enough back that a later change cannot share it.
  std::size_t cache_bytes = 0;
  // Asked last, of a response that passed the common tests.
  std::function<bool(const Response&)> predicate;
};

// Leaves a response alone when it has Content-Encoding or Content-Range, is known to be smaller
// than min_size, is gRPC (not gRPC-web), an image other than SVG or an event stream, or the
// predicate says no. Otherwise adds "Vary: accept-encoding" (unless Vary names it already), and
// when the client accepts one of the codings with a quality above zero, compresses the body with
// it (Content-Encoding set, Content-Length and Accept-Ranges removed). The compressible marker
// below never reaches the wire.
Layer compression_layer(CompressionOptions options);

// The marker of a response that its handler allows to be compressed: a private header field.
void mark_compressible(Response& response);
void unmark_compressible(Response& response);
bool is_marked_compressible(const Response& response);

// Status 200, the marker, and a text type or one of SVG, JSON, WebAssembly, JavaScript and web
// manifest.
bool is_compressible_asset(const Response& response);

}  // namespace zov::http
