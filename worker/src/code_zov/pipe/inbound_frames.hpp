#pragma once
// Cutting the server's stream into frames. A frame the value decoder refuses (over a budget, bad
// text) is passed over by its structure, so one bad frame costs only itself and not the pipe. A
// frame's bytes are kept until its end is found and then decoded in one go, straight into the form
// its reader wants (service values, interpreter objects).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "code_zov/values/msgpack_codec.hpp"
#include "code_zov/values/service_value.hpp"
#include "code_zov/values/whole_value_decoder.hpp"
#include "zov/core/error.hpp"
#include "zov/msgpack/reader.hpp"

namespace zov::worker {

// A frame that was passed over: why, and the envelope's scalar fields read before its large parts
// (the server writes them first), so that the call it answers or asks can be failed by its id.
struct RefusedFrame {
  std::string reason;
  ValueMap header;
};

using InboundFrame = std::variant<ServiceValue, RefusedFrame>;

// The scalar envelope fields at the front of `bytes` (a map's first entries), as far as they are
// whole and valid; stops at the first entry that is not.
ValueMap read_frame_header(std::string_view bytes);

class InboundFrameReader {
 public:
  // How many bytes at the front of a frame are kept for reading a refused frame's header.
  static constexpr std::size_t kHeaderBytes = 4096;
  // Nesting the pass-over follows; deeper than the decoder allows, as deep as the server writes.
  static constexpr std::size_t kPassOverDepth = 1024;
  // Room for kept frame bytes held between frames.
  static constexpr std::size_t kReleaseAbove = 1 << 20;

  // Takes bytes of the current frame from the front of `chunk`. Gives how many bytes finished it
  // (take() then gives it), nullopt when all of `chunk` was taken and the frame goes on, or the
  // error of bytes whose end cannot be found, after which the reader must not be fed again.
  std::expected<std::optional<std::size_t>, Error> feed(std::string_view chunk);

  // Some byte of the current frame has been taken.
  bool started() const { return started_; }

  // The frame fed last (at most its first kFrameByteLimit bytes), until take().
  std::string_view bytes() const { return frame_; }

  // The frame fed last, decoded by `decode(bytes, consumed)`, which gives the value at the front of
  // `bytes` or its DecodeFailure; a `builder` failure is handed back as it is, for the caller to
  // report. Call it before the next feed.
  template <class Value, class Decode>
  std::expected<std::variant<Value, RefusedFrame>, DecodeFailure> take(Decode decode);

  // As service values.
  InboundFrame take();

 private:
  void next();

  msgpack::FrameScanner scanner_{kPassOverDepth};
  // The frame's bytes: a view into the chunk that held it whole, or the pieces kept in `kept_`. A
  // frame over the byte limit keeps its first kFrameByteLimit bytes, within which the decoder
  // refuses it (every byte it takes is first charged to the limit).
  std::string_view frame_;
  std::string kept_;
  bool started_ = false;
};

template <class Value, class Decode>
std::expected<std::variant<Value, RefusedFrame>, DecodeFailure> InboundFrameReader::take(Decode decode) {
  using Frame = std::variant<Value, RefusedFrame>;
  const std::string_view bytes = frame_;
  std::size_t used = 0;
  auto value = decode(bytes, used);
  std::optional<std::string> reason;
  if (!value) {
    if (value.error().kind == DecodeFailure::Kind::builder) {
      next();
      return std::unexpected(std::move(value.error()));
    }
    reason = value.error().kind == DecodeFailure::Kind::refused ? std::move(value.error().text)
                                                                : "frame ends where its structure does not";
  } else if (used != bytes.size()) {
    reason = "frame ends where its structure does not";
  }
  Frame frame = reason ? Frame(RefusedFrame{std::move(*reason), read_frame_header(bytes.substr(0, kHeaderBytes))})
                       : Frame(std::move(*value));
  next();
  return frame;
}


}  // namespace zov::worker
