#include "zov/http/compression.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "zov/core/text.hpp"

namespace zov::http {
namespace {

constexpr std::string_view kCompressibleMarker = "X-Zov-Compressible";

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
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    auto value = param.substr(2);
    double q = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

// The offered coding the client rates highest, above zero.
std::optional<Coding> choose_coding(const Request& request, const std::vector<Coding>& offered) {
  std::vector<double> best(offered.size(), 0);
  for (auto header : request.headers.get_all("Accept-Encoding")) {
    while (!header.empty()) {
      auto comma = header.find(',');
      auto element = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      auto semi = element.find(';');
      auto coding = strip_spaces(element.substr(0, semi));
      const double q = quality(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
      for (std::size_t i = 0; i < offered.size(); ++i) {
        if (ascii_iequals(coding, coding_name(offered[i])) && q > best[i]) best[i] = q;
      }
    }
  }
  std::optional<Coding> chosen;
  double chosen_q = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (best[i] > chosen_q) {
      chosen = offered[i];
      chosen_q = best[i];
    }
  }
  return chosen;
}

// Header bytes outside tab and visible ASCII make the value count as empty.
std::string_view content_type_for_test(const Response& response) {
  auto value = response.headers.get("Content-Type").value_or("");
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return value;
}

bool size_allows(const Response& response, std::size_t min_size) {
  if (!response.stream) return response.body.size() >= min_size;
  auto length = response.headers.get("Content-Length");
  if (!length) return true;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  return ec != std::errc() || end != length->data() + length->size() || n >= min_size;
}

bool type_allows(const Response& response) {
  auto type = content_type_for_test(response);
  if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) return false;
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  return !type.starts_with("text/event-stream");
}

bool varies_on_encoding(const Response& response) {
  for (auto value : response.headers.get_all("Vary")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      if (ascii_iequals(strip_spaces(value.substr(0, comma)), "accept-encoding")) return true;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return false;
}

// Compresses the body a piece at a time, so a large body never blocks the thread in one go.
class CompressedBody final : public BodyStream {
 public:
  CompressedBody(std::string body, std::shared_ptr<BodyStream> source, Coding coding, const CompressionOptions& options)
      : deflater_(coding, options.level),
        pending_(std::move(body)),
        source_(std::move(source)),
        input_piece_(std::max<std::size_t>(options.input_piece, 1)),
        output_buffer_(options.output_buffer) {}

  // A body compressed from memory waits for nothing.
  bool immediate() const override { return !source_; }

  asio::awaitable<std::optional<std::string>> next() override {
    while (!deflater_.finished()) {
      if (offset_ == pending_.size() && source_ && !source_done_) {
        auto piece = co_await source_->next();
        pending_ = piece.value_or("");
        offset_ = 0;
        source_done_ = !piece;
        continue;
      }
      const bool last = offset_ == pending_.size() && (!source_ || source_done_);
      const std::size_t take = std::min(input_piece_, pending_.size() - offset_);
      const bool final_piece = last || (offset_ + take == pending_.size() && (!source_ || source_done_));
      std::string out;
      auto fed = deflater_.feed(std::string_view(pending_).substr(offset_, take), final_piece, out, output_buffer_);
      if (!fed) throw std::runtime_error(fed.error().message());
      offset_ += take;
      if (!out.empty()) co_return out;
    }
    co_return std::nullopt;
  }

 private:
  Deflater deflater_;
  std::string pending_;
  std::size_t offset_ = 0;
  std::shared_ptr<BodyStream> source_;
  bool source_done_ = false;
  std::size_t input_piece_;
  std::size_t output_buffer_;
};

}  // namespace

void mark_compressible(Response& response) { response.headers.set(std::string(kCompressibleMarker), "1"); }

void unmark_compressible(Response& response) { response.headers.remove(kCompressibleMarker); }

bool is_marked_compressible(const Response& response) { return response.headers.get(kCompressibleMarker).has_value(); }

bool is_compressible_asset(const Response& response) {
  if (response.status != 200 || !is_marked_compressible(response)) return false;
  auto type = content_type_for_test(response);
  if (type.size() > 4 && type.starts_with("text/")) return true;
  auto essence = type.substr(0, type.find(';'));
  return essence == "image/svg+xml" || essence == "application/json" || essence == "application/wasm" ||
         essence == "application/javascript" || essence == "application/manifest+json";
}

Layer compression_layer(CompressionOptions options) {
  auto shared = std::make_shared<const CompressionOptions>(std::move(options));
  return [shared](Request request, const Handler& next) -> asio::awaitable<Response> {
    const CompressionOptions& options = *shared;
    auto coding = choose_coding(request, options.codings);
    Response response = co_await next(std::move(request));
    const bool passes = !response.headers.get("Content-Encoding") && !response.headers.get("Content-Range") &&
                        size_allows(response, options.min_size) && type_allows(response) &&
                        (!options.predicate || options.predicate(response));
    unmark_compressible(response);
    if (!passes) co_return response;
    if (!varies_on_encoding(response)) response.headers.add("Vary", "accept-encoding");
    if (!coding) co_return response;
    std::string body = response.stream ? std::string() : std::move(response.body);
    response.stream = std::make_shared<CompressedBody>(std::move(body), std::move(response.stream), *coding, options);
    response.body.clear();
    response.headers.set("Content-Encoding", std::string(coding_name(*coding)));
    response.headers.remove("Content-Length");
    response.headers.remove("Accept-Ranges");
    co_return response;
  };
}

}  // namespace zov::http
