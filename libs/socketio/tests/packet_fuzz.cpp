// Socket.IO packets from outside: the input's first line is a packet's text frame, each further
// line an attachment frame; the packet is decoded within limits the first byte chooses and, when it
// announces attachments, reassembled with as many of them as arrived. A reassembled packet must
// encode into frames that decode and reassemble to the same packet. libFuzzer calls it through
// LLVMFuzzerTestOneInput.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zov/socketio/protocol.hpp"

using namespace zov::socketio;

namespace {

// Event and ack are the same packets as their binary variants once the attachments are in place.
PacketType plain(PacketType type) {
  if (type == PacketType::binary_event) return PacketType::event;
  if (type == PacketType::binary_ack) return PacketType::ack;
  return type;
}

bool same(const Packet& a, const Packet& b) {
  return plain(a.type) == plain(b.type) && a.nsp == b.nsp && a.id == b.id &&
         a.data.is_discarded() == b.data.is_discarded() && (a.data.is_discarded() || a.data == b.data);
}

std::string check(std::string_view input) {
  if (input.empty()) return {};
  DecodeLimits limits;
  limits.max_depth = static_cast<std::uint8_t>(input[0]) % 40 + 1;
  limits.max_attachments = static_cast<std::uint8_t>(input[0]) % 5 + 1;
  std::vector<std::string> lines;
  std::string_view rest = input.substr(1);
  for (;;) {
    auto newline = rest.find('\n');
    lines.emplace_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  auto pending = decode_packet(lines[0], limits);
  if (!pending) return {};
  if (pending->attachments > limits.max_attachments) return "more attachments than the limit";
  std::vector<std::string> attachments(lines.begin() + 1, lines.end());
  if (attachments.size() > pending->attachments) attachments.resize(pending->attachments);
  auto packet = attach_binary(std::move(*pending), attachments);
  if (!packet) return {};

  const EncodedPacket encoded = encode_packet(*packet);
  auto again = decode_packet(encoded.text, DecodeLimits{64, 1024});
  if (!again) return "an encoded packet does not decode: " + again.error().message() + ": " + encoded.text;
  if (again->attachments != encoded.attachments.size()) return "an encoded packet announces other attachments";
  auto whole = attach_binary(std::move(*again), encoded.attachments);
  if (!whole) return "an encoded packet does not reassemble: " + whole.error().message();
  if (!same(*whole, *packet)) return "a packet changes through encoding: " + encoded.text;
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
