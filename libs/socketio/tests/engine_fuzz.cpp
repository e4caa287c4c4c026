// Engine.IO from outside: one input read as a WebSocket text frame and as a long-polling body
// (with the packet count limit the first byte chooses), and base64 as binary packets carry it.
// Whatever decodes must encode and decode back to itself. libFuzzer calls it through
// LLVMFuzzerTestOneInput.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zov/socketio/protocol.hpp"

using namespace zov::socketio;

namespace {

bool same(const EnginePacket& a, const EnginePacket& b) {
  return a.type == b.type && a.data == b.data && a.binary == b.binary;
}

std::string check(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t max_packets = static_cast<std::uint8_t>(input[0]) % 20 + 1;
  const std::string_view body = input.substr(1);

  if (auto frame = decode_text_frame(body)) {
    auto again = decode_text_frame(encode_frame(*frame));
    if (!again || !same(*again, *frame)) return "a text frame changes through encoding";
  }

  if (auto packets = decode_payload(body, max_packets)) {
    if (packets->empty() || packets->size() > max_packets) return "a payload decodes to a wrong packet count";
    auto again = decode_payload(encode_payload(*packets), max_packets);
    if (!again || again->size() != packets->size()) return "a payload changes through encoding";
    for (std::size_t i = 0; i < packets->size(); ++i)
      if (!same((*again)[i], (*packets)[i])) return "a packet of a payload changes through encoding";
  }

  if (auto bytes = base64_decode(body)) {
    auto again = base64_decode(base64_encode(*bytes));
    if (!again || *again != *bytes) return "base64 changes through encoding";
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
