/*
 * Compresses bytes through zlib and appends the result to the caller's string. The constructor
 * records whether zlib started; feed fails without that, and the destructor frees zlib's state
 * only with it. Pieces are fed in order, and the one marked last ends the stream, after which feed
 * fails.
 */
#include "zov/http/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace zov::http {

struct Deflater::State {
  z_stream z{};
  bool ok = false;
};

std::string_view coding_name(Coding coding) { return coding == Coding::gzip ? "gzip" : "deflate"; }

Deflater::Deflater(Coding coding, int level) : state_(std::make_unique<State>()) {
  // Adding 16 to the window size asks zlib for a gzip wrapper; a plain 15 gives the zlib one.
  const int window_bits = coding == Coding::gzip ? 15 + 16 : 15;
  state_->ok = deflateInit2(&state_->z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (state_->ok) deflateEnd(&state_->z);
}

Result<void> Deflater::feed(std::string_view input, bool last, std::string& out, std::size_t buffer_bytes) {
  if (!state_->ok) return fail("failed to start the compressor");
  if (finished_) return fail("the compressed stream has ended");
  auto& z = state_->z;
  // With no room at all, avail_out would stay 0 and the inner loop would never end.
  std::vector<char> buffer(std::max<std::size_t>(buffer_bytes, 64));
  while (true) {
    // zlib counts input in 32-bit units.
    const std::size_t take = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(take);
    const bool final_piece = last && take == input.size();
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, final_piece ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("compressor failed");
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (final_piece && rc != Z_STREAM_END));
    input.remove_prefix(take);
    // Tested after compressing, so an empty last piece still gets the stream's trailer written.
    if (input.empty()) {
      finished_ = rc == Z_STREAM_END;
      return {};
    }
  }
}

Result<std::string> gzip_bytes(std::string_view bytes, int level) {
  Deflater deflater(Coding::gzip, level);
  std::string out;
  if (auto fed = deflater.feed(bytes, true, out, 64 * 1024); !fed) return fail(fed.error());
  return out;
}

}  // namespace zov::http
