#include "pipe/frame_reader.hpp"

#include <algorithm>

namespace zov::server::pipe {
namespace {

bool is_map_marker(char byte) {
  const auto b = static_cast<std::uint8_t>(byte);
  return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf;
}

// The scan finds where a frame ends but not what is wrong inside it. Where it stops short of a
// decoded frame (it failed, the frame outgrew the limit, the stream ended inside it), the bytes so
// far are decoded once, so that a fault early in the frame is reported as decoding them from the
// frame's start would report it; `otherwise` stands when they hold none.
PipeFrameError first_fault(std::string_view frame_so_far, PipeFrameError otherwise) {
  auto decoded = decode_pipe_envelope(frame_so_far);
  if (auto* fault = std::get_if<PipeFrameError>(&decoded)) return std::move(*fault);
  return otherwise;
}

}  // namespace

std::expected<std::vector<PipeEnvelope>, PipeFrameError> PipeFrameReader::decode_pipe_frames(std::string_view chunk) {
  std::vector<PipeEnvelope> envelopes;
  while (!chunk.empty()) {
    const auto piece = chunk.substr(0, kPieceBytes);
    chunk.remove_prefix(piece.size());
    buffer_.append(piece);

    std::size_t position = 0;
    while (position < buffer_.size()) {
      if (!is_map_marker(buffer_[position]))
        return std::unexpected(PipeFrameError::invalid_envelope("expected an envelope map"));
      const std::string_view available = std::string_view(buffer_).substr(position);
      const std::string_view window = available.substr(0, kMaxFrameBytes);
      auto boundary = scanner_.scan(window);
      if (!boundary) return std::unexpected(first_fault(window, PipeFrameError::codec(boundary.error().message)));
      if (!*boundary) {
        if (window.size() < kMaxFrameBytes) break;  // unfinished: wait for more
        return std::unexpected(first_fault(window, PipeFrameError::codec("unexpected end of MessagePack data")));
      }
      auto decoded = decode_pipe_envelope(window.substr(0, **boundary));
      if (auto* failure = std::get_if<PipeFrameError>(&decoded)) return std::unexpected(std::move(*failure));
      if (std::holds_alternative<NeedsMoreBytes>(decoded))
        return std::unexpected(PipeFrameError::codec("unexpected end of MessagePack data"));
      auto& frame = std::get<DecodedEnvelope>(decoded);
      if (auto invalid = validate_pipe_envelope(frame.envelope))
        return std::unexpected(PipeFrameError::invalid_envelope(*invalid));
      envelopes.push_back(std::move(frame.envelope));
      position += frame.consumed;
    }
    buffer_.erase(0, position);
  }
  return envelopes;
}

std::expected<void, PipeFrameError> PipeFrameReader::finish() const {
  if (buffer_.empty()) return {};
  return std::unexpected(first_fault(buffer_, PipeFrameError::invalid_envelope("truncated frame at EOF")));
}

}  // namespace zov::server::pipe
