#include "code_zov/wba_codec/wba_codec.hpp"

namespace zov::worker {

Result<std::string> wba_encode(const ServiceValue& value) {
  BoundedBuffer buffer{{}, kFrameByteLimit, "WBA pipe record exceeds byte limit"};
  if (auto written = write_service_value(buffer, value); !written) return fail(written.error());
  return std::move(buffer.bytes);
}

Result<std::vector<ServiceValue>> WbaStreamDecoder::feed(std::string_view chunk) {
  std::vector<ServiceValue> records;
  if (chunk.empty()) return records;
  std::lock_guard lock(mu_);
  if (broken_) return fail(*broken_);
  // The decoder keeps its place inside an unfinished record, so a record that arrives in many
  // pieces is decoded once, not again from its first byte for every piece.
  while (!chunk.empty()) {
    auto fed = decoder_.feed(chunk);
    if (!fed) {
      broken_ = fed.error();
      return fail(fed.error());
    }
    if (!*fed) break;
    chunk.remove_prefix(**fed);
    records.push_back(decoder_.take());
  }
  return records;
}

bool WbaStreamDecoder::holds_partial_record() {
  std::lock_guard lock(mu_);
  return broken_ || decoder_.started();
}

}  // namespace zov::worker
