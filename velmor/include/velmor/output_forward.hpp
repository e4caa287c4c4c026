#pragma once
// A followed output stream forwarded as text, by a peer's forwarders: paced as
// select_forwarded_output paces it, a character split between two chunks carried to the next. A
// stream the manager let go for falling a whole queue behind is still wanted: its owner subscribes
// to it again.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velmor/output.hpp"

namespace zov::velmor {

// Length of the unfinished UTF-8 sequence at the end of `bytes`: a proper prefix of a valid
// sequence; 0 when the end is complete or already invalid.
std::size_t unfinished_utf8_tail(std::string_view bytes);

// Output chunks to text: a character split across two chunks is carried over to the next one;
// other invalid bytes become U+FFFD.
class ChunkTextDecoder {
 public:
  std::string decode(std::string_view bytes);
  // What is still carried, as text (U+FFFD for the broken tail).
  std::string finish();

 private:
  std::string carried_;
};

// Hands the subscription's output to `send` (a text, and the chunks the stream had dropped by then;
// an empty text for an empty chunk, which tells that the log grew)
// until the output ends or `wanted` turns false. True when it ended because the manager let it go for
// falling behind while it was still wanted: the owner subscribes to it again.
bool forward_output_text(OutputSubscription& subscription, const std::function<bool()>& wanted,
                         const std::function<void(std::string text, std::uint64_t dropped_before)>& send);

}  // namespace zov::velmor
