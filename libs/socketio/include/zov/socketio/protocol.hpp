#pragma once
// Engine.IO 4 and Socket.IO 5 wire formats, what socket.io 4.x servers and clients speak.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zov/core/error.hpp"

namespace zov::socketio {

using Json = nlohmann::json;
// Binary values travel inside a Json as Json::binary(bytes).
using Bytes = std::vector<std::uint8_t>;

// ---- Engine.IO ----

enum class EngineType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct EnginePacket {
  EngineType type = EngineType::message;
  std::string data;     // text, or raw bytes when `binary`
  bool binary = false;  // only message packets are binary
};

// A WebSocket frame carries one packet: text frames "<type><data>", binary frames are messages.
std::string encode_frame(const EnginePacket& packet);
Result<EnginePacket> decode_text_frame(std::string_view frame);

// Long-polling bodies: packets joined by the record separator 0x1e, binary ones as "b<base64>".
std::string encode_payload(const std::vector<EnginePacket>& packets);
Result<std::vector<EnginePacket>> decode_payload(std::string_view body, std::size_t max_packets);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// ---- Socket.IO ----

enum class PacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  // The payload; discarded (Json::value_t::discarded) when the packet has none. Binary values
  // are Json::binary.
  Json data = Json(Json::value_t::discarded);
};

struct DecodeLimits {
  std::size_t max_depth = 32;        // JSON nesting
  std::size_t max_attachments = 16;  // binary attachments of one packet
  // Events are not read into Packet::data: their JSON text goes to PendingPacket::raw unread, and
  // a connect's payload is kept whatever it holds.
  bool raw_events = false;
};

// The text frame and the attachment frames that follow it. Events and acks whose data holds
// binary values become their binary variants, each value replaced by a placeholder.
struct EncodedPacket {
  std::string text;
  std::vector<std::string> attachments;
};
EncodedPacket encode_packet(const Packet& packet);

// A packet decoded from its text frame; `attachments` attachment frames must follow.
struct PendingPacket {
  Packet packet;
  std::size_t attachments = 0;
  // The payload's JSON text as received, for connects and (with raw_events) events.
  std::optional<std::string> raw;
};

// Arguments already written as a JSON array, placeholders standing for the attachments in order.
struct RawArgs {
  std::string text;
  std::vector<std::string> attachments;
};

// An event or ack packet of pre-written arguments: the binary variant when there are attachments.
EncodedPacket encode_raw_packet(PacketType type, std::string_view nsp, std::optional<std::uint64_t> id,
                                const RawArgs& args);

// The name of an event from its JSON text: the array's first element when it is a string.
std::optional<std::string> raw_event_name(std::string_view text);
Result<PendingPacket> decode_packet(std::string_view text, const DecodeLimits& limits);

// Replaces the placeholders by the attachments, in order; fails on a placeholder out of range.
Result<Packet> attach_binary(PendingPacket pending, std::vector<std::string> attachments);

// For arguments kept as text: fails ("illegal attachments") when a placeholder of `text` is not
// one of the `attachments` that came, as attach_binary would.
Result<void> check_placeholders(std::string_view text, std::size_t attachments, std::size_t max_depth);

// The data of an event packet: the name, then the arguments; `args` is an array of them, or a
// single argument.
Json event_data(std::string event, Json args);

// Event names socket.io keeps for itself; a peer may not emit them.
bool is_reserved_event(std::string_view name);

}  // namespace zov::socketio
