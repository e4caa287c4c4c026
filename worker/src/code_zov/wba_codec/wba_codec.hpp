#pragma once
// The workbench adapter's records ("messagepack-v1"): one MessagePack value each, back to back with
// nothing between them, at most 32 MiB, 1,000,000 nodes and 64 levels each.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_zov/values/msgpack_codec.hpp"

namespace zov::worker {

inline constexpr const char* kTruncatedRecord = "Truncated WBA pipe record at EOF";

Result<std::string> wba_encode(const ServiceValue& value);

// Cuts the adapter's output, delivered in arbitrary chunks, back into records. A decode failure
// breaks the stream for good: every later feed fails the same way.
class WbaStreamDecoder {
 public:
  // The records this chunk completes, in stream order.
  Result<std::vector<ServiceValue>> feed(std::string_view chunk);
  // Whether bytes of an unfinished record (or of a broken stream) are held.
  bool holds_partial_record();

 private:
  std::mutex mu_;
  ValueDecoder decoder_{{kFrameByteLimit}};
  std::optional<Error> broken_;
};

}  // namespace zov::worker
