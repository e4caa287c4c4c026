#pragma once
// Cutting the server's stream into frames. A frame the value decoder refuses (over a budget, bad
// text) is passed over by its structure, so one bad frame costs only itself and not the pipe.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "code_zov/values/msgpack_codec.hpp"
#include "code_zov/values/service_value.hpp"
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

class InboundFrameReader {
 public:
  // How many bytes at the front of a frame are kept for reading a refused frame's header.
  static constexpr std::size_t kHeaderBytes = 4096;
  // Nesting the pass-over follows; deeper than the decoder allows, as deep as the server writes.
  static constexpr std::size_t kPassOverDepth = 1024;

  // Takes bytes of the current frame from the front of `chunk`. Gives how many bytes finished it
  // (take() then gives it), nullopt when all of `chunk` was taken and the frame goes on, or the
  // error of bytes whose end cannot be found, after which the reader must not be fed again.
  std::expected<std::optional<std::size_t>, Error> feed(std::string_view chunk);

  // Some byte of the current frame has been taken.
  bool started() const { return decoder_.started() || refused_.has_value(); }

  InboundFrame take();

 private:
  ValueDecoder decoder_{DecodeBudget{kFrameByteLimit}};
  msgpack::FrameScanner scanner_{kPassOverDepth};
  std::string head_;                    // the frame's first bytes, up to kHeaderBytes
  std::optional<std::string> refused_;  // the decoder's reason once it refused the current frame
  bool decoded_ = false;
};

// The scalar envelope fields at the front of `bytes` (a map's first entries), as far as they are
// whole and valid; stops at the first entry that is not.
ValueMap read_frame_header(std::string_view bytes);

}  // namespace zov::worker
