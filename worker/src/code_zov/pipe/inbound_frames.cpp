#include "code_zov/pipe/inbound_frames.hpp"

#include <algorithm>
#include <utility>

#include "zov/core/utf8.hpp"

namespace zov::worker {

std::expected<std::optional<std::size_t>, Error> InboundFrameReader::feed(std::string_view chunk) {
  // The scanner finds the frame's end whatever the decoder makes of its contents.
  auto bound = scanner_.feed(chunk);
  if (!bound) return std::unexpected(Error(bound.error().message));
  const std::string_view piece = *bound ? chunk.substr(0, **bound) : chunk;
  if (!started_ && *bound) {
    frame_ = piece;  // whole in this chunk: read where it lies
  } else {
    if (kept_.size() < kFrameByteLimit) kept_.append(piece.substr(0, std::min(piece.size(), kFrameByteLimit - kept_.size())));
    frame_ = kept_;
  }
  started_ = !*bound;
  if (!*bound) return std::nullopt;
  return **bound;
}

InboundFrame InboundFrameReader::take() {
  auto frame = take<ServiceValue>([](std::string_view bytes, std::size_t& used) {
    return decode_service_value(bytes, DecodeBudget{kFrameByteLimit}, &used);
  });
  return std::move(*frame);  // service values cannot fail to be made
}

void InboundFrameReader::next() {
  frame_ = {};
  // A large frame's room is given back rather than held for the pipe's life.
  if (kept_.capacity() > kReleaseAbove) {
    std::string().swap(kept_);
  } else {
    kept_.clear();
  }
}

ValueMap read_frame_header(std::string_view bytes) {
  ValueMap header;
  msgpack::Reader reader(bytes);
  auto top = reader.next();
  if (!top || top->type != msgpack::Type::map) return header;
  for (std::uint32_t i = 0; i < top->count; ++i) {
    auto key = reader.next();
    if (!key || key->type != msgpack::Type::str || find_utf8_error(key->bytes)) break;
    const std::string name(key->bytes);
    if (std::any_of(header.begin(), header.end(), [&](const auto& entry) { return entry.first == name; })) break;
    auto value = reader.next();
    // The envelope's scalar fields come before its params, result and error.
    if (!value || value->type == msgpack::Type::array || value->type == msgpack::Type::map) break;
    switch (value->type) {
      case msgpack::Type::str:
        if (find_utf8_error(value->bytes)) return header;
        header.emplace_back(name, ServiceValue(value->bytes));
        break;
      case msgpack::Type::unsigned_integer: header.emplace_back(name, ServiceValue(value->unsigned_value)); break;
      case msgpack::Type::signed_integer: header.emplace_back(name, ServiceValue(value->signed_value)); break;
      default: break;
    }
  }
  return header;
}

}  // namespace zov::worker
