/*
 * Encodes one value as a record under the frame byte limit, gives the stream decoder a feed that
 * gathers finished records as service values, and answers two questions about the decoder's state
 * under its mutex, one of them without waiting.
 */
#include "code_zov/wba_codec/wba_codec.hpp"

namespace zov::worker {

Result<std::string> wba_encode(const ServiceValue& value) {
  BoundedBuffer buffer{{}, kFrameByteLimit, "WBA pipe record exceeds byte limit"};
  if (auto written = write_service_value(buffer, value); !written) return fail(written.error());
  return std::move(buffer.bytes);
}

Result<std::vector<ServiceValue>> WbaStreamDecoder::feed(std::string_view chunk) {
  struct Collect {
    std::vector<ServiceValue> records;
    std::expected<void, DecodeFailure> whole(std::string_view bytes, std::size_t& used) {
      auto record = decode_service_value(bytes, {kFrameByteLimit}, &used);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
      return {};
    }
    // Reached when feed's try-lock failed; this sink has no lock of its own to give up, so it
    // simply blocks.
    void wait(std::unique_lock<std::mutex>& lock) { lock.lock(); }
  } collect;
  if (auto fed = feed(chunk, collect); !fed) return fail(fed.error());
  return std::move(collect.records);
}

std::optional<std::size_t> WbaStreamDecoder::held_bytes() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return record_.size();
}

bool WbaStreamDecoder::holds_partial_record() {
  std::lock_guard lock(mu_);
  return broken_ || checker_.started();
}

}  // namespace zov::worker
