/*
 * Turns socket.io packets into text plus binary attachments and back, and wraps engine.io packets
 * as single frames or as one body of several joined by a separator. Outgoing data has its binary
 * values swapped for numbered placeholders before the text is built. Incoming text is decoded
 * first and reports how many attachments it announces; a second call then fills the placeholders
 * from them. Events can instead stay as raw JSON text, whose placeholders are checked by a walk
 * over the tokens and left in place.
 */
#include "zov/socketio/protocol.hpp"

#include <array>
#include <charconv>

#include "zov/core/json_text.hpp"

namespace zov::socketio {

namespace {

// Valid JSON carries this character only in escaped form and base64 never contains it, so
// splitting a payload here cannot cut such a packet in two.
constexpr char kRecordSeparator = '\x1e';
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compact output; invalid UTF-8 becomes a replacement character, where the default error handler
// would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool has_binary(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (has_binary(item)) return true;
    }
  }
  return false;
}

// Replaces every binary value by a placeholder, collecting the bytes in order.
Json deconstruct(const Json& value, std::vector<std::string>& out) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // The size is read before the bytes are appended, so num is the index they are about to take:
    // 0 for the first binary value, 1 for the next.
    Json placeholder = {{"_placeholder", true}, {"num", out.size()}};
    out.emplace_back(bytes.begin(), bytes.end());
    return placeholder;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& item : value) copy.push_back(deconstruct(item, out));
    return copy;
  }
  if (value.is_object()) {
    Json copy = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) copy[it.key()] = deconstruct(it.value(), out);
    return copy;
  }
  return value;
}

Result<void> reconstruct(Json& value, std::vector<std::string>& attachments) {
  if (value.is_object()) {
    auto marker = value.find("_placeholder");
    if (marker != value.end() && *marker == true) {
      auto num = value.find("num");
      // Must come before the lookup below: with two attachments, num may be 0 or 1. Two
      // placeholders may name the same attachment, because the bytes are copied out and not moved.
      if (num == value.end() || !num->is_number_unsigned() || num->get<std::uint64_t>() >= attachments.size()) {
        return fail("illegal attachments");
      }
      const std::string& bytes = attachments[num->get<std::size_t>()];
      value = Json::binary(Bytes(bytes.begin(), bytes.end()));
      return {};
    }
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) {
      if (auto done = reconstruct(item, attachments); !done) return done;
    }
  }
  return {};
}

// Judges a payload that is present; decode_packet does not call it for a packet without one, so a
// bare ack passes while a disconnect with any payload is refused. For events the emptiness test
// has to precede data[0], since a const array must not be indexed past its end.
bool payload_valid(PacketType type, const Json& data) {
  switch (type) {
    case PacketType::connect:
      return data.is_object();
    case PacketType::disconnect:
      return false;
    case PacketType::connect_error:
      return data.is_string() || data.is_object();
    case PacketType::event:
    case PacketType::binary_event:
      // socket.io also takes a number for a name; nothing here names events so, and a peer that
      // does is answered as for any other unreadable packet.
      return data.is_array() && !data.empty() && data[0].is_string() &&
             !is_reserved_event(data[0].get<std::string>());
    case PacketType::ack:
    case PacketType::binary_ack:
      return data.is_array();
  }
  return false;
}

}  // namespace

std::string encode_frame(const EnginePacket& packet) {
  // The type is not written for a binary packet, so whoever sends it has to mark it as binary, as
  // encode_payload does with 'b'.
  if (packet.binary) return packet.data;
  std::string out(1, static_cast<char>(packet.type));
  out += packet.data;
  return out;
}

Result<EnginePacket> decode_text_frame(std::string_view frame) {
  if (frame.empty() || frame[0] < '0' || frame[0] > '6') return fail("invalid packet type");
  // The enum value is the character itself, unlike PacketType, whose values are the plain numbers
  // 0 to 6.
  return EnginePacket{static_cast<EngineType>(frame[0]), std::string(frame.substr(1)), false};
}

std::string encode_payload(const std::vector<EnginePacket>& packets) {
  std::string out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) out += kRecordSeparator;
    if (packets[i].binary) {
      out += 'b';
      out += base64_encode(packets[i].data);
    } else {
      out += encode_frame(packets[i]);
    }
  }
  return out;
}

Result<std::vector<EnginePacket>> decode_payload(std::string_view body, std::size_t max_packets) {
  std::vector<EnginePacket> packets;
  while (true) {
    // Tested before each part is read, so exactly max_packets parts pass, one more fails, and the
    // vector never grows past the limit.
    if (packets.size() == max_packets) return fail("too many packets");
    auto end = body.find(kRecordSeparator);
    std::string_view part = body.substr(0, end);
    if (!part.empty() && part[0] == 'b') {
      auto bytes = base64_decode(part.substr(1));
      if (!bytes) return fail(bytes.error());
      packets.push_back({EngineType::message, std::move(*bytes), true});
    } else {
      auto packet = decode_text_frame(part);
      if (!packet) return fail(packet.error());
      packets.push_back(std::move(*packet));
    }
    // No separator was found, so this was the last part. An empty body or a trailing separator
    // yields an empty part, which decode_text_frame has already refused.
    if (end == std::string_view::npos) return packets;
    body.remove_prefix(end + 1);
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // With "Ma" left, n is 0x4D6100, whose top three groups of six bits are 19, 22 and 4, giving
    // "TWE=".
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  static const std::array<int, 256> values = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) table[std::uint8_t(kBase64Alphabet[i])] = int(i);
    return table;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond the groups of four holds 6 bits, too few for a byte; two or three
  // extra characters give one or two bytes, with or without padding.
  if (text.size() % 4 == 1) return fail("invalid base64");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = values[std::uint8_t(c)];
    if (v < 0) return fail("invalid base64");
    bits = (bits << 6) | std::uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xff);
    }
  }
  return out;
}

// An event in "/chat" with id 12 and data ["x", bytes] becomes
// 51-/chat,12["x",{"_placeholder":true,"num":0}] and one attachment. With data ["x"] alone it
// becomes 2/chat,12["x"].
EncodedPacket encode_packet(const Packet& packet) {
  EncodedPacket out;
  PacketType type = packet.type;
  Json data;
  // Discarded data means no payload at all, unlike JSON null, which is written out as "null".
  const bool has_data = !packet.data.is_discarded();
  // The variant follows the data: a binary variant without binary values would announce no
  // attachments, which no peer accepts.
  if (has_data && has_binary(packet.data)) {
    data = deconstruct(packet.data, out.attachments);
    if (type == PacketType::event) type = PacketType::binary_event;
    if (type == PacketType::ack) type = PacketType::binary_ack;
  } else {
    if (type == PacketType::binary_event) type = PacketType::event;
    if (type == PacketType::binary_ack) type = PacketType::ack;
  }
  out.text = std::to_string(static_cast<int>(type));
  if (type == PacketType::binary_event || type == PacketType::binary_ack) {
    out.text += std::to_string(out.attachments.size()) + "-";
  }
  if (packet.nsp != "/") out.text += packet.nsp + ",";
  if (packet.id) out.text += std::to_string(*packet.id);
  if (has_data) out.text += dump(out.attachments.empty() ? packet.data : data);
  return out;
}

// Reads the parts in the order encode_packet writes them: type, attachment count, namespace, id,
// payload, with i at the first unread character. Placeholders stay in the parsed data until
// attach_binary replaces them.
Result<PendingPacket> decode_packet(std::string_view text, const DecodeLimits& limits) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return fail("unknown packet type");
  PendingPacket out;
  out.packet.type = static_cast<PacketType>(text[0] - '0');
  std::size_t i = 1;
  if (out.packet.type == PacketType::binary_event || out.packet.type == PacketType::binary_ack) {
    auto dash = text.find('-', i);
    if (dash == std::string_view::npos) return fail("illegal attachments");
    std::string_view digits = text.substr(i, dash - i);
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The number has to reach the dash, so "51x-" fails. Zero is refused too, matching
    // encode_packet, which uses the plain type when there is no binary value.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || count == 0) {
      return fail("illegal attachments");
    }
    if (count > limits.max_attachments) return fail("too many attachments");
    out.attachments = count;
    i = dash + 1;
  }
  if (i < text.size() && text[i] == '/') {
    auto comma = text.find(',', i);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    out.packet.nsp = std::string(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  std::size_t start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i > start) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, id);
    // The range holds digits only, so what can fail is the size: 18446744073709551616 is one past
    // the largest 64-bit id.
    if (ec != std::errc()) return fail("invalid packet id");
    out.packet.id = id;
  }
  const bool is_event = out.packet.type == PacketType::event || out.packet.type == PacketType::binary_event;
  if (i < text.size() && out.packet.type == PacketType::connect) out.raw = std::string(text.substr(i));
  if (i < text.size() && limits.raw_events && (is_event || out.packet.type == PacketType::connect)) {
    if (is_event) {
      // Kept as text, but the name must be there to be read as it would be from a parsed payload.
      auto name = raw_event_name(text.substr(i));
      // Only the opening bracket and the name have been read, so errors and placeholders further
      // on come to light in a full walk such as check_placeholders.
      if (!name || is_reserved_event(*name)) return fail("invalid payload");
      out.raw = std::string(text.substr(i));
      return out;
    }
    // The connect handler judges the payload from its text; a readable object is also offered as data.
    auto data = json_text::parse(text.substr(i), limits.max_depth);
    out.packet.data = data && data->is_object() ? std::move(*data) : Json::object();
  } else if (i < text.size()) {
    auto data = json_text::parse(text.substr(i), limits.max_depth);
    if (!data) return fail("invalid payload: " + data.error().to_string());
    if (!payload_valid(out.packet.type, *data)) return fail("invalid payload");
    out.packet.data = std::move(*data);
  } else if (out.packet.type == PacketType::event || out.packet.type == PacketType::binary_event) {
    // An event names itself in its payload; without one it can reach no handler.
    return fail("invalid payload");
  }
  return out;
}

// Indexes are checked against the vector given here, not against pending.attachments, so it should
// hold all the attachments in order of arrival. One illegal index fails the whole packet.
Result<Packet> attach_binary(PendingPacket pending, std::vector<std::string> attachments) {
  if (auto done = reconstruct(pending.packet.data, attachments); !done) return fail(done.error());
  return std::move(pending.packet);
}

// Applies the placeholder rule of reconstruct to text without building values. It reads to the end
// of the document, so a reader error at any point also fails the check.
Result<void> check_placeholders(std::string_view text, std::size_t attachments, std::size_t max_depth) {
  // What is known of each open object: whether it says `"_placeholder": true`, and its `num`.
  struct Open {
    bool object = false;
    bool placeholder = false;
    std::optional<std::uint64_t> num;
  };
  std::vector<Open> open;
  json_text::Reader reader(text, max_depth);
  std::string key_text;  // the key whose value comes next, in the innermost object
  for (;;) {
    auto token = reader.next();
    if (!token) return fail("invalid payload: " + token.error().to_string());
    // Taken before the switch pushes or pops, so it describes the container the token sits in.
    // Inside an array there is no owner key, even when the array itself is the value of "num".
    const bool member = !open.empty() && open.back().object;
    const std::string_view owner_key = member ? std::string_view(key_text) : std::string_view();
    switch (*token) {
      case json_text::Token::end_of_document:
        return {};
      case json_text::Token::key:
        key_text = std::string(reader.text());
        continue;
      case json_text::Token::begin_object:
      case json_text::Token::begin_array:
        open.push_back({*token == json_text::Token::begin_object, false, std::nullopt});
        break;
      case json_text::Token::end_object:
      case json_text::Token::end_array: {
        const Open closed = open.back();
        open.pop_back();
        // Judged when the object closes, because num may come before or after _placeholder. With
        // one attachment, num 0 passes, while num 1 or a missing num fails.
        if (closed.placeholder && (!closed.num || *closed.num >= attachments)) return fail("illegal attachments");
        break;
      }
      case json_text::Token::boolean:
        if (owner_key == "_placeholder" && reader.boolean()) open.back().placeholder = true;
        break;
      case json_text::Token::unsigned_integer:
        if (owner_key == "num") open.back().num = reader.unsigned_integer();
        break;
      default:
        break;
    }
    key_text.clear();
  }
}

// Any type other than the two event types is written as an ack, so only events and acks belong
// here. The text goes in verbatim and must already be JSON whose placeholders match the order of
// the attachments.
EncodedPacket encode_raw_packet(PacketType type, std::string_view nsp, std::optional<std::uint64_t> id,
                                const RawArgs& args) {
  const bool binary = !args.attachments.empty();
  if (type == PacketType::event || type == PacketType::binary_event) {
    type = binary ? PacketType::binary_event : PacketType::event;
  } else {
    type = binary ? PacketType::binary_ack : PacketType::ack;
  }
  EncodedPacket out;
  out.text = std::to_string(static_cast<int>(type));
  if (binary) out.text += std::to_string(args.attachments.size()) + "-";
  if (nsp != "/") {
    out.text += nsp;
    out.text += ',';
  }
  if (id) out.text += std::to_string(*id);
  out.text += args.text;
  out.attachments = args.attachments;
  return out;
}

std::optional<std::string> raw_event_name(std::string_view text) {
  json_text::Reader reader(text);
  auto open = reader.next();
  if (!open || *open != json_text::Token::begin_array) return std::nullopt;
  auto name = reader.next();
  if (!name || *name != json_text::Token::string) return std::nullopt;
  return std::string(reader.text());
}

// An array of args is spread: "x" with [1,2] gives ["x",1,2]. To send an array as one argument,
// wrap it: [[1,2]] gives ["x",[1,2]].
Json event_data(std::string event, Json args) {
  Json data = Json::array();
  data.push_back(std::move(event));
  if (args.is_array()) {
    for (auto& arg : args) data.push_back(std::move(arg));
  } else {
    data.push_back(std::move(args));
  }
  return data;
}

// The match is case-sensitive. decode_packet refuses these names from a peer whether the event is
// parsed or kept as text.
bool is_reserved_event(std::string_view name) {
  return name == "connect" || name == "connect_error" || name == "disconnect" || name == "disconnecting" ||
         name == "newListener" || name == "removeListener";
}

}  // namespace zov::socketio
