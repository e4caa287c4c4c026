#pragma once
// Cutting a worker's output stream into envelopes.

#include <string>
#include <string_view>
#include <vector>

#include "pipe/envelope.hpp"
#include "zov/msgpack/reader.hpp"

namespace zov::server::pipe {

// One per pipe. Between calls the buffer holds at most one unfinished frame, starting at its first byte.
// Frame boundaries are found by a resumable scan, so a large frame arriving in pieces is walked once
// and decoded once, not re-decoded from its start after every piece.
class PipeFrameReader {
 public:
  static constexpr std::size_t kPieceBytes = 65'536;

  // The envelopes this chunk completes, in stream order, each validated; or the first failure, after
  // which the pipe must not be read again.
  std::expected<std::vector<PipeEnvelope>, PipeFrameError> decode_pipe_frames(std::string_view chunk);

  // At the end of the stream: a clean end, the fault of the unfinished frame's bytes, or
  // "truncated frame at EOF".
  std::expected<void, PipeFrameError> finish() const;

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  msgpack::FrameScanner scanner_{kMaxFrameDepth};
};

}  // namespace zov::server::pipe
