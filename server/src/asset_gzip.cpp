/*
 * Compresses marked asset responses as gzip or deflate while they are sent. The layer reads the
 * accepted encodings before it hands the request on, judges the response that comes back, removes
 * the internal marker header whether or not it compresses, and then puts a CompressedBody in place
 * of the body. That stream pulls from memory or from the original stream and runs each piece
 * through zlib. Handlers opt in with mark_asset_response.
 */
#include "asset_gzip.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "zov/core/text.hpp"

namespace zov::server {
namespace {

// A known size of 31 bytes goes out as it is; from 32 on the other rules decide.
constexpr std::size_t kMinCompressedSize = 32;
constexpr std::size_t kInputPiece = 64 * 1024;
// Nearly the size of level 6 at well under half its time: these responses are compressed per request.
constexpr int kLevel = 4;

enum class Encoding { gzip, deflate };

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The quality of one Accept-Encoding element: 1 unless a valid "q=" parameter says otherwise.
double quality(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    auto param = strip_spaces(params.substr(0, semi));
    // Advanced before the tests below, so that skipping a foreign parameter moves on to the next
    // one.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    auto value = param.substr(2);
    double q = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // A malformed or out-of-range quality refuses the coding instead of falling back to 1:
    // "q=1.5", "q=abc" and "q=" all give 0.
    if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

// The acceptable encoding of highest quality; gzip when both rate the same.
std::optional<Encoding> choose_encoding(const http::Request& request) {
  double best_gzip = 0;
  double best_deflate = 0;
  // The header may be repeated, and each of its lines may hold a comma-separated list.
  for (auto header : request.headers.get_all("Accept-Encoding")) {
    while (!header.empty()) {
      auto comma = header.find(',');
      auto element = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      auto semi = element.find(';');
      auto coding = strip_spaces(element.substr(0, semi));
      double q = quality(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
      // A coding named twice keeps its better quality. Names other than these two, "*" among them,
      // count for nothing.
      if (ascii_iequals(coding, "gzip")) best_gzip = std::max(best_gzip, q);
      if (ascii_iequals(coding, "deflate")) best_deflate = std::max(best_deflate, q);
    }
  }
  // "gzip;q=0.5, deflate;q=0.8" picks deflate. With both at 0, refused or not named, there is no
  // encoding and the body stays plain.
  if (best_gzip <= 0 && best_deflate <= 0) return std::nullopt;
  return best_gzip >= best_deflate ? Encoding::gzip : Encoding::deflate;
}

// Header bytes outside tab and visible ASCII make the value count as empty.
std::string_view content_type_for_test(const http::Response& response) {
  auto value = response.headers.get("Content-Type").value_or("");
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return value;
}

bool compressible_type(std::string_view type) {
  if (type.size() > 4 && type.starts_with("text/")) return true;
  // Parameters are cut off for the exact comparison, so "application/json;charset=utf-8" still
  // matches.
  auto essence = type.substr(0, type.find(';'));
  return essence == "image/svg+xml" || essence == "application/json" || essence == "application/wasm" ||
         essence == "application/javascript" || essence == "application/manifest+json";
}

bool size_allows(const http::Response& response) {
  // A body in memory has a known size. A stream is judged by its Content-Length, and one without a
  // length, or with one that is no number, is allowed.
  if (!response.stream) return response.body.size() >= kMinCompressedSize;
  auto length = response.headers.get("Content-Length");
  if (!length) return true;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  return ec != std::errc() || end != length->data() + length->size() || n >= kMinCompressedSize;
}

bool type_allows(const http::Response& response) {
  auto type = response.headers.get("Content-Type").value_or("");
  if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) return false;
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  // Event streams would pass compressible_type through their "text/" prefix, so this line is what
  // keeps them out. The compressor holds output back until it has enough, which would delay
  // events.
  return !type.starts_with("text/event-stream");
}

bool passes_rule(const http::Response& response) {
  // A body that already has an encoding would be encoded twice, and a Content-Range counts bytes
  // of the plain body.
  return !response.headers.get("Content-Encoding") && !response.headers.get("Content-Range") &&
         size_allows(response) && type_allows(response) && should_compress_asset(response);
}

bool varies_on_encoding(const http::Response& response) {
  for (auto value : response.headers.get_all("Vary"))
    if (ascii_lower(value).find("accept-encoding") != std::string::npos) return true;
  return false;
}

// Compresses the body a piece at a time, so a large file never blocks the thread in one go.
class CompressedBody final : public http::BodyStream {
 public:
  CompressedBody(std::string body, std::shared_ptr<http::BodyStream> source, Encoding encoding)
      : pending_(std::move(body)), source_(std::move(source)) {
    // 15 is zlib's largest window. Adding 16 makes zlib write a gzip header and trailer; without
    // it the zlib wrapper is written, which is what HTTP calls "deflate".
    const int window_bits = encoding == Encoding::gzip ? 15 + 16 : 15;
    // A failed start is only noted here; next() throws on it, and the destructor then has no zlib
    // state to free.
    ok_ = deflateInit2(&z_, kLevel, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~CompressedBody() override {
    if (ok_) deflateEnd(&z_);
  }

  // A body compressed from memory waits for nothing.
  bool immediate() const override { return !source_; }

  asio::awaitable<std::optional<std::string>> next() override {
    if (!ok_) throw std::runtime_error("failed to start the compressor");
    // Zlib often takes input without giving output. The loop goes on until there are bytes to hand
    // over, so a reader gets no empty piece, and the end is told by nullopt alone.
    while (!finished_) {
      // The source is asked again only when the last piece is used up, since assigning pending_
      // replaces it.
      if (offset_ == pending_.size() && source_ && !source_done_) {
        auto piece = co_await source_->next();
        pending_ = piece.value_or("");
        offset_ = 0;
        // The end of the source leaves pending_ empty, so the next pass comes out as the last one
        // and finishes the stream.
        source_done_ = !piece;
        continue;
      }
      // The finishing call gets no input. A body of 100 KiB in memory goes in as 64 KiB, then 36
      // KiB, then an empty last piece that writes the trailer.
      const bool last = offset_ == pending_.size() && (!source_ || source_done_);
      const std::size_t take = std::min(kInputPiece, pending_.size() - offset_);
      std::string out = deflate_piece(std::string_view(pending_).substr(offset_, take), last);
      offset_ += take;
      if (!out.empty()) co_return out;
    }
    co_return std::nullopt;
  }

 private:
  std::string deflate_piece(std::string_view input, bool last) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    std::array<char, 16 * 1024> buffer;
    int rc = Z_OK;
    // A full output buffer means zlib may hold more, so it is called again. The last piece goes on
    // until zlib reports the end of the stream.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z_.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through: it comes when the call before filled the buffer exactly and
      // nothing was left to write.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("compressor failed");
      out.append(buffer.data(), buffer.size() - z_.avail_out);
    } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
    finished_ = rc == Z_STREAM_END;
    return out;
  }

  z_stream z_{};
  bool ok_ = false;
  bool finished_ = false;
  std::string pending_;
  std::size_t offset_ = 0;
  std::shared_ptr<http::BodyStream> source_;
  bool source_done_ = false;
};

asio::awaitable<http::Response> compress(http::Request request, const http::Handler& next) {
  // Must come first, because the request is moved into the handler on the next line.
  auto encoding = choose_encoding(request);
  http::Response response = co_await next(std::move(request));
  // Judged before the marker is removed, since the rule reads the marker.
  const bool passes = passes_rule(response);
  strip_asset_response(response);
  if (!passes) co_return response;
  // Added even when this client gets the plain body, so that a cache does not give one client's
  // form to another that accepts something else.
  if (!varies_on_encoding(response)) response.headers.add("Vary", "accept-encoding");
  if (!encoding) co_return response;
  // A streamed response starts with nothing pending and is read from its source; a body in memory
  // is moved in whole and has no source.
  std::string body = response.stream ? std::string() : std::move(response.body);
  response.stream = std::make_shared<CompressedBody>(std::move(body), std::move(response.stream), *encoding);
  response.body.clear();
  response.headers.set("Content-Encoding", *encoding == Encoding::gzip ? "gzip" : "deflate");
  // The length and the offered ranges describe the plain body; the compressed size is not known
  // before the end.
  response.headers.remove("Content-Length");
  response.headers.remove("Accept-Ranges");
  co_return response;
}

}  // namespace

void mark_asset_response(http::Response& response) { response.headers.set(std::string(kAssetResponseMarker), "1"); }

void strip_asset_response(http::Response& response) { response.headers.remove(kAssetResponseMarker); }

bool has_asset_response(const http::Response& response) {
  return response.headers.get(kAssetResponseMarker).has_value();
}

bool should_compress_asset(const http::Response& response) {
  // Only a plain 200 qualifies, so a partial or "not modified" answer passes through unchanged.
  return response.status == 200 && has_asset_response(response) && compressible_type(content_type_for_test(response));
}

http::Layer asset_compression_layer() { return compress; }

}  // namespace zov::server
