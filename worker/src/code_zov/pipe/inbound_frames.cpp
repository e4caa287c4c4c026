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
  if (head_.size() < kHeaderBytes) head_.append(piece.substr(0, std::min(piece.size(), kHeaderBytes - head_.size())));
  if (!refused_ && !decoded_) {
    auto fed = decoder_.feed(piece);
    if (!fed) {
      refused_ = fed.error().message();
    } else if (*fed) {
      decoded_ = true;
      if (**fed != piece.size() || !*bound) refused_ = "frame ends where its structure does not";
    }
  }
  if (!*bound) return std::nullopt;
  if (!decoded_ && !refused_) refused_ = "frame ends where its structure does not";
  return **bound;
}

InboundFrame InboundFrameReader::take() {
  InboundFrame frame = refused_ ? InboundFrame(RefusedFrame{std::move(*refused_), read_frame_header(head_)})
                                : InboundFrame(decoder_.take());
  if (refused_) decoder_.take();  // starts the decoder afresh after its refusal
  refused_.reset();
  decoded_ = false;
  head_.clear();
  return frame;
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
