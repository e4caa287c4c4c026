#include "velmor/output_forward.hpp"

#include <utility>

#include "zov/core/utf8.hpp"

namespace zov::velmor {
std::size_t unfinished_utf8_tail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[size - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length <= back) return 0;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(bytes[size - back + 1]);
      const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

std::string ChunkTextDecoder::decode(std::string_view bytes) {
  carried_.append(bytes);
  const std::size_t complete = carried_.size() - unfinished_utf8_tail(carried_);
  std::string text = utf8_lossy(std::string_view(carried_).substr(0, complete));
  carried_.erase(0, complete);
  return text;
}

std::string ChunkTextDecoder::finish() {
  std::string text = utf8_lossy(carried_);
  carried_.clear();
  return text;
}

bool forward_output_text(OutputSubscription& subscription, const std::function<bool()>& wanted,
                         const std::function<void(std::string text, std::uint64_t dropped_before)>& send) {
  ChunkTextDecoder decoder;
  std::uint64_t dropped_before = 0;
  ForwardPace pace;
  while (wanted()) {
    auto chunk = select_forwarded_output(subscription, pace);
    if (!chunk) {
      // The stream ended by itself: a character it left unfinished is shown as broken.
      auto tail = decoder.finish();
      if (!tail.empty() && wanted()) send(std::move(tail), dropped_before);
      return subscription.overflowed() && wanted();
    }
    dropped_before = chunk->dropped_before;
    auto text = decoder.decode(chunk->data);
    // An empty chunk tells that the log grew by bytes read before; it goes on as one.
    if (!text.empty() || chunk->data.empty()) send(std::move(text), dropped_before);
  }
  return false;
}

}  // namespace zov::velmor
